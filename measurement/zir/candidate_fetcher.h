// ZIRCandidateFetcher: the second task of the matching run. It posts the membership request that
// the config fetcher prepared to "/odm/psm", decrypts the service's answer with the run's client
// and turns it into the matched values, and leaves in the context the body of the validation
// request ({"mvs": the encoded values as web-safe Base64 without padding, "odmed": the extension
// data or ""}). A retry posts the same body and reads the new answer with the same client.
#ifndef MEASUREMENT_ZIR_CANDIDATE_FETCHER_H_
#define MEASUREMENT_ZIR_CANDIDATE_FETCHER_H_

#include <optional>
#include <string>

#include "measurement/zir/async_task.h"

class ZIRCandidateFetcher : public ZIRAsyncTask {
 public:
  using ZIRAsyncTask::ZIRAsyncTask;

  // Base URL + "/odm/psm?" + the common query + "&tfo=" the stored first launch moved up to the
  // next whole minute (60 without one).
  std::string PSMRequestURL() const;
  void executeTask() override;
  void handlePSMResponse(const std::string& data, std::optional<platform::Error> error);
  // 6000, 6001, 6002, 6003, 6005, 6006, 6007, or the JSON errors.
  bool findPSMMatchesWithData(const std::string& data, platform::Error* error);
  // The decoded bytes of the reply's "psm_response".
  std::optional<std::string> PSMResponseFromData(const std::string& data,
                                                 platform::Error* error) const;
};

// The "tfo" value: whole seconds since 1970 (cut toward zero) moved up to the next whole minute, so
// always later than `seconds`.
int64_t ZIRNextWholeMinute(double seconds);

#endif  // MEASUREMENT_ZIR_CANDIDATE_FETCHER_H_
