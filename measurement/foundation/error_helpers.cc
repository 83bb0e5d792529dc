/*
 * Builds measurement-domain errors, fills optional error out-parameters, and reads monitor
 * contexts back out of logged errors. apm_errorWithCode is the single constructor. The setters and
 * the check helper only wrap it behind a null test. APMMonitorContextWithObjects reads back the
 * user-info key that apm_errorWithCode writes.
 */
#include "measurement/foundation/error_helpers.h"

#include "absl/strings/str_join.h"

platform::Error apm_errorWithCode(int64_t code, std::string_view description,
                                  std::string_view monitorContext) {
  platform::Value::Dictionary userInfo;
  // An empty string adds no entry, so an error made with neither a description nor a context has
  // an empty user info.
  if (!description.empty()) {
    userInfo.emplace(std::string(platform::kErrorDescriptionKey), platform::Value(description));
  }
  if (!monitorContext.empty()) {
    userInfo.emplace(std::string(kAPMMonitorContextKey), platform::Value(monitorContext));
  }
  return platform::Error(std::string(kAPMErrorDomain), code, std::move(userInfo));
}

void APMSetError(platform::Error* error, int64_t code, std::string_view description) {
  // A null pointer makes the call a no-op, and the error is built only when there is somewhere to
  // store it.
  if (error) *error = apm_errorWithCode(code, description);
}

void APMSetErrorWithContext(platform::Error* error, int64_t code, std::string_view description,
                            std::string_view monitorContext) {
  if (error) *error = apm_errorWithCode(code, description, monitorContext);
}

bool APMCheckSucceeded(bool succeeded, platform::Error* error, int64_t code,
                       std::string_view description) {
  // A success leaves any error already in the slot untouched.
  if (!succeeded) APMSetError(error, code, description);
  return succeeded;
}

std::string APMMonitorContextWithObjects(const std::vector<APMLogContext>& contexts) {
  std::vector<std::string> parts;
  for (const APMLogContext& context : contexts) {
    // A context is skipped unless it is an error of the measurement domain with a non-empty string
    // under the context key. A foreign domain, a missing key or the integer 42 each add nothing.
    if (context.kind() != APMLogContext::Kind::kError) continue;
    const platform::Error& error = context.error();
    if (error.domain() != kAPMErrorDomain) continue;
    auto it = error.userInfo().find(kAPMMonitorContextKey);
    if (it == error.userInfo().end()) continue;
    const std::string* text = it->second.asString();
    if (text && !text->empty()) parts.push_back(*text);
  }
  return absl::StrJoin(parts, ",");
}
