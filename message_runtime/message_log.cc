/*
 * Sends each log line to one installed sink, or prints it to stdout or stderr when none is
 * installed. The sink sits in a process-wide slot as a shared_ptr under a mutex. APMPBLog copies
 * that pointer under the lock and calls the sink after releasing it, so a sink replaced meanwhile
 * stays alive for the call in progress. A sink may also log or swap sinks itself without
 * deadlocking. APMPBScopedLogCapture installs a collecting sink and puts the previous sink back
 * when destroyed, so captures must end in the reverse order they began.
 */
#include "message_runtime/message_log.h"

#include <cstdio>
#include <utility>

#include "absl/synchronization/mutex.h"

namespace {

struct SinkSlot {
  absl::Mutex mu;
  std::shared_ptr<const APMPBLogSink> sink ABSL_GUARDED_BY(mu);
};

SinkSlot& slot() {
  static SinkSlot* slot = new SinkSlot;  // never destroyed: lines may come during exit
  return *slot;
}

void defaultSink(const APMPBLogLine& line) {
  switch (line.channel) {
    case APMPBLogChannel::kStandardOutput:
      std::fprintf(stdout, "%s\n", line.text.c_str());
      std::fflush(stdout);
      return;
    case APMPBLogChannel::kExperimentMonitor:
      // The ": " and context appear only when context is non-empty: level 2, code 7, text "x" and
      // no context print "[level 2, code 7] x".
      std::fprintf(stderr, "[level %d, code %d] %s%s%s\n", line.level, line.code, line.text.c_str(),
                   line.context.empty() ? "" : ": ", line.context.c_str());
      return;
    case APMPBLogChannel::kSystemLog:
    case APMPBLogChannel::kAssertion:
      std::fprintf(stderr, "%s\n", line.text.c_str());
      return;
  }
}

}  // namespace

APMPBLogSink APMPBSetLogSink(APMPBLogSink sink) {
  // An empty function is stored as a null pointer, which makes APMPBLog fall back to defaultSink.
  auto next = sink ? std::make_shared<const APMPBLogSink>(std::move(sink)) : nullptr;
  SinkSlot& s = slot();
  absl::MutexLock lock(&s.mu);
  std::shared_ptr<const APMPBLogSink> previous = std::exchange(s.sink, std::move(next));
  // A null previous sink comes back as an empty function, so passing the result back in restores
  // the default.
  return previous ? *previous : APMPBLogSink();
}

void APMPBLog(APMPBLogLine line) {
  std::shared_ptr<const APMPBLogSink> sink;
  {
    SinkSlot& s = slot();
    absl::MutexLock lock(&s.mu);
    sink = s.sink;
  }
  if (sink) {
    (*sink)(line);
  } else {
    defaultSink(line);
  }
}

struct APMPBScopedLogCapture::State {
  mutable absl::Mutex mu;
  std::vector<APMPBLogLine> lines ABSL_GUARDED_BY(mu);
};

APMPBScopedLogCapture::APMPBScopedLogCapture() : state_(std::make_shared<State>()) {
  // The lambda holds its own reference to the state, so lines reaching it from another thread
  // still have a live vector.
  previous_ = APMPBSetLogSink([state = state_](const APMPBLogLine& line) {
    absl::MutexLock lock(&state->mu);
    state->lines.push_back(line);
  });
}

APMPBScopedLogCapture::~APMPBScopedLogCapture() { APMPBSetLogSink(std::move(previous_)); }

std::vector<APMPBLogLine> APMPBScopedLogCapture::lines() const {
  absl::MutexLock lock(&state_->mu);
  return state_->lines;
}

std::vector<std::string> APMPBScopedLogCapture::texts() const {
  std::vector<std::string> texts;
  for (const APMPBLogLine& line : lines()) texts.push_back(line.text);
  return texts;
}

void APMPBScopedLogCapture::clear() {
  absl::MutexLock lock(&state_->mu);
  state_->lines.clear();
}
