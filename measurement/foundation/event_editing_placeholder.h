// The event-editing runtime used until the rules interpreter is installed: every program loads,
// no event is edited and none is created.
//
// Loading must succeed: a failed load makes the remote configuration stop reading the rest of the
// configuration, which would keep stale consent settings and data controls in force. The first
// load in the process logs once (code 24005, level 3) that event editing is not available yet.
#ifndef MEASUREMENT_FOUNDATION_EVENT_EDITING_PLACEHOLDER_H_
#define MEASUREMENT_FOUNDATION_EVENT_EDITING_PLACEHOLDER_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/foundation/event_editing.h"

class APMPPlaceholderEventEditing : public APMPEventEditing {
 public:
  static constexpr std::string_view kNotAvailableMessage =
      "Event editing is not available yet. Programs are accepted and edit no events";

  void setModuleCreator(ModuleCreator creator, std::string_view name) override;
  bool loadProgram(const APMPBProgram& program, platform::Error* error) override;
  bool handleEvent(const APMPEvent& event, platform::Error* error) override;
  bool hasEdits() const override { return false; }
  bool hasCreatedEvents() const override { return false; }
  const APMPEventContext& eventContext() const override { return context_; }

  // The module names registered so far.
  std::vector<std::string> moduleNames() const;
  // The module `name` made by its creator; null when none is registered or it makes none.
  std::shared_ptr<APMPModule> makeModule(std::string_view name) const;
  // Whether the not-available line was logged in this process (tests reset it).
  static bool loggedNotAvailable();
  static void resetLoggedNotAvailableForTesting();

 private:
  std::map<std::string, ModuleCreator, std::less<>> creators_;
  APMPEventContext context_;
};

#endif  // MEASUREMENT_FOUNDATION_EVENT_EDITING_PLACEHOLDER_H_
