#include "measurement/data/screen_view_reporter.h"

#include <cstdint>
#include <utility>

#include "absl/random/random.h"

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
