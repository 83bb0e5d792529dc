/*
 * Creates product lookups, sends them to the current store and passes the store's single answer to
 * a weakly held delegate. The mutex guards only the delegate and the started/finished flags, and
 * delegate calls run outside it. takeAnswer lets the first answer or a cancel close the request,
 * so any later answer is dropped.
 */
#include "platform/storekit/products_request.h"

#include <utility>

#include "platform/storekit/store.h"

namespace platform::storekit {

std::shared_ptr<SKProductsRequest> SKProductsRequest::make(std::set<std::string> identifiers) {
  // A set already removes duplicates, so only an empty set or an empty identifier needs refusing.
  if (identifiers.empty() || identifiers.count("") > 0) return nullptr;
  return std::shared_ptr<SKProductsRequest>(new SKProductsRequest(std::move(identifiers)));
}

SKProductsRequest::SKProductsRequest(std::set<std::string> identifiers)
    : identifiers_(std::move(identifiers)) {}

void SKProductsRequest::setDelegate(std::weak_ptr<SKProductsRequestDelegate> delegate) {
  absl::MutexLock lock(&mu_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<SKProductsRequestDelegate> SKProductsRequest::delegate() const {
  absl::MutexLock lock(&mu_);
  return delegate_.lock();
}

void SKProductsRequest::start() {
  {
    absl::MutexLock lock(&mu_);
    if (started_ || finished_) return;
    started_ = true;
  }
  std::shared_ptr<Store> store = currentStore();
  // With no store installed, the request fails at once on the caller's thread, through the same
  // one-answer path the store uses.
  if (!store) {
    deliverError(
        Error::withDescription(SKErrorDomain, SKErrorUnknown, "Cannot connect to the store."));
    return;
  }
  store->startProductsRequest(shared_from_this());
}

void SKProductsRequest::cancel() {
  absl::MutexLock lock(&mu_);
  finished_ = true;
}

bool SKProductsRequest::takeAnswer() {
  absl::MutexLock lock(&mu_);
  if (finished_) return false;
  finished_ = true;
  return true;
}

void SKProductsRequest::deliverResponse(const SKProductsResponse& response) {
  // The answer is taken before the delegate is looked up, so a request whose delegate is gone
  // still closes and ignores later answers.
  if (!takeAnswer()) return;
  if (auto d = delegate()) {
    auto self = shared_from_this();
    d->productsRequestDidReceiveResponse(self, response);
    d->requestDidFinish(self);
  }
}

void SKProductsRequest::deliverError(const Error& error) {
  if (!takeAnswer()) return;
  if (auto d = delegate()) d->requestDidFailWithError(shared_from_this(), error);
}

}  // namespace platform::storekit
