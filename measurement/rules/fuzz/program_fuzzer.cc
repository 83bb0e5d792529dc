// libFuzzer target for the event-editing interpreter: the input is a program message as a server
// would send it. It is loaded with the host modules registered, then three events go through it.
// Whatever the program does, the run must end within its budgets, without a crash, a hang or
// unbounded memory; the collector must leave only what the roots reach.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "measurement/messages/measurement_messages.h"
#include "measurement/messages/message_log.h"
#include "measurement/rules/rules_event_editing.h"

namespace {

class QuietLogger : public APMPLoggerDelegate {
 public:
  void logWithLevel(int64_t, std::string_view, const std::vector<std::string>&, bool,
                    bool) override {}
};

void RegisterHostModules(APMPRulesEventEditing& editing) {
  editing.setModuleCreator(
      [] {
        return std::make_shared<APMPKeyValueStore>(
            "internal.remoteConfig", [](std::string_view key) -> std::optional<std::string> {
              if (key.empty()) return std::nullopt;
              return std::string(key.substr(0, 8));
            });
      },
      "internal.remoteConfig");
  editing.setModuleCreator(
      [] {
        return std::make_shared<APMPObjectProvider>("internal.appMetadata", [] {
          return platform::Value(
              platform::Value::Dictionary{{"platform", platform::Value("ios")},
                                          {"zmp_version", platform::Value(int64_t{120500})}});
        });
      },
      "internal.appMetadata");
  editing.setModuleCreator(
      [] { return std::make_shared<APMPMessageLogger>(std::make_shared<QuietLogger>()); },
      "internal.logger");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    APMPBSetLogSink([](const APMPBLogLine&) {});
    return true;
  }();
  (void)quiet;
  std::optional<APMPBProgram> program =
      APMPBProgram::initWithBuffer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!program.has_value()) return 0;
  // A smaller instruction budget than the library's keeps each input fast; every other budget is
  // the library's own.
  APMPRuntimeLimits limits;
  limits.instructions = 100000;
  APMPRulesEventEditing editing(limits);
  RegisterHostModules(editing);
  platform::Error error;
  if (!editing.loadProgram(*program, &error)) return 0;
  const APMPEvent events[] = {
      APMPEvent("purchase", 1000.5,
                {{"_o", platform::Value("app")},
                 {"value", platform::Value(2.5)},
                 {"count", platform::Value(int64_t{3})}}),
      APMPEvent("screen_view", 1001, {{"_o", platform::Value("auto")}}),
      APMPEvent("", 0, {}),
  };
  for (const APMPEvent& event : events) {
    editing.handleEvent(event, &error);
    if (editing.eventContext().eventsToLog().size() > APMPRulesEventEditing::kMaxCreatedEvents) {
      std::abort();
    }
    if (editing.runtime().getInstructionCount() > limits.instructions) std::abort();
  }
  return 0;
}
