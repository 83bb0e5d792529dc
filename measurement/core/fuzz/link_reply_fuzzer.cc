// libFuzzer target for the JSON replies of the link services: the input is the body of a deferred
// deep-link reply and, the same bytes, of a search-ad attribution reply. Whatever a server sends,
// reading it must end without a crash, a stack overflow or undefined behaviour; what it yields
// must hold what the readers promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "measurement/core/measurement.h"
#include "measurement/data/search_ad_reporter.h"
#include "platform/utilities/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    DOZSetLogSink([](const DOZLogLine&) {});
    return true;
  }();
  (void)quiet;
  const std::string body(reinterpret_cast<const char*>(data), size);

  if (auto info = APMMeasurement::deepLinkInfoFromResponseData(body)) {
    // A reply that reads holds a parseable "deeplink" string.
    auto link = info->find("deeplink");
    if (link == info->end() || link->second.asString() == nullptr) std::abort();
    if (!platform::URL::parse(*link->second.asString()).ok()) std::abort();
  }

  std::string reason;
  if (auto reply = APMSearchAdReporter::replyFromData(body, &reason)) {
    if (reply->kind != APMSearchAdReporter::Reply::Kind::kAnswer &&
        (!reply->campaign.empty() || !reply->term.empty())) {
      std::abort();
    }
  } else if (reason.empty()) {
    std::abort();  // a refusal always says why
  }
  return 0;
}
