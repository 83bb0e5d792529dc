// libFuzzer target for opened URLs: the input's first byte chooses whether click identifiers are
// allowed, whether the link counts as a re-engagement and whether a search-engine referrer comes
// with it; the rest is the URL text as a link on any web page could make it. The campaign step
// must end without a crash or undefined behaviour, and what it would store for later bundles must
// stay within its caps however long the link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "measurement/core/measurement.h"
#include "platform/foundation/url.h"
#include "platform/utilities/logging.h"

namespace {

// 25 entries of a 40-byte name and a 256-byte value, three 256-byte values and the time, with
// their protobuf framing, stay below this.
constexpr size_t kMaxStoredCampaignBytes = 10 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    DOZSetLogSink([](const DOZLogLine&) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  absl::StatusOr<platform::URL> parsed = platform::URL::parse(text);
  std::optional<platform::URL> url;
  if (parsed.ok()) url = *std::move(parsed);

  platform::Value::Dictionary extra;
  if (flags & 2) extra["_cc"] = platform::Value(int64_t{1});
  if (flags & 4) extra["_ref"] = platform::Value("https://www.duruzi.com/");
  if (flags & 8) extra["zclid"] = platform::Value(std::string(text.substr(0, 64)));
  const double eventTime = (flags & 16) ? 1e300 : 1'700'000'000.0;
  std::optional<APMMeasurement::Campaign> campaign = APMMeasurement::campaignFromURL(
      url, (flags & 32) ? std::optional<int64_t>(1'700'000'000'000) : std::nullopt, eventTime,
      &extra, (flags & 1) != 0, 1'600'000'000'000);
  if (campaign) {
    if (campaign->eventName != "_cmp" && campaign->eventName != "_cmpx") std::abort();
    if (campaign->adCampaignInfo && campaign->adCampaignInfo->size() > kMaxStoredCampaignBytes) {
      std::abort();
    }
  }
  return 0;
}
