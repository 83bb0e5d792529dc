// ZIRMatchValidator: the last task of the matching run. It posts the matched values to
// "/odm/validate" and leaves the two result strings of the reply in the context ("mv_aaps" as the
// aggregate conversion info, "mv_za4f" as the measurement info), whichever kind of fetch started
// the run.
#ifndef MEASUREMENT_ZIR_MATCH_VALIDATOR_H_
#define MEASUREMENT_ZIR_MATCH_VALIDATOR_H_

#include <optional>
#include <string>

#include "measurement/zir/async_task.h"

class ZIRMatchValidator : public ZIRAsyncTask {
 public:
  using ZIRAsyncTask::ZIRAsyncTask;

  // Base URL + "/odm/validate?" + the common query.
  std::string validationRequestURL() const;
  void executeTask() override;
  void handleValidateResponse(const std::string& data, std::optional<platform::Error> error);
  // 7000, 7001 or the JSON errors; the context keeps its values on failure.
  bool storeValidatedPSMValue(const std::string& data, platform::Error* error);
};

#endif  // MEASUREMENT_ZIR_MATCH_VALIDATOR_H_
