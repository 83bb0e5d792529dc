// Event editing: how the measurement library runs the programs that the server sends with its
// configuration over the events it logs.
//
// The remote configuration makes one APMPEventEditing when a configuration carries programs,
// registers the host modules below under their names and loads the first program. The measurement
// controller then hands every event, in the runtime's own form APMPEvent, to handleEvent(); the
// programs' "edit" callbacks may change its name and parameters and their "create" callbacks may
// log further events, which the controller reads from eventContext().
//
// This header is the interface only. The rules interpreter implements it and installs itself with
// APMPEventEditing::setFactory(); until one is installed, APMPEventEditing::init() gives the
// placeholder of event_editing_placeholder.h, which accepts every program and edits nothing.
#ifndef MEASUREMENT_FOUNDATION_EVENT_EDITING_H_
#define MEASUREMENT_FOUNDATION_EVENT_EDITING_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "measurement/messages/measurement_messages.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

// The rules runtime's version; the configuration request carries it.
inline constexpr int64_t kAPMPRuntimeVersion = 0;

// The text of a number as programs see it (the runtime's own rule, which the host follows when it
// hands a program a number as text): "NaN", "Infinity", "-Infinity", "0" for both zeros; decimal
// with at most 17 significant digits for 1e-6 <= |x| < 1e21 (1234567.5, 0.1); otherwise the
// shortest scientific form with "e+" or "e-" (1e+21, 1.5e-7). Never grouping separators.
std::string APMPNumberText(double x);

// An event as the programs see it: a name, a timestamp as the caller gives it, and parameters whose
// values are strings or numbers.
class APMPEvent {
 public:
  APMPEvent() = default;
  APMPEvent(std::string_view name, double timestamp, platform::Value::Dictionary parameters)
      : name_(name), timestamp_(timestamp), parameters_(std::move(parameters)) {}

  const std::string& name() const { return name_; }
  void setName(std::string_view name) { name_.assign(name); }
  double timestamp() const { return timestamp_; }
  void setTimestamp(double timestamp) { timestamp_ = timestamp; }
  const platform::Value::Dictionary& parameters() const { return parameters_; }
  platform::Value::Dictionary& mutableParameters() { return parameters_; }

 private:
  std::string name_;
  double timestamp_ = 0;
  platform::Value::Dictionary parameters_;
};

// The event being handled: the input as handed in, the output the edit callbacks change, and the
// events the create callbacks logged.
class APMPEventContext {
 public:
  const APMPEvent& inputEvent() const { return inputEvent_; }
  // Starts a new event: the output becomes a copy of it and the logged events are cleared.
  // Copied into what the last event left, whose storage takes the new one's.
  void setInputEvent(const APMPEvent& event) {
    inputEvent_ = event;
    outputEvent_ = event;
    eventsToLog_.clear();
  }
  void setInputEvent(APMPEvent&& event) {
    outputEvent_ = event;
    inputEvent_ = std::move(event);
    eventsToLog_.clear();
  }
  const APMPEvent& outputEvent() const { return outputEvent_; }
  void setOutputEvent(APMPEvent event) { outputEvent_ = std::move(event); }
  // For edits made in place.
  APMPEvent& mutableOutputEvent() { return outputEvent_; }
  const std::vector<APMPEvent>& eventsToLog() const { return eventsToLog_; }
  void addEventToLog(APMPEvent event) { eventsToLog_.push_back(std::move(event)); }

 private:
  APMPEvent inputEvent_;
  APMPEvent outputEvent_;
  std::vector<APMPEvent> eventsToLog_;
};

// A module that programs obtain with require(name). The host's modules are plain descriptions; the
// runtime turns each into its own function value when a program first asks for it.
class APMPModule {
 public:
  virtual ~APMPModule() = default;
  // The function name the module carries inside the runtime.
  const std::string& functionName() const { return functionName_; }

 protected:
  explicit APMPModule(std::string_view functionName) : functionName_(functionName) {}

 private:
  std::string functionName_;
};

// A module answering key lookups: getValue(key, default) in a program gives the block's answer, or
// the default when the block answers nothing.
class APMPKeyValueStore : public APMPModule {
 public:
  using GetValueBlock = std::function<std::optional<std::string>(std::string_view key)>;
  APMPKeyValueStore(std::string_view functionName, GetValueBlock getValueBlock)
      : APMPModule(functionName), getValueBlock_(std::move(getValueBlock)) {}
  std::optional<std::string> getValue(std::string_view key) const {
    return getValueBlock_ ? getValueBlock_(key) : std::nullopt;
  }

 private:
  GetValueBlock getValueBlock_;
};

// A module providing one object (a dictionary, when called from a program).
class APMPObjectProvider : public APMPModule {
 public:
  using ObjectProviderBlock = std::function<platform::Value()>;
  APMPObjectProvider(std::string_view name, ObjectProviderBlock block)
      : APMPModule(name), block_(std::move(block)) {}
  platform::Value object() const { return block_ ? block_() : platform::Value(); }

 private:
  ObjectProviderBlock block_;
};

// Where a program's log lines go.
class APMPLoggerDelegate {
 public:
  virtual ~APMPLoggerDelegate() = default;
  virtual void logWithLevel(int64_t level, std::string_view message,
                            const std::vector<std::string>& context, bool silent,
                            bool monitored) = 0;
};

// The library's logger for programs: turns the program's level into a monitor level and logs the
// line with message code 24005.
//   program level  monitor level
//   2              8
//   3              7
//   5              5 when silent, else 4 when monitored, else 3
//   6              2 when silent, else 1 when monitored, else 0
//   any other      6
class APMPixieLogger : public APMPLoggerDelegate {
 public:
  static constexpr int64_t kMessageCode = 24005;
  static int64_t monitorLevel(int64_t programLevel, bool silent, bool monitored);
  void logWithLevel(int64_t level, std::string_view message,
                    const std::vector<std::string>& context, bool silent, bool monitored) override;
};

// The "internal.logger" module: log(...), silent.log(...) and unmonitored.log(...) in a program.
class APMPMessageLogger : public APMPModule {
 public:
  explicit APMPMessageLogger(std::shared_ptr<APMPLoggerDelegate> logger)
      : APMPModule("internal.logger"), logger_(std::move(logger)) {}
  const std::shared_ptr<APMPLoggerDelegate>& logger() const { return logger_; }

 private:
  std::shared_ptr<APMPLoggerDelegate> logger_;
};

// One rules runtime with its loaded program. Used from one queue at a time (the measurement
// controller's worker queue); it has no locks of its own.
class APMPEventEditing {
 public:
  // Makes a new module each time a program first asks for the name.
  using ModuleCreator = std::function<std::shared_ptr<APMPModule>()>;
  using Factory = std::function<std::shared_ptr<APMPEventEditing>()>;

  virtual ~APMPEventEditing() = default;

  // A new, empty runtime from the installed factory, or the placeholder when none is installed.
  static std::shared_ptr<APMPEventEditing> init();
  // Installs the factory of the real runtime (an empty one restores the placeholder); returns the
  // previous one.
  static Factory setFactory(Factory factory);

  // Registers (or replaces) the creator of the module `name`.
  virtual void setModuleCreator(ModuleCreator creator, std::string_view name) = 0;
  // Loads one program and runs its top-level statements. False, with the error, when that fails;
  // the caller then discards the runtime.
  virtual bool loadProgram(const APMPBProgram& program, platform::Error* error) = 0;
  // Runs the callbacks over `event`. True when the event was edited or events were created; false
  // when nothing changed, and false with the error when a callback failed.
  virtual bool handleEvent(const APMPEvent& event, platform::Error* error) = 0;
  // The output event differs from the input event.
  virtual bool hasEdits() const = 0;
  // The last event made the programs log events.
  virtual bool hasCreatedEvents() const = 0;
  virtual const APMPEventContext& eventContext() const = 0;
};

#endif  // MEASUREMENT_FOUNDATION_EVENT_EDITING_H_
