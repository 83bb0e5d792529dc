// The app's store receipt: the file in the app bundle where the store records every purchase of
// the app (<bundle>/StoreKit/receipt, or sandboxReceipt when the app runs against the store's
// sandbox). The platform's receipt is a signed binary; ours is a property list holding the same
// records, written by the scripted fake store (scripted_store.h) and read by whoever needs them.
//
// Dates are the receipt's text form, "yyyy-MM-dd'T'HH:mm:ssZ" in GMT ("2026-12-13T01:05:00Z").
#ifndef PLATFORM_STOREKIT_RECEIPT_H_
#define PLATFORM_STOREKIT_RECEIPT_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/dispatch/clock.h"

namespace platform::storekit {

inline constexpr char kReceiptFileName[] = "receipt";
inline constexpr char kSandboxReceiptFileName[] = "sandboxReceipt";
// A receipt file larger than this is neither written nor read. A purchase takes some 70 bytes of
// it (names and dates recur and are stored once), so it holds about a hundred thousand.
inline constexpr size_t kMaxReceiptFileBytes = size_t{8} << 20;

// One purchase as the receipt records it.
struct ReceiptInAppPurchase {
  // 0 non-consumable, 1 consumable, 2 non-renewing subscription, 3 auto-renewable subscription.
  enum Type : int64_t {
    kNonConsumable = 0,
    kConsumable = 1,
    kNonRenewingSubscription = 2,
    kAutoRenewableSubscription = 3
  };

  std::string productID;
  std::string transactionID;
  std::string originalTransactionID;
  std::optional<int64_t> webOrderLineItemID;
  int64_t quantity = 1;
  std::optional<int64_t> type;
  std::string purchaseDate;
  std::string originalPurchaseDate;
  std::optional<std::string> subscriptionExpirationDate;
  std::optional<std::string> cancellationDate;
  bool isTrialPeriod = false;
  bool isInIntroOfferPeriod = false;

  friend bool operator==(const ReceiptInAppPurchase&, const ReceiptInAppPurchase&) = default;
};

// The receipt's date text of a time (whole seconds, GMT).
std::string receiptDateString(WallTime time);

// The receipt of the main bundle: the sandbox one when it exists, else the production one (which
// need not exist).
std::filesystem::path appStoreReceiptPath();

// The records of a receipt file, in the order stored. NotFound when there is no file;
// InvalidArgument when the file is too large or is not a receipt (a record without its product,
// transaction or purchase date, or a field of the wrong kind).
absl::StatusOr<std::vector<ReceiptInAppPurchase>> readReceipt(const std::filesystem::path& path);
// Replaces the file atomically. A receipt larger than kMaxReceiptFileBytes is refused
// (ResourceExhausted), leaving the file as it was.
absl::Status writeReceipt(const std::filesystem::path& path,
                          const std::vector<ReceiptInAppPurchase>& purchases);

}  // namespace platform::storekit

#endif  // PLATFORM_STOREKIT_RECEIPT_H_
