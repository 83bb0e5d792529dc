#include "measurement/data/screen_view_reporter.h"

#include <cstdint>
#include <utility>

#include "absl/random/random.h"
#include "measurement/foundation/data_type_validator.h"
#include "measurement/foundation/monitor.h"

namespace {

absl::Mutex gReporterMu(absl::kConstInit);
std::shared_ptr<APMScreenViewReporter>& sharedReporter() {
  static auto* reporter = new std::shared_ptr<APMScreenViewReporter>;
  return *reporter;
}

const std::string* stringParameter(const APMObjectParameters& parameters, std::string_view name) {
  auto it = parameters.find(name);
  if (it == parameters.end()) return nullptr;
  if (const auto* value = std::get_if<APMValue>(&it->second)) return value->stringValue();
  return std::get<platform::Value>(it->second).asString();
}

// A screen ID: a random non-zero 63-bit number.
int64_t newScreenID() {
  static absl::Mutex mu(absl::kConstInit);
  static absl::BitGen* gen = new absl::BitGen;
  absl::MutexLock lock(&mu);
  return absl::Uniform<int64_t>(*gen, 1, INT64_MAX);
}

}  // namespace

std::shared_ptr<APMScreenViewReporter> APMScreenViewReporter::sharedInstance() {
  absl::MutexLock lock(&gReporterMu);
  auto& reporter = sharedReporter();
  if (reporter == nullptr) reporter = std::make_shared<APMScreenViewReporter>();
  return reporter;
}

void APMScreenViewReporter::resetSharedInstanceForTesting() {
  absl::MutexLock lock(&gReporterMu);
  sharedReporter() = nullptr;
}

bool APMScreenViewReporter::isAppActive() const {
  absl::MutexLock lock(&mu_);
  return appActive_;
}

void APMScreenViewReporter::setAppActive(bool active) {
  absl::MutexLock lock(&mu_);
  appActive_ = active;
}

APMParameters APMScreenViewReporter::screenParameters() const {
  absl::MutexLock lock(&mu_);
  return screen_;
}

void APMScreenViewReporter::trackScreenWithParameters(const APMObjectParameters& parameters,
                                                      double /*timestamp*/) {
  APMParameters screen;
  if (const std::string* name = stringParameter(parameters, "screen_name")) {
    screen.emplace("_sn", APMValue(*name));
  }
  if (const std::string* screenClass = stringParameter(parameters, "screen_class")) {
    screen.emplace("_sc", APMValue(*screenClass));
  }
  screen.emplace("_si", APMValue(newScreenID()));
  absl::MutexLock lock(&mu_);
  screen_ = std::move(screen);
}

namespace {

bool validScreenText(const std::optional<std::string>& text, int64_t* failureCode) {
  return text.has_value() && !text->empty() &&
         APMDataTypeValidator::isValidScreenParameterValue(std::string_view(*text), failureCode);
}

APMParameters screenParameters(const APMScreen& screen, const char* idKey, const char* classKey,
                               const char* nameKey, bool logged) {
  APMParameters parameters{{idKey, APMValue(screen.instanceID)}};
  int64_t failure = 0;
  if (!screen.className.has_value() || screen.className->empty()) {
    if (logged) APMLog(3, 31014, "Screen class name is empty");
  } else if (!validScreenText(screen.className, &failure)) {
    if (logged) APMLog(3, 31015, "Screen class name is invalid. Error code", failure);
    return parameters;
  } else {
    parameters.emplace(classKey, APMValue(*screen.className));
  }
  if (validScreenText(screen.name, &failure)) parameters.emplace(nameKey, APMValue(*screen.name));
  return parameters;
}

}  // namespace

APMParameters APMScreenViewParameters(const APMScreen& screen) {
  return screenParameters(screen, "_si", "_sc", "_sn", true);
}

APMParameters APMPreviousScreenParameters(const APMScreen& screen) {
  return screenParameters(screen, "_pi", "_pc", "_pn", false);
}
