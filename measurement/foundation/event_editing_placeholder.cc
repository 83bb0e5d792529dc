/*
 * Stands in for the rules runtime: it stores module creators by name, accepts every program and
 * copies each handled event unchanged into its context. A process-wide atomic flag makes the
 * not-available line log only once across all instances.
 */
#include "measurement/foundation/event_editing_placeholder.h"

#include <atomic>
#include <utility>

#include "measurement/foundation/monitor.h"

namespace {

std::atomic<bool> loggedNotAvailableFlag{false};

}  // namespace

void APMPPlaceholderEventEditing::setModuleCreator(ModuleCreator creator, std::string_view name) {
  creators_.insert_or_assign(std::string(name), std::move(creator));
}

bool APMPPlaceholderEventEditing::loadProgram(const APMPBProgram& /*program*/,
                                              platform::Error* /*error*/) {
  // exchange returns the previous value, so only the first caller in the process sees false and
  // logs, even when loads run concurrently.
  if (!loggedNotAvailableFlag.exchange(true)) {
    APMLog(3, APMPixieLogger::kMessageCode, kNotAvailableMessage);
  }
  return true;
}

bool APMPPlaceholderEventEditing::handleEvent(const APMPEvent& event, platform::Error* /*error*/) {
  context_.setInputEvent(event);
  return false;
}

std::vector<std::string> APMPPlaceholderEventEditing::moduleNames() const {
  std::vector<std::string> names;
  for (const auto& [name, creator] : creators_) names.push_back(name);
  return names;
}

std::shared_ptr<APMPModule> APMPPlaceholderEventEditing::makeModule(std::string_view name) const {
  auto it = creators_.find(name);
  // A name registered with an empty creator is treated the same as a missing one.
  if (it == creators_.end() || !it->second) return nullptr;
  return it->second();
}

bool APMPPlaceholderEventEditing::loggedNotAvailable() { return loggedNotAvailableFlag.load(); }

void APMPPlaceholderEventEditing::resetLoggedNotAvailableForTesting() {
  loggedNotAvailableFlag.store(false);
}
