/*
 * Maps a store transaction onto the facade's transaction call. Its 64-bit identifiers become
 * decimal text, and its product type becomes the facade's numeric code. The optional offer is read
 * into two flags, free trial and introductory, and the optional environment into its raw string.
 */
#include "measurement/core/storekit_transaction.h"

#include <optional>
#include <string>

#include "measurement/core/zozovuzadudi.h"

namespace sk = platform::storekit;

int64_t APMStoreKitProductTypeCode(sk::ProductType type) {
  switch (type) {
    case sk::ProductType::kNonConsumable:
      return 0;
    case sk::ProductType::kConsumable:
      return 1;
    case sk::ProductType::kNonRenewable:
      return 2;
    case sk::ProductType::kAutoRenewable:
      return 3;
  }
  // A product type outside the four cases leaves the switch and gets 0, the same code as
  // non-consumable.
  return 0;
}

void logStoreKitTransaction(const sk::Transaction& transaction) {
  // Identifiers are 64-bit numbers in the store and decimal text in the report.
  std::optional<std::string> webOrderLineItemID;
  if (transaction.webOrderLineItemID) {
    webOrderLineItemID = std::to_string(*transaction.webOrderLineItemID);
  }
  const std::optional<sk::TransactionOffer>& offer = transaction.offer;
  // With no offer reported, both this flag and the introductory flag are false.
  const bool isFreeTrial =
      offer && offer->paymentMode == sk::TransactionOffer::PaymentMode::kFreeTrial;
  const bool isIntroductoryOffer =
      offer && offer->type == sk::TransactionOffer::Type::kIntroductory;
  std::optional<std::string> environment;
  // The environment stays empty unless the transaction reports one.
  if (transaction.environment) environment = sk::rawValue(*transaction.environment);
  ZOZOvuzadudi::logTransactionWithProductID(
      transaction.productID, std::to_string(transaction.id), std::to_string(transaction.originalID),
      webOrderLineItemID, APMStoreKitProductTypeCode(transaction.productType), isFreeTrial,
      isIntroductoryOffer, transaction.purchasedQuantity, transaction.purchaseDate,
      transaction.originalPurchaseDate, transaction.expirationDate, transaction.revocationDate,
      environment, transaction.isVerified);
}
