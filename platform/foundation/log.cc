#include "platform/foundation/log.h"

#include <cstdio>

#include "absl/synchronization/mutex.h"
#include "platform/dispatch/process_mutex.h"

namespace platform {
namespace {

ABSL_CONST_INIT platform::dispatch::ProcessMutex g_sink_mu_holder;
ABSL_CONST_INIT absl::Mutex& g_sink_mu = g_sink_mu_holder.get();
LogSink& sinkSlot() {
  static LogSink* sink = new LogSink();
  return *sink;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kError:
      return "error";
  }
  return "?";
}

}  // namespace

void log(LogLevel level, std::string_view message) {
  LogSink sink;
  {
    absl::MutexLock lock(&g_sink_mu);
    sink = sinkSlot();
  }
  if (sink) {
    sink(level, message);
    return;
  }
  std::fprintf(stderr, "[%s] %.*s\n", levelName(level), static_cast<int>(message.size()),
               message.data());
}

LogSink setLogSink(LogSink sink) {
  absl::MutexLock lock(&g_sink_mu);
  LogSink previous = std::move(sinkSlot());
  sinkSlot() = std::move(sink);
  return previous;
}

struct ScopedLogCapture::State {
  mutable absl::Mutex mu;
  std::vector<std::string> lines ABSL_GUARDED_BY(mu);
};

ScopedLogCapture::ScopedLogCapture() : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  previous_ = setLogSink([state](LogLevel, std::string_view message) {
    absl::MutexLock lock(&state->mu);
    state->lines.emplace_back(message);
  });
}

ScopedLogCapture::~ScopedLogCapture() { setLogSink(std::move(previous_)); }

std::vector<std::string> ScopedLogCapture::lines() const {
  absl::MutexLock lock(&state_->mu);
  return state_->lines;
}

}  // namespace platform
