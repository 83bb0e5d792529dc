// libFuzzer target for the on-device conversion service's replies: the input is cut into the
// three bodies of one matching run (the configuration, the candidates' membership answer, the
// validation answer), read in order by the run's three tasks as the service's replies would be.
// The input's last byte decides how the bodies are made, so that small inputs make the largest
// replies a service can send. Its low three bits all set: the candidates' body is a membership
// response that the target repeats up to the network's 1 MiB cap and wraps as
// {"psm_response": web-safe Base64}. Low bits 110: one of the three bodies (the byte's next bits
// choose which) is a head, a unit and a tail, the unit repeated up to the cap (repeated_reply.h),
// so that a few bytes make a JSON tree of 1 MiB ([{},{},...]). Otherwise the bodies are taken as
// they are. Whatever the service sends, each task must end with its result or one of its errors,
// without a crash, undefined behaviour, a body read with more JSON values than the replies' bound
// or work beyond the reader's bounds (tools/fuzz-replies runs this target under a memory limit
// that a decode past tens of megabytes fails).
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
#include "measurement/zir/fuzz/repeated_reply.h"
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
  const uint8_t mode = input.ConsumeIntegral<uint8_t>();
  std::string config = input.ConsumeRandomLengthString(size);
  std::string candidates = input.ConsumeRandomLengthString(size);
  std::string validation = input.ConsumeRemainingBytesAsString();
  if (mode % 8 == 7 && !candidates.empty()) {
    const std::string response =
        reply_fuzzing::repeatWithin(candidates, kZIRMaxResponseBytes / 4 * 3 - 64);
    std::string text;
    absl::WebSafeBase64Escape(response, &text);
    candidates = "{\"psm_response\":\"" + text + "\"}";
  } else if (mode % 8 == 6) {
    std::string* bodies[] = {&config, &candidates, &validation};
    std::string& tree = *bodies[(mode >> 3) % 3];
    tree = reply_fuzzing::framedRepeatWithin(tree, kZIRMaxResponseBytes);
  }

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
  // The shared JSON reading on its own, on the whole input; no body read past the bound of values.
  ZIRParseJSONDictionary(std::string(reinterpret_cast<const char*>(data), size), &error);
  for (const std::string* body : {&config, &candidates, &validation}) {
    reply_fuzzing::checkReplyJSONBound(*body);
  }
  return 0;
}
