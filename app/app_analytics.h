// The app's way to the measurement library: one call shaped like the library's public facade
// (+[ZOZOvuzadudi logEventWithName:parameters:]: an event name and parameters from text keys to
// numbers or texts, or none). The call sends only while "SEND_USAGE_DATA" reads true in the user
// settings at that moment; otherwise the event is dropped here and nothing else changes. It returns
// at once and reports nothing back.
//
// Where events go is a replaceable sink. The library's integration (app_measurement.h) sets a sink
// that calls the facade; without one the event is printed ("Analytics event: positive_review",
// "Analytics event: evaluated_app {rating = 3}"). Only a test that asks for it (setRecording) also
// has the events kept in memory for recordedEvents(); the app never keeps them. Any thread.
#ifndef APP_APP_ANALYTICS_H_
#define APP_APP_ANALYTICS_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

class AppAnalytics {
 public:
  // Text keys to numbers or texts.
  using Parameters = platform::Value::Dictionary;
  using Sink =
      std::function<void(const std::string& name, const std::optional<Parameters>& parameters)>;

  struct Event {
    std::string name;
    std::optional<Parameters> parameters;
    bool operator==(const Event&) const = default;
  };

  // Sends the event when usage data may be sent.
  static void logEventWithName(const std::string& name,
                               const std::optional<Parameters>& parameters = std::nullopt);

  // Replaces the sink (null: back to printing).
  static void setSink(Sink sink);
  // Tests only: while on, events that reach no sink are also kept for recordedEvents(). Off by
  // default; turning it off forgets what was kept.
  static void setRecording(bool on);
  // What was kept while recording, oldest first; clearRecordedEvents() forgets it.
  static std::vector<Event> recordedEvents();
  static void clearRecordedEvents();
};

#endif  // APP_APP_ANALYTICS_H_
