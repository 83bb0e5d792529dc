/*
 * Converts purchase records to and from a property-list receipt file and finds the main bundle's
 * receipt. Reading enforces the size bound while parsing and requires a top-level "in_app" array
 * of dictionaries. It turns each dictionary into a ReceiptInAppPurchase and stops at the first
 * record that lacks a required key or has a field of the wrong kind. Writing builds the same shape
 * and writes it in binary form under the same byte bound.
 */
#include "platform/storekit/receipt.h"

#include <system_error>
#include <utility>

#include "absl/strings/str_cat.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/formatters.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/value.h"

namespace platform::storekit {

namespace {

// Keys of the receipt file.
constexpr char kInAppKey[] = "in_app";
constexpr char kProductID[] = "product_id";
constexpr char kTransactionID[] = "transaction_id";
constexpr char kOriginalTransactionID[] = "original_transaction_id";
constexpr char kWebOrderLineItemID[] = "web_order_line_item_id";
constexpr char kQuantity[] = "quantity";
constexpr char kType[] = "type";
constexpr char kPurchaseDate[] = "purchase_date";
constexpr char kOriginalPurchaseDate[] = "original_purchase_date";
constexpr char kExpiresDate[] = "expires_date";
constexpr char kCancellationDate[] = "cancellation_date";
constexpr char kIsTrialPeriod[] = "is_trial_period";
constexpr char kIsInIntroOfferPeriod[] = "is_in_intro_offer_period";

// The message gives the record's position and the key, e.g. `receipt record 2: "transaction_id" is
// missing or of the wrong kind`.
absl::Status badRecord(size_t index, std::string_view key) {
  return absl::InvalidArgumentError(absl::StrCat("receipt record ", index, ": \"", std::string(key),
                                                 "\" is missing or of the wrong kind"));
}

}  // namespace

std::string receiptDateString(WallTime time) {
  // The formatter is built once on first use and is never freed. The fixed POSIX locale and GMT
  // keep the text independent of the user's settings.
  static const DateFormatter* formatter = [] {
    DateFormatOptions options;
    options.pattern = "yyyy-MM-dd'T'HH:mm:ssZZZZZ";
    options.locale = "en_US_POSIX";
    options.time_zone = "GMT";
    return new DateFormatter(*DateFormatter::create(options));
  }();
  return formatter->format(time);
}

std::filesystem::path appStoreReceiptPath() {
  std::filesystem::path folder = BundleInfo::main().bundlePath() / "StoreKit";
  std::error_code ec;
  // File-system errors go into ec and count as "not a file", so an unreadable sandbox receipt
  // falls back to the production path.
  if (std::filesystem::is_regular_file(folder / kSandboxReceiptFileName, ec)) {
    return folder / kSandboxReceiptFileName;
  }
  return folder / kReceiptFileName;
}

absl::StatusOr<std::vector<ReceiptInAppPurchase>> readReceipt(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return absl::NotFoundError(absl::StrCat("no receipt at ", path.string()));
  }
  // The bound is checked on the bytes read, not on a size taken before.
  absl::StatusOr<Value> root = readPropertyListFile(path, nullptr, kMaxReceiptFileBytes);
  // ResourceExhausted from the reader means the byte bound was crossed. It is reported as
  // InvalidArgument, as the header states.
  if (absl::IsResourceExhausted(root.status())) {
    return absl::InvalidArgumentError(
        absl::StrCat("receipt larger than ", kMaxReceiptFileBytes, " bytes: ", path.string()));
  }
  if (!root.ok()) return root.status();
  const Value* records = root->find(kInAppKey);
  if (!records || !records->isArray()) {
    return absl::InvalidArgumentError("receipt has no list of purchases");
  }
  std::vector<ReceiptInAppPurchase> purchases;
  size_t index = 0;
  for (const Value& record : *records->asArray()) {
    // A record that is not a dictionary is reported against "in_app" at its index.
    if (!record.isDictionary()) return badRecord(index, kInAppKey);
    ReceiptInAppPurchase p;
    // A missing key fails only when `required` is set; otherwise the field keeps its default. A
    // key that is present with the wrong kind fails even when it is optional.
    auto text = [&](const char* key, std::string& out, bool required) -> absl::Status {
      const Value* v = record.find(key);
      if (!v) return required ? badRecord(index, key) : absl::OkStatus();
      if (!v->isString()) return badRecord(index, key);
      out = *v->asString();
      return absl::OkStatus();
    };
    auto optionalText = [&](const char* key, std::optional<std::string>& out) -> absl::Status {
      const Value* v = record.find(key);
      if (!v) return absl::OkStatus();
      if (!v->isString()) return badRecord(index, key);
      out = *v->asString();
      return absl::OkStatus();
    };
    auto optionalInt = [&](const char* key, std::optional<int64_t>& out) -> absl::Status {
      const Value* v = record.find(key);
      if (!v) return absl::OkStatus();
      if (!v->isInt()) return badRecord(index, key);
      out = *v->asInt();
      return absl::OkStatus();
    };
    auto flag = [&](const char* key, bool& out) -> absl::Status {
      const Value* v = record.find(key);
      if (!v) return absl::OkStatus();
      if (!v->isBool()) return badRecord(index, key);
      out = *v->asBool();
      return absl::OkStatus();
    };
    std::optional<int64_t> quantity;
    // The braced list evaluates every lookup left to right before the loop runs, and the first
    // failure in this order is returned. A record missing both product_id and purchase_date
    // therefore reports product_id.
    for (absl::Status s :
         {text(kProductID, p.productID, true), text(kTransactionID, p.transactionID, true),
          text(kOriginalTransactionID, p.originalTransactionID, false),
          text(kPurchaseDate, p.purchaseDate, true),
          text(kOriginalPurchaseDate, p.originalPurchaseDate, false),
          optionalText(kExpiresDate, p.subscriptionExpirationDate),
          optionalText(kCancellationDate, p.cancellationDate),
          optionalInt(kWebOrderLineItemID, p.webOrderLineItemID), optionalInt(kType, p.type),
          optionalInt(kQuantity, quantity), flag(kIsTrialPeriod, p.isTrialPeriod),
          flag(kIsInIntroOfferPeriod, p.isInIntroOfferPeriod)}) {
      if (!s.ok()) return s;
    }
    // Quantity is read into a temporary so that an absent key keeps the struct's default of 1.
    if (quantity) p.quantity = *quantity;
    purchases.push_back(std::move(p));
    // Any failure returns from the function, so index always equals the position of the next
    // record.
    ++index;
  }
  return purchases;
}

absl::Status writeReceipt(const std::filesystem::path& path,
                          const std::vector<ReceiptInAppPurchase>& purchases) {
  Value::Array records;
  for (const ReceiptInAppPurchase& p : purchases) {
    // Required strings and the two flags are written even when empty or false. Optional fields are
    // written only when set, which matches what the reader accepts.
    Value::Dictionary d{{kProductID, p.productID},
                        {kTransactionID, p.transactionID},
                        {kOriginalTransactionID, p.originalTransactionID},
                        {kQuantity, p.quantity},
                        {kPurchaseDate, p.purchaseDate},
                        {kOriginalPurchaseDate, p.originalPurchaseDate},
                        {kIsTrialPeriod, p.isTrialPeriod},
                        {kIsInIntroOfferPeriod, p.isInIntroOfferPeriod}};
    if (p.webOrderLineItemID) d[kWebOrderLineItemID] = *p.webOrderLineItemID;
    if (p.type) d[kType] = *p.type;
    if (p.subscriptionExpirationDate) d[kExpiresDate] = *p.subscriptionExpirationDate;
    if (p.cancellationDate) d[kCancellationDate] = *p.cancellationDate;
    records.push_back(Value(std::move(d)));
  }
  std::error_code ec;
  // A failure to create the folder is ignored here and shows up in the status of the write.
  std::filesystem::create_directories(path.parent_path(), ec);
  // A receipt past the bound would not be read back (and every record in it would be lost to its
  // readers): it is refused, and the file keeps the records it had.
  return writePropertyListFile(path,
                               Value(Value::Dictionary{{kInAppKey, Value(std::move(records))}}),
                               PropertyListFormat::kBinary, kMaxReceiptFileBytes);
}

}  // namespace platform::storekit
