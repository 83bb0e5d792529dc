/*
 * Resolves the endpoints in force from three sources, in this order: an override held process-wide
 * under a mutex, then one base URL taken from the environment, then the built-in defaults.
 * setCurrent replaces or clears the override. allAt and hostOf are pure helpers that current()
 * also relies on.
 */
#include "measurement/foundation/service_endpoints.h"

#include <cstdlib>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "platform/foundation/url.h"

namespace {

// The mutex is allocated once and never deleted, so it outlives static destruction and can still
// be locked late in process shutdown.
absl::Mutex& endpointsMutex() {
  static absl::Mutex* mu = new absl::Mutex;
  return *mu;
}

// The annotation lets thread-safety analysis demand the mutex around every read and write of the
// slot.
std::optional<APMServiceEndpoints>& installed() ABSL_EXCLUSIVE_LOCKS_REQUIRED(endpointsMutex()) {
  static auto* slot = new std::optional<APMServiceEndpoints>;
  return *slot;
}

}  // namespace

APMServiceEndpoints APMServiceEndpoints::current() {
  {
    absl::MutexLock lock(&endpointsMutex());
    // The override is copied out while locked, so the environment is read without holding the
    // lock.
    if (installed()) return *installed();
  }
  const char* fromEnvironment = std::getenv("MARROW_VELLUM_MEASUREMENT_SERVICES");
  // An unset or empty variable, or one whose host does not parse (for example "not a url"), falls
  // through to the defaults.
  if (fromEnvironment && *fromEnvironment && !hostOf(fromEnvironment).empty()) {
    return allAt(fromEnvironment);
  }
  return APMServiceEndpoints();
}

void APMServiceEndpoints::setCurrent(std::optional<APMServiceEndpoints> endpoints) {
  absl::MutexLock lock(&endpointsMutex());
  // Passing nullopt clears the override, and current() goes back to the environment and the
  // defaults.
  installed() = std::move(endpoints);
}

APMServiceEndpoints APMServiceEndpoints::allAt(std::string_view baseURL) {
  std::string base(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return APMServiceEndpoints{base, base, base, base};
}

std::string APMServiceEndpoints::hostOf(std::string_view baseURL) {
  absl::StatusOr<platform::URL> url = platform::URL::parse(baseURL);
  if (!url.ok()) return "";
  return url->host();
}
