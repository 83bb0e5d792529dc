// libFuzzer target for the on-device conversion service's replies: the input is cut into the
// three bodies of one matching run (the configuration, the candidates' membership answer, the
// validation answer), read in order by the run's three tasks as the service's replies would be.
// The input's last byte decides whether the candidates' body is taken as it is or, when its low
// three bits are all set, as a membership response that the target repeats up to the network's 1
// MiB cap and wraps as
// {"psm_response": web-safe Base64}, so that small inputs make the largest replies a service can
// send. Whatever the service sends, each task must end with its result or one of its errors,
// without a crash, undefined behaviour or work beyond the reader's bounds (tools/fuzz-replies runs
// this target under a memory limit that a decode past tens of megabytes fails).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "absl/strings/escaping.h"
#include "ads/conversion_tracking/app_conversion/odm/odm_util.h"
#include "measurement/zir/candidate_fetcher.h"
#include "measurement/zir/config_fetcher.h"
#include "measurement/zir/context.h"
#include "measurement/zir/match_validator.h"
#include "platform/dispatch/queue.h"
#include "platform/host/membership_interop.h"
#include "platform/utilities/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    DOZSetLogSink([](const DOZLogLine&) {});
    return true;
  }();
  (void)quiet;
  FuzzedDataProvider input(data, size);
  const bool repeated = input.ConsumeIntegral<uint8_t>() % 8 == 7;
  const std::string config = input.ConsumeRandomLengthString(size);
  std::string candidates = input.ConsumeRandomLengthString(size);
  if (repeated && !candidates.empty()) {
    std::string response;
    const size_t room = kZIRMaxResponseBytes / 4 * 3 - 64;
    response.reserve(room);
    while (response.size() + candidates.size() <= room) response += candidates;
    std::string text;
    absl::WebSafeBase64Escape(response, &text);
    candidates = "{\"psm_response\":\"" + text + "\"}";
  }
  const std::string validation = input.ConsumeRemainingBytesAsString();

  std::shared_ptr<ZIRContext> context =
      ZIRContext::initWithNetwork(nullptr, platform::dispatch::globalQueue(), nullptr);
  auto configFetcher = std::make_shared<ZIRConfigFetcher>(context);
  platform::Error error;
  const bool configured = configFetcher->createPSMRequestWithData(config, &error);
  if (configured != (context->PSMClient() != nullptr && context->candidateRequestPayload())) {
    std::abort();  // a request is made exactly when the configuration reads
  }
  auto candidateFetcher = std::make_shared<ZIRCandidateFetcher>(context);
  if (candidateFetcher->findPSMMatchesWithData(candidates, &error) &&
      !context->matchRequestPayload()) {
    std::abort();
  }
  auto validator = std::make_shared<ZIRMatchValidator>(context);
  validator->storeValidatedPSMValue(validation, &error);
  // The shared JSON reading on its own, on the whole input.
  ZIRParseJSONDictionary(std::string(reinterpret_cast<const char*>(data), size), &error);
  return 0;
}
