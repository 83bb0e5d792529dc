/*
 * Sends each analytics event to a replaceable sink, or prints it when none is set, but only while
 * the send-usage-data setting reads true. One process-wide mutex guards the sink, the recording
 * flag and the kept events. logEventWithName copies the sink under that mutex and calls the copy
 * after releasing it. Events are kept for recordedEvents() only when recording is on and no sink
 * is set.
 */
#include "app/app_analytics.h"

#include <memory>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "app/user_settings.h"
#include "platform/dispatch/process_mutex.h"
#include "platform/uikit/application.h"

namespace {

// Constant-initialized, so the lock exists before any dynamic initializer runs.
ABSL_CONST_INIT platform::dispatch::ProcessMutex g_mu_holder;
ABSL_CONST_INIT absl::Mutex& g_mu = g_mu_holder.get();

AppAnalytics::Sink& sinkSlot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  // Allocated once and never freed, so it stays usable during static destruction; callers must
  // hold g_mu.
  static auto* sink = new AppAnalytics::Sink;
  return *sink;
}

std::vector<AppAnalytics::Event>& recorded() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_mu) {
  static auto* events = new std::vector<AppAnalytics::Event>;
  return *events;
}

bool g_recording ABSL_GUARDED_BY(g_mu) = false;

std::string describe(const AppAnalytics::Event& event) {
  std::string line = absl::StrCat("Analytics event: ", event.name);
  if (event.parameters) {
    std::vector<std::string> items;
    for (const auto& [key, value] : *event.parameters) {
      items.push_back(absl::StrCat(key, " = ", value.description()));
    }
    absl::StrAppend(&line, " {", absl::StrJoin(items, ", "), "}");
  }
  return line;
}

}  // namespace

void AppAnalytics::logEventWithName(const std::string& name,
                                    const std::optional<Parameters>& parameters) {
  auto settings = UserSettings::shared();
  if (!settings->userDefaults()->boolForKey(settings->sendUsageDataKey())) return;
  Sink sink;
  {
    absl::MutexLock lock(&g_mu);
    // Copied under the lock and called after it is released, so a sink that logs again or calls
    // setSink does not block on g_mu.
    sink = sinkSlot();
    if (!sink && g_recording) recorded().push_back(Event{name, parameters});
  }
  if (sink) {
    sink(name, parameters);
  } else {
    platform::uikit::consolePrint(describe(Event{name, parameters}));
  }
}

void AppAnalytics::setSink(Sink sink) {
  absl::MutexLock lock(&g_mu);
  sinkSlot() = std::move(sink);
}

void AppAnalytics::setRecording(bool on) {
  absl::MutexLock lock(&g_mu);
  g_recording = on;
  if (!on) recorded().clear();
}

std::vector<AppAnalytics::Event> AppAnalytics::recordedEvents() {
  absl::MutexLock lock(&g_mu);
  return recorded();
}

void AppAnalytics::clearRecordedEvents() {
  absl::MutexLock lock(&g_mu);
  recorded().clear();
}
