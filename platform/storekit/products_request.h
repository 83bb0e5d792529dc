// The store's product catalogue as the app sees it: products with their localized title and price,
// and the request that looks products up by identifier (SKProductsRequest).
//
// Nothing here knows products by itself: the store behind the requests is the scripted fake of
// scripted_store.h (no store runs on this machine). Without one, every request fails with
// SKErrorUnknown.
#ifndef PLATFORM_STOREKIT_PRODUCTS_REQUEST_H_
#define PLATFORM_STOREKIT_PRODUCTS_REQUEST_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/foundation/decimal_number.h"
#include "platform/foundation/error.h"

namespace platform::storekit {

// Errors of the store.
inline constexpr char SKErrorDomain[] = "SKErrorDomain";
enum SKErrorCode : int64_t {
  SKErrorUnknown = 0,
  SKErrorClientInvalid = 1,
  SKErrorPaymentCancelled = 2,
  SKErrorPaymentInvalid = 3,
  SKErrorPaymentNotAllowed = 4,
  SKErrorStoreProductNotAvailable = 5,
};

// The locale a price is shown in; the currency is the ISO 4217 code ("USD"), absent when the
// locale has none.
struct SKPriceLocale {
  std::string localeIdentifier;  // "en_US"
  std::optional<std::string> currencyCode;
};

enum class SKProductDiscountPaymentMode : int64_t {
  kPayAsYouGo = 0,
  kPayUpFront = 1,
  kFreeTrial = 2,
};

enum class SKProductPeriodUnit : int64_t { kDay = 0, kWeek = 1, kMonth = 2, kYear = 3 };

struct SKProductSubscriptionPeriod {
  int64_t numberOfUnits = 1;
  SKProductPeriodUnit unit = SKProductPeriodUnit::kMonth;
};

// An offer on a subscription (the introductory price).
struct SKProductDiscount {
  std::optional<DecimalNumber> price;
  SKPriceLocale priceLocale;
  SKProductDiscountPaymentMode paymentMode = SKProductDiscountPaymentMode::kPayAsYouGo;
  SKProductSubscriptionPeriod subscriptionPeriod;
  int64_t numberOfPeriods = 1;
};

// A product of the catalogue. Immutable once made; shared as std::shared_ptr<const SKProduct>.
struct SKProduct {
  std::string productIdentifier;
  std::string localizedTitle;
  std::string localizedDescription;
  // Absent only for a product the store sells at no listed price.
  std::optional<DecimalNumber> price;
  SKPriceLocale priceLocale;
  // Subscriptions only.
  std::optional<SKProductSubscriptionPeriod> subscriptionPeriod;
  std::optional<SKProductDiscount> introductoryPrice;
  std::optional<std::string> subscriptionGroupIdentifier;
};
using SKProductPtr = std::shared_ptr<const SKProduct>;

struct SKProductsResponse {
  std::vector<SKProductPtr> products;
  // The requested identifiers the store does not sell.
  std::vector<std::string> invalidProductIdentifiers;
};

class SKProductsRequest;

// Told what became of a request; the request holds its delegate weakly, as on the platform. The
// calls arrive on the store's own queue ("StoreKit"), never on the caller's: a response is followed
// by requestDidFinish; a failure ends the request without it.
class SKProductsRequestDelegate {
 public:
  virtual ~SKProductsRequestDelegate() = default;
  virtual void productsRequestDidReceiveResponse(const std::shared_ptr<SKProductsRequest>& request,
                                                 const SKProductsResponse& response) = 0;
  virtual void requestDidFailWithError(const std::shared_ptr<SKProductsRequest>& request,
                                       const Error& error) = 0;
  virtual void requestDidFinish(const std::shared_ptr<SKProductsRequest>& /*request*/) {}
};

class SKProductsRequest : public std::enable_shared_from_this<SKProductsRequest> {
 public:
  // nullptr when the request cannot be made: no identifiers, or an empty one among them.
  static std::shared_ptr<SKProductsRequest> make(std::set<std::string> productIdentifiers);

  const std::set<std::string>& productIdentifiers() const { return identifiers_; }
  void setDelegate(std::weak_ptr<SKProductsRequestDelegate> delegate);
  std::shared_ptr<SKProductsRequestDelegate> delegate() const;

  // Sends the request to the store. The store keeps the request alive until it answers. A second
  // start, or a start after cancel, does nothing.
  void start();
  // The delegate hears nothing more of this request.
  void cancel();

  // Used by the store to answer (once; later answers are ignored).
  void deliverResponse(const SKProductsResponse& response);
  void deliverError(const Error& error);

 private:
  explicit SKProductsRequest(std::set<std::string> identifiers);
  bool takeAnswer();

  const std::set<std::string> identifiers_;
  mutable absl::Mutex mu_;
  std::weak_ptr<SKProductsRequestDelegate> delegate_ ABSL_GUARDED_BY(mu_);
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace platform::storekit

#endif  // PLATFORM_STOREKIT_PRODUCTS_REQUEST_H_
