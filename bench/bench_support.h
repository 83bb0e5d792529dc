// What several benchmark programs share: the smoke switch, repetitions for ratios, a console
// reporter that keeps each benchmark's time for the ratios a program prints at the end,
// and the counts a loaded machine cannot move (system calls, wake-ups, instructions where the
// processor counts them) taken beside the time of a row and its floor in the same run.
#ifndef BENCH_BENCH_SUPPORT_H_
#define BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/perf_event.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace bench_support {

// VELLUM_BENCH_SMOKE=1: the small sizes CI runs.
inline bool Smoke() {
  const char* smoke = std::getenv("VELLUM_BENCH_SMOKE");
  return smoke != nullptr && std::string(smoke) == "1";
}

// The machine may be shared: outside the smoke run, ratios use the median of several repetitions.
inline void Repeat(benchmark::internal::Benchmark* benchmark) {
  if (!Smoke()) benchmark->Repetitions(5)->ReportAggregatesOnly(true);
}

// ---- Counts a loaded machine cannot move ----
//
// Counted by the program itself through perf_event_open (no tracer, no seccomp filter):
// - system calls: the tracepoint raw_syscalls:sys_enter, and of them futex and clock_gettime
//   (syscalls:sys_enter_futex, syscalls:sys_enter_clock_gettime). Their numbers come from tracefs
//   when it is mounted; otherwise each tracepoint number is tried on a known sequence of calls
//   (three getppid, five futex wakes, seven processor-clock reads, then 1, 9 and 11) and the
//   first that counts exactly those is taken. The search opens and closes thousands of counters,
//   and each close waits for the kernel's grace period (seconds each when several programs search
//   at once): the numbers found are kept for the boot in a file under $TMPDIR, searched by one
//   program at a time (a lock on the file) and checked on the known calls before they are used;
// - context switches: the kernel's software counter;
// - instructions (user space): the processor's counter where there is one; a virtual machine
//   without one reports none, and tools/count-instructions counts them under callgrind.
// The process's counters are opened before main, so every thread made after is counted with it
// (a forked child opens its own); a thread's own counters are opened at its first use.

enum CountKind { kSyscalls, kFutexCalls, kClockCalls, kSwitches, kInstructions, kCountKinds };
inline constexpr std::array<const char*, kCountKinds> kCountNames = {
    "syscalls", "futex", "clock_gettime", "switches", "instructions"};

struct Usage {
  double user = 0;    // processor time, us
  double system = 0;  // us
  std::array<double, kCountKinds> counts{};

  Usage operator-(const Usage& other) const {
    Usage d = *this;
    d.user -= other.user;
    d.system -= other.system;
    for (int k = 0; k < kCountKinds; ++k) d.counts[k] -= other.counts[k];
    return d;
  }
  Usage& operator+=(const Usage& other) {
    user += other.user;
    system += other.system;
    for (int k = 0; k < kCountKinds; ++k) counts[k] += other.counts[k];
    return *this;
  }
  Usage per(double units) const {
    Usage d = *this;
    d.user /= units;
    d.system /= units;
    for (double& c : d.counts) c /= units;
    return d;
  }
  double cpu() const { return user + system; }
};

namespace counting {

inline int OpenCounter(uint32_t type, uint64_t config, bool inherit) {
  perf_event_attr attr{};
  attr.size = sizeof(attr);
  attr.type = type;
  attr.config = config;
  attr.inherit = inherit ? 1 : 0;
  attr.exclude_hv = 1;
  if (type == PERF_TYPE_HARDWARE) attr.exclude_kernel = 1;
  return static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

inline int64_t ReadCounter(int fd) {
  uint64_t value = 0;
  if (fd < 0 || read(fd, &value, sizeof(value)) != sizeof(value)) return -1;
  return static_cast<int64_t>(value);
}

inline void KnownCalls(int parents, int wakes, int clocks) {
  static uint32_t word = 0;
  timespec now{};
  for (int i = 0; i < parents; ++i) syscall(SYS_getppid);
  for (int i = 0; i < wakes; ++i)
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  for (int i = 0; i < clocks; ++i) syscall(SYS_clock_gettime, CLOCK_THREAD_CPUTIME_ID, &now);
}

inline long TracefsId(const std::string& event) {
  for (const char* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
    std::ifstream in(root + event + "/id");
    long id = -1;
    if (in >> id) return id;
  }
  return -1;
}

struct Tracepoints {
  std::array<long, 3> id{-1, -1, -1};  // all system calls, futex, clock_gettime
  const char* how = "";
};

// What tracepoint `id` counts over the known calls (-1: it cannot be opened). A counter counts
// from its opening; the read that ends the sequence enters the kernel before it is counted, so a
// counter of every call sees one more.
inline int64_t CountedCalls(long id, int parents, int wakes, int clocks) {
  const int fd = OpenCounter(PERF_TYPE_TRACEPOINT, static_cast<uint64_t>(id), false);
  if (fd < 0) return -1;
  KnownCalls(parents, wakes, clocks);
  const int64_t value = ReadCounter(fd);
  close(fd);
  return value;
}

// What a tracepoint of `kind` (as in Tracepoints::id) counts over the known calls.
inline int64_t ExpectedCalls(int kind, int parents, int wakes, int clocks) {
  return kind == 0 ? parents + wakes + clocks + 1 : (kind == 1 ? wakes : clocks);
}

inline Tracepoints SearchTracepoints() {
  Tracepoints found;
  found.how = "numbers found by trying each tracepoint on known calls";
  for (long id = 1; id < 8192; ++id) {
    const int64_t first = CountedCalls(id, 3, 5, 7);
    if (first < 0) continue;
    for (int k = 0; k < 3; ++k) {
      if (found.id[k] < 0 && first == ExpectedCalls(k, 3, 5, 7) &&
          CountedCalls(id, 1, 9, 11) == ExpectedCalls(k, 1, 9, 11)) {
        found.id[k] = id;
        break;
      }
    }
    if (found.id[0] >= 0 && found.id[1] >= 0 && found.id[2] >= 0) break;
  }
  return found;
}

// Whether `id` counts exactly the calls of its kind.
inline bool CountsItsKind(long id, int kind) {
  return CountedCalls(id, 3, 5, 7) == ExpectedCalls(kind, 3, 5, 7) &&
         CountedCalls(id, 1, 9, 11) == ExpectedCalls(kind, 1, 9, 11);
}

// The numbers found, kept for this boot (the kernel numbers its tracepoints at boot).
inline Tracepoints KeptTracepoints() {
  std::string boot;
  std::ifstream("/proc/sys/kernel/random/boot_id") >> boot;
  const char* dir = std::getenv("TMPDIR");
  const std::string path = std::string(dir != nullptr && *dir != 0 ? dir : "/tmp") +
                           "/vellum-bench-tracepoints-" + std::to_string(getuid()) + "-" + boot;
  const int lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || boot.empty()) {
    if (lock >= 0) close(lock);
    return SearchTracepoints();
  }
  flock(lock, LOCK_EX);  // another program searching: its numbers are read when it is done
  Tracepoints kept;
  std::ifstream in(path);
  bool usable = static_cast<bool>(in >> kept.id[0] >> kept.id[1] >> kept.id[2]);
  for (int k = 0; usable && k < 3; ++k) usable = kept.id[k] >= 0 && CountsItsKind(kept.id[k], k);
  if (usable) {
    kept.how = "numbers found by trying each tracepoint on known calls, kept for the boot";
  } else {
    kept = SearchTracepoints();
    const std::string text = std::to_string(kept.id[0]) + " " + std::to_string(kept.id[1]) + " " +
                             std::to_string(kept.id[2]) + "\n";
    if (ftruncate(lock, 0) != 0 || write(lock, text.data(), text.size()) < 0) {
      // Not kept: the next program searches again.
    }
  }
  flock(lock, LOCK_UN);
  close(lock);
  return kept;
}

inline Tracepoints FindTracepoints() {
  Tracepoints found;
  found.id = {TracefsId("raw_syscalls/sys_enter"), TracefsId("syscalls/sys_enter_futex"),
              TracefsId("syscalls/sys_enter_clock_gettime")};
  if (found.id[0] >= 0 && found.id[1] >= 0 && found.id[2] >= 0) {
    found.how = "numbers read from tracefs";
    return found;
  }
  // Under valgrind (tools/count-instructions) every call the program makes comes with valgrind's
  // own, so no tracepoint counts the known calls: a search there finds nothing after minutes,
  // holding the lock every other program waits on, and would keep its failure for them.
  if (RUNNING_ON_VALGRIND) {
    found.id = {-1, -1, -1};
    found.how = "not searched under valgrind";
    return found;
  }
  return KeptTracepoints();
}

inline const Tracepoints& TracepointNumbers() {
  static const Tracepoints found = FindTracepoints();
  return found;
}

// One counter of each kind, for the calling thread (and, inherited, the threads and processes it
// makes after).
class Counters {
 public:
  explicit Counters(bool inherit) : inherit_(inherit) { open(); }
  ~Counters() { close(); }
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  void open() {
    const Tracepoints& tracepoints = TracepointNumbers();
    for (int k = 0; k < 3; ++k) {
      fds_[k] = tracepoints.id[k] < 0
                    ? -1
                    : OpenCounter(PERF_TYPE_TRACEPOINT, static_cast<uint64_t>(tracepoints.id[k]),
                                  inherit_);
    }
    fds_[kSwitches] = OpenCounter(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES, inherit_);
    fds_[kInstructions] = OpenCounter(PERF_TYPE_HARDWARE, PERF_COUNT_HW_INSTRUCTIONS, inherit_);
  }
  void close() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  bool has(int kind) const { return fds_[kind] >= 0; }
  // The counters open: the system calls one read() makes.
  int openCount() const {
    return static_cast<int>(
        std::count_if(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; }));
  }
  // The system-call counter is read last, so that the reads before it are counted in this reading.
  std::array<double, kCountKinds> read() const {
    std::array<double, kCountKinds> counts{};
    for (int k = kCountKinds - 1; k >= 0; --k)
      counts[k] = static_cast<double>(ReadCounter(fds_[k]));
    return counts;
  }

 private:
  const bool inherit_;
  std::array<int, kCountKinds> fds_{-1, -1, -1, -1, -1};
};

inline Counters& ProcessCounters() {
  static Counters* counters = [] {
    auto* made = new Counters(true);
    pthread_atfork(nullptr, nullptr, [] {
      ProcessCounters().close();
      ProcessCounters().open();
    });
    return made;
  }();
  return *counters;
}

inline Counters& ThreadCounters() {
  thread_local Counters counters(false);
  return counters;
}

// Opened before main, before any thread the program makes.
inline const bool kProcessCountersOpened = (ProcessCounters(), true);

inline double Micros(const timeval& t) { return 1e6 * static_cast<double>(t.tv_sec) + t.tv_usec; }

inline Usage UsageOf(int who, const Counters& counters) {
  rusage usage{};
  getrusage(who, &usage);
  Usage now;
  now.user = Micros(usage.ru_utime);
  now.system = Micros(usage.ru_stime);
  now.counts = counters.read();
  return now;
}

// The calling thread's readings that open and close a span whose calls are taken away from the
// process's (Meter::excludingThisThread). Each reading makes system calls of its own (a getrusage,
// a read of each open counter), which the process's counters count; a span that took them away
// only in part left them on the row, a few calls and their time on every excluded span. The
// opening reading takes the time first and counts back the calls it makes; the closing one takes
// the time last and counts forward the getrusage it makes after its counters: the span then
// takes away both readings whole. (The system-call counter is read last, so it counts every call
// of its own reading, its own read among them.)
inline Usage ThreadUsageOpening(const Counters& counters) {
  Usage now = UsageOf(RUSAGE_THREAD, counters);
  if (counters.has(kSyscalls)) now.counts[kSyscalls] -= 1 + counters.openCount();
  return now;
}
inline Usage ThreadUsageClosing(const Counters& counters) {
  Usage now;
  now.counts = counters.read();
  if (counters.has(kSyscalls)) now.counts[kSyscalls] += 1;
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  now.user = Micros(usage.ru_utime);
  now.system = Micros(usage.ru_stime);
  return now;
}

}  // namespace counting

// What the counts are taken with, for a program to print once.
inline std::string CountingDescription() {
  const counting::Tracepoints& tracepoints = counting::TracepointNumbers();
  const counting::Counters& counters = counting::ProcessCounters();
  std::string text = "counted by perf_event_open: system calls ";
  text += counters.has(kSyscalls)
              ? "by tracepoint raw_syscalls:sys_enter (" + std::string(tracepoints.how) + ")"
              : "not counted (no tracepoint)";
  text += "; context switches ";
  text += counters.has(kSwitches) ? "by the software counter" : "not counted";
  text += "; instructions ";
  text += counters.has(kInstructions)
              ? "by the processor's counter"
              : "not counted (no processor counter here: tools/count-instructions)";
  return text;
}

// Every thread of the process: processor time (user and system) and counts.
inline Usage ProcessUsage() { return counting::UsageOf(RUSAGE_SELF, counting::ProcessCounters()); }

// What the whole process spends (every thread the code under test runs, kernel time included)
// from the meter's making to a report, less what it is told is not the row's own: from pause to
// resume, and the calling thread's own part of excludingThisThread (a benchmark's wait).
// Under callgrind (tools/count-instructions) the meter also marks its span for the count of
// instructions: the counts start at zero with the meter, nothing is collected while paused, and
// the report dumps them as "units <n>" (a benchmark's wait under valgrind should sleep, not spin).
class Meter {
 public:
  Meter() : start_(ProcessUsage()) { CALLGRIND_ZERO_STATS; }
  void pause() {
    CALLGRIND_TOGGLE_COLLECT;
    pausedAt_ = ProcessUsage();
  }
  void resume() {
    excluded_ += ProcessUsage() - pausedAt_;
    CALLGRIND_TOGGLE_COLLECT;
  }
  template <typename F>
  auto excludingThisThread(F&& work) {
    const counting::Counters& counters = counting::ThreadCounters();
    const Usage before = counting::ThreadUsageOpening(counters);
    auto result = work();
    excluded_ += counting::ThreadUsageClosing(counters) - before;
    return result;
  }
  // From the start, less what was excluded.
  Usage used() const { return ProcessUsage() - start_ - excluded_; }
  // Sets the per-unit counters of `units` units (processor time in us, user and system apart,
  // and each count taken).
  Usage report(benchmark::State& state, int64_t units) const {
    if (RUNNING_ON_VALGRIND) {
      const std::string mark = "units " + std::to_string(std::max<int64_t>(units, 1));
      CALLGRIND_DUMP_STATS_AT(mark.c_str());
    }
    const Usage each = used().per(static_cast<double>(std::max<int64_t>(units, 1)));
    state.counters["cpu_user_us"] = each.user;
    state.counters["cpu_sys_us"] = each.system;
    const counting::Counters& counters = counting::ProcessCounters();
    for (int k = 0; k < kCountKinds; ++k) {
      if (counters.has(k)) state.counters[kCountNames[k]] = each.counts[k];
    }
    return each;
  }

 private:
  const Usage start_;
  Usage pausedAt_;
  Usage excluded_;
};

// Prints a row's counts per unit beside its floor's, with their ratios.
inline void PrintCounts(const char* label, const Usage& row, const Usage& floor) {
  std::printf("%s", label);
  const counting::Counters& counters = counting::ProcessCounters();
  const char* separator = ":";
  for (int k = 0; k < kCountKinds; ++k) {
    if (!counters.has(k)) continue;
    std::printf("%s %s %.2f (floor %.2f, %.2fx)", separator, kCountNames[k], row.counts[k],
                floor.counts[k], floor.counts[k] > 0 ? row.counts[k] / floor.counts[k] : 0.0);
    separator = ";";
  }
  std::printf("\n");
}

// Keeps each benchmark's time per iteration (the median when repeated), by name with its
// arguments ("encrypt/hash_type/0"): real time, or CPU time when asked.
class TimesReporter : public benchmark::ConsoleReporter {
 public:
  explicit TimesReporter(bool cpu_time = false) : cpu_time_(cpu_time) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name =
          run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
      const double time = cpu_time_ ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = time;
        counters_[name] = run.counters;
        medians_.insert(name);
      } else if (run.run_type == Run::RT_Iteration && medians_.count(name) == 0) {
        times_[name] = time;
        counters_[name] = run.counters;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The time of a benchmark that ran, or 0.
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }
  // A counter of a benchmark that ran (its median when repeated), or 0.
  double counter(const std::string& name, const std::string& counter) const {
    auto it = counters_.find(name);
    if (it == counters_.end()) return 0;
    auto found = it->second.find(counter);
    return found == it->second.end() ? 0 : static_cast<double>(found->second);
  }

 private:
  const bool cpu_time_;
  std::map<std::string, double> times_;
  std::map<std::string, benchmark::UserCounters> counters_;
  std::set<std::string> medians_;
};

// The per-unit usage a row reported through Meter::report (its median when repeated).
inline Usage ReportedUsage(const TimesReporter& reporter, const std::string& name) {
  Usage usage;
  usage.user = reporter.counter(name, "cpu_user_us");
  usage.system = reporter.counter(name, "cpu_sys_us");
  for (int k = 0; k < kCountKinds; ++k) usage.counts[k] = reporter.counter(name, kCountNames[k]);
  return usage;
}

}  // namespace bench_support

#endif  // BENCH_BENCH_SUPPORT_H_
