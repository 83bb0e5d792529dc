/*
 * Sends log lines to one replaceable sink, kept in a heap slot behind a process-wide mutex, or to
 * stderr with the text escaped by terminalText when no sink is set. log() copies the sink under
 * the lock and calls the copy after unlocking, so a sink may itself log or replace the sink.
 * ScopedLogCapture installs a sink that appends to a shared State and restores the previous sink
 * when it is destroyed.
 */
#include "platform/foundation/log.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "absl/synchronization/mutex.h"
#include "platform/dispatch/process_mutex.h"

namespace platform {
namespace {

ABSL_CONST_INIT platform::dispatch::ProcessMutex g_sink_mu_holder;
ABSL_CONST_INIT absl::Mutex& g_sink_mu = g_sink_mu_holder.get();
LogSink& sinkSlot() {
  // Allocated once and never deleted, so the slot stays usable for the whole life of the process.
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
  // Reached only for a value outside the four enumerators.
  return "?";
}

constexpr char kHex[] = "0123456789abcdef";

// Writes one byte as four characters: 0x1b becomes \x1b.
void appendByte(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

// The length of the well-formed UTF-8 sequence of two or more bytes at the start of `text`
// (RFC 3629: no overlong form, no surrogate, nothing past U+10FFFF), or 0.
size_t sequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length;
  // E0 needs A0 to BF and F0 needs 90 to BF, which excludes overlong forms; ED stops at 9F, which
  // excludes surrogates; F4 stops at 8F, which stays within U+10FFFF. Leads C0, C1 and F5 to FF
  // fall to the refusal below.
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

}  // namespace

std::string terminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    // On length 0 only one byte is consumed, so the next byte is judged afresh: "\xe6\x97\x1b" has
    // all three bytes escaped.
    const size_t length = byte < 0x80 ? 0 : sequenceLength(text.substr(i));
    if (length == 0) {
      appendByte(out, byte);
      ++i;
      continue;
    }
    // Length is at least 2 here, so text[i + 1] exists; C2 80 to C2 9F are the only well-formed
    // encodings of U+0080 to U+009F.
    if (byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // A C1 control, U+0080 to U+009F.
      const auto code = static_cast<unsigned char>(text[i + 1]);
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0xf];
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

void log(LogLevel level, std::string_view message) {
  LogSink sink;
  {
    absl::MutexLock lock(&g_sink_mu);
    // The copy lets the sink run without g_sink_mu held; an empty function selects the default
    // stderr line.
    sink = sinkSlot();
  }
  if (sink) {
    sink(level, message);
    return;
  }
  const std::string line = terminalText(message);
  std::fprintf(stderr, "[%s] %s\n", levelName(level), line.c_str());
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
  // The lambda owns its own shared_ptr to State, so a copy of the sink still running inside log()
  // after this object is gone has a State to write into.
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
