// libFuzzer target for the on-device conversion service's replies: the input is cut into the
// three bodies of one matching run (the configuration, the candidates' membership answer, the
// validation answer), read in order by the run's three tasks as the service's replies would be.
// Whatever the service sends, each task must end with its result or one of its errors, without a
// crash or undefined behaviour.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ads/conversion_tracking/app_conversion/odm/odm_util.h"
#include "measurement/zir/candidate_fetcher.h"
#include "measurement/zir/config_fetcher.h"
#include "measurement/zir/context.h"
#include "measurement/zir/match_validator.h"
#include "platform/dispatch/queue.h"
#include "platform/utilities/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    DOZSetLogSink([](const DOZLogLine&) {});
    return true;
  }();
  (void)quiet;
  FuzzedDataProvider input(data, size);
  const std::string config = input.ConsumeRandomLengthString(size);
  const std::string candidates = input.ConsumeRandomLengthString(size);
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
