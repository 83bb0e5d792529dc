// The event-editing facade over the interpreter: the real implementation of the foundation's
// APMPEventEditing. The remote configuration makes one when a configuration carries programs,
// registers its host modules and loads the first program; the measurement controller then hands it
// every event.
//
// Loading runs the program's top-level statements, then calls each activity's function once per
// rule; those register "edit" and "create" callbacks through require("internal.registerCallback").
// Handling an event runs the edit callbacks in ascending priority over a copy of the event (a
// callback that fails, or answers anything but a number other than 2 or -1, has its changes undone)
// and then the create callbacks, which log new events through require("internal.eventLogger").
//
// APMPInstallRulesRuntime() makes APMPEventEditing::init() give this class; the library's start-up
// calls it once.
#ifndef MEASUREMENT_RULES_RULES_EVENT_EDITING_H_
#define MEASUREMENT_RULES_RULES_EVENT_EDITING_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "measurement/foundation/event_editing.h"
#include "measurement/rules/runtime.h"
#include "platform/foundation/value.h"

class APMPEditingCallbackHandler;

class APMPRulesEventEditing : public APMPEventEditing {
 public:
  // Events a program may create while one event is handled, and the bytes the host-side
  // parameters written by one handled event may add up to; past either, code 19.
  static constexpr size_t kMaxCreatedEvents = 100;
  static constexpr size_t kMaxHostBytesPerEvent = size_t{4} << 20;

  explicit APMPRulesEventEditing(APMPRuntimeLimits limits = {});
  ~APMPRulesEventEditing() override;

  void setModuleCreator(ModuleCreator creator, std::string_view name) override;
  bool loadProgram(const APMPBProgram& program, platform::Error* error) override;
  bool handleEvent(const APMPEvent& event, platform::Error* error) override;
  bool hasEdits() const override;
  bool hasCreatedEvents() const override { return !context_.eventsToLog().empty(); }
  const APMPEventContext& eventContext() const override { return context_; }

  APMPRuntime& runtime() { return *runtime_; }
  size_t callbackCount() const;
  // Events undone and run again after a refusal for memory and the full collection it ran.
  uint64_t memoryRetries() const { return memoryRetries_; }
  // Events refused for memory while garbage no collection had looked at was charged, that changed
  // what cannot be undone and so were not run again: they fail with code 19 as a refusal for
  // memory the program holds does, keeping what they did, and each is counted here and logged.
  uint64_t keptEffectsRefusals() const { return keptEffectsRefusals_; }
  // Events that could have been run again but were not, as what was left of the event's time
  // could not hold another try: they fail with code 19, undone.
  uint64_t retriesOutOfTime() const { return retriesOutOfTime_; }

  // ---- Used by the program-visible functions ----
  APMPEventContext& mutableContext() { return context_; }
  // Charges host-side bytes written by this event; false (code 19) past the limit.
  bool chargeHostBytes(size_t bytes, APMPError* error);
  // What this event may still write.
  size_t hostBytesLeft() const {
    return hostBytes_ < kMaxHostBytesPerEvent ? kMaxHostBytesPerEvent - hostBytes_ : 0;
  }

 private:
  // At the start of a run (a load, a handled event) and after a handled event: goes on with a
  // collection the fuse cut, else collects when a collection is due
  // (APMPObjectManager::collectionDue), else frees what a cut collection left. A run that would be
  // refused for memory (memoryStarved), or whose room the garbage takes (roomShort), collects
  // first, due or not. True when a collection begun here went to its end.
  bool collectWhenDue(bool atStart);
  bool loadActivity(const APMPBOgtActivity& activity, APMPError* error);
  bool registerRule(const APMPRuntimeValue& activityName, const APMPRuntimeValue& rule,
                    APMPError* error);
  void triggerCallbacks(APMPScope* scope, APMPError* error);

  std::unique_ptr<APMPRuntime> runtime_;
  std::unique_ptr<APMPEditingCallbackHandler> handler_;
  APMPEventContext context_;
  // The output event as it was before the edit callback running now (triggerCallbacks).
  APMPEvent savedEvent_;
  // The callbacks of the kind running now, as they were when the first of them began.
  std::vector<APMPFunctionValue*> callbacks_;
  size_t hostBytes_ = 0;
  uint64_t memoryRetries_ = 0;
  uint64_t keptEffectsRefusals_ = 0;
  uint64_t retriesOutOfTime_ = 0;
};

// Makes APMPEventEditing::init() give the interpreter.
void APMPInstallRulesRuntime();

// Fits a number a program writes into a parameter to what the parameter held: "_syn", "_err" and
// "_el" take integers; an integer parameter stays integer (and a "_" name keeps its old value); a
// string parameter takes the number's text; anything else is stored as it is.
platform::Value APMPEventParameterValue(std::string_view name,
                                        const std::optional<platform::Value>& existing,
                                        platform::Value value);
// Event equality of the editing facade: names, timestamps within 2.220446049250313e-16, the same
// parameters with equal values, integers never equal to floating-point numbers.
bool APMPEventsEqual(const APMPEvent& a, const APMPEvent& b);

#endif  // MEASUREMENT_RULES_RULES_EVENT_EDITING_H_
