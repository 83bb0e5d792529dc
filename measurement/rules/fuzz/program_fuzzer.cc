// libFuzzer target for the event-editing interpreter: the input is a program message as a server
// would send it. It is loaded with the host modules registered, then three events go through it.
// Whatever the program does, the run must end within its budgets, without a crash, a hang or
// unbounded memory; the collector must leave only what the roots reach.
//
// The budgets promise more than that, and each promise is checked per run (the load, then each
// event). Built with the address sanitizer, the heap never grows more than kRunHeapCeiling above
// where the run started (the sanitizer allocator's hooks count it). Built without sanitizers, a
// run takes at most kRunCpuCeilingSeconds of this thread's processor time in user mode (on a
// second go of the input as well, see below). The sanitizers slow some kinds of work 5 times and
// others 60 times, so under them the time says little about the program; coverage
// instrumentation slows work 3-7 times by its kind, so under it the time only picks candidates. A
// fuzzing session (tools/fuzz-rules) therefore sets VELLUM_FUZZ_SLOW_DIR for its coverage build: an
// input past the ceiling there is saved in that folder, and the session runs the saved inputs again
// in an optimised build without instrumentation, where the ceiling decides. Without that variable,
// a run past a ceiling is a finding, reported with its figure.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "measurement/messages/measurement_messages.h"
#include "measurement/rules/rules_event_editing.h"
#include "message_runtime/message_log.h"
#include "platform/foundation/process_allocator.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELLUM_FUZZ_HEAP_HOOKS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace {

// The budgets and the fuse allow a run about 50 ms in an optimised build
// (bench/rules_budget_bench.cc), and so does the ceiling.
// VELLUM_FUZZ_CPU_CEILING (seconds) widens it for short runs on slower machines, where a finding
// must not depend on the machine's speed.
constexpr double kRunCpuCeilingSeconds = 0.05;
#ifdef VELLUM_FUZZ_HEAP_HOOKS
constexpr bool kChecksTime = false;  // the heap is this build's ceiling
#else
constexpr bool kChecksTime = true;
#endif

double RunCpuCeilingSeconds() {
  static const double ceiling = [] {
    const char* text = std::getenv("VELLUM_FUZZ_CPU_CEILING");
    if (text == nullptr) return kRunCpuCeilingSeconds;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value > 0) || value > 3600) {
      std::fprintf(stderr, "VELLUM_FUZZ_CPU_CEILING: not a number of seconds: %s\n", text);
      std::abort();
    }
    return value;
  }();
  return ceiling;
}
// The memory budget (64 MiB) with room for what the runtime is not charged for (allocator
// overhead and the sanitizers' own bookkeeping of each block).
constexpr int64_t kRunHeapCeiling = int64_t{160} << 20;

// Live heap bytes and their peak, kept by the sanitizer allocator's hooks.
std::atomic<int64_t> gLiveHeap{0};
std::atomic<int64_t> gPeakHeap{0};

#ifdef VELLUM_FUZZ_HEAP_HOOKS
void OnMalloc(const volatile void*, size_t size) {
  int64_t live = gLiveHeap.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = gPeakHeap.load();
  while (live > peak && !gPeakHeap.compare_exchange_weak(peak, live)) {
  }
}
void OnFree(const volatile void* block) {
  gLiveHeap.fetch_sub(
      static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(block))));
}
#endif

// Where inputs past the time ceiling are saved instead of being findings (see the top), or null.
const char* SlowInputDirectory() {
  static const char* directory = [] {
    const char* text = std::getenv("VELLUM_FUZZ_SLOW_DIR");
    return text != nullptr && *text != '\0' ? text : nullptr;
  }();
  return directory;
}

// Saves an input in `directory` under a name made from its bytes, so that an input found again
// is saved once.
void SaveSlowInput(const char* directory, const uint8_t* data, size_t size, double first,
                   double second) {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  char path[4096];
  std::snprintf(path, sizeof path, "%s/slow-%016llx", directory,
                static_cast<unsigned long long>(hash));
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) return;  // saved before
  size_t written = 0;
  while (fd >= 0 && written < size) {
    const ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  if (fd < 0 || close(fd) != 0 || written < size) {
    // An input that cannot be kept for its optimised run is a finding here.
    std::fprintf(stderr, "%s: cannot save a slow input (%.3f s, then %.3f s)\n", path, first,
                 second);
    std::abort();
  }
  std::fprintf(stderr, "slow input saved for an optimised run: %s (%.3f s, then %.3f s)\n", path,
               first, second);
}

// This thread's processor time in user mode: the work of a run. The kernel's time for first
// touches of fresh pages is left out; it depends on the machine's load, and the heap ceiling
// bounds how much of it a run can cause.
double ThreadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

// The run of one go through an input (the load or an event) that took the most processor time.
struct SlowestRun {
  const char* what = nullptr;
  double cpu = 0;
};

// Measures one run: aborts with the figures when its heap passes the ceiling, and keeps its
// processor time in `slowest` when it is the slowest so far.
class RunCeilings {
 public:
  RunCeilings(const char* what, SlowestRun* slowest)
      : what_(what), slowest_(slowest), cpu_(ThreadCpuSeconds()) {
    start_ = gLiveHeap.load();
    gPeakHeap.store(start_);
    platform::resetLargeBlockBytesPeak();
    largeStart_ = static_cast<int64_t>(platform::largeBlockBytesHeld());
  }
  ~RunCeilings() {
    const double cpu = ThreadCpuSeconds() - cpu_;
    // Long storage taken from the system apart from the allocator (long texts, a loop's copy of a
    // long list) counts as well: the two peaks added, which is at least the peak of their sum.
    const int64_t heap = gPeakHeap.load() - start_ +
                         (static_cast<int64_t>(platform::largeBlockBytesPeak()) - largeStart_);
    if (heap > kRunHeapCeiling) {
      std::fprintf(stderr, "%s: heap peak %lld bytes above its start (%.3f s of processor time)\n",
                   what_, static_cast<long long>(heap), cpu);
      std::abort();
    }
    if (cpu > slowest_->cpu) *slowest_ = SlowestRun{what_, cpu};
  }

 private:
  const char* what_;
  SlowestRun* slowest_;
  double cpu_;
  int64_t start_;
  int64_t largeStart_;
};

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

// One go through the input: the load, then three events. Aborts on a finding other than time; gives
// the slowest run.
SlowestRun RunProgram(const APMPBProgram& program) {
  SlowestRun slowest;
  // The library's own budgets, so an evaluation that costs more than its share shows at its full
  // size. The fuse on processor time is off: it would stop every run before the ceiling, and the
  // ceiling is there to find what the counted budgets miss.
  APMPRuntimeLimits limits;
  limits.cpu = platform::Duration::zero();
  APMPRulesEventEditing editing(limits);
  RegisterHostModules(editing);
  platform::Error error;
  {
    RunCeilings ceilings("program load", &slowest);
    if (!editing.loadProgram(program, &error)) return slowest;
  }
  const APMPEvent events[] = {
      APMPEvent("purchase", 1000.5,
                {{"_o", platform::Value("app")},
                 {"value", platform::Value(2.5)},
                 {"count", platform::Value(int64_t{3})}}),
      APMPEvent("screen_view", 1001, {{"_o", platform::Value("auto")}}),
      APMPEvent("", 0, {}),
  };
  for (const APMPEvent& event : events) {
    {
      RunCeilings ceilings("handled event", &slowest);
      editing.handleEvent(event, &error);
    }
    if (editing.eventContext().eventsToLog().size() > APMPRulesEventEditing::kMaxCreatedEvents) {
      std::abort();
    }
    if (editing.runtime().getInstructionCount() > limits.instructions) std::abort();
  }
  return slowest;
}

// Every load and event ends with the held check: a maker whose texts hold more than their charge
// allows is a finding, by its name.
void AbortUnderCharged(const char* maker, size_t held, size_t charged) {
  std::fprintf(stderr, "the texts of %s hold %zu bytes, charged %zu\n", maker, held, charged);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    APMPBSetLogSink([](const APMPBLogLine&) {});
    APMPSetHeldCheck(&AbortUnderCharged);
#ifdef VELLUM_FUZZ_HEAP_HOOKS
    __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree);
#else
    // The allocator as the library leaves it (fresh pages included), as the worker runs.
    // VELLUM_FUZZ_WARM_HEAP=1 keeps what a run gave back for the next one instead.
    if (std::getenv("VELLUM_FUZZ_WARM_HEAP") != nullptr) {
      mallopt(M_TRIM_THRESHOLD, 1 << 30);
      mallopt(M_MMAP_THRESHOLD, 1 << 30);
      mallopt(M_TOP_PAD, 256 << 20);
    }
#endif
    return true;
  }();
  (void)quiet;
  std::optional<APMPBProgram> program =
      APMPBProgram::initWithBuffer(std::string_view(reinterpret_cast<const char*>(data), size),
                                   measurement_messages::kDecodeLimitsForOwnBytes);
  if (!program.has_value()) return 0;
  const SlowestRun first = RunProgram(*program);
  if (!kChecksTime || first.cpu <= RunCpuCeilingSeconds()) return 0;
  // A first go can pay for what the allocator does once for sizes it has not served lately (fresh
  // blocks, their first touches, its free lists). The figures the ceiling is sized by are taken
  // after a warm-up run too, so a second go decides: only a run slow both times is a finding.
  const SlowestRun second = RunProgram(*program);
  if (second.cpu > RunCpuCeilingSeconds()) {
    if (const char* directory = SlowInputDirectory()) {
      SaveSlowInput(directory, data, size, first.cpu, second.cpu);
      return 0;
    }
    std::fprintf(stderr, "%s: %.3f s of processor time, then %.3f s (%s) on a second go\n",
                 first.what, first.cpu, second.cpu, second.what);
    std::abort();
  }
  return 0;
}
