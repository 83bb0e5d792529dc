// The peak memory a step adds, for the benchmark programs that bound what a reader may build: the
// step runs in a forked child, so that each probe starts from the same state, and the child's
// resident-set peak is read around it.
#ifndef BENCH_PEAK_MEMORY_H_
#define BENCH_PEAK_MEMORY_H_

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

namespace bench_support {

// A line of /proc/self/status in KiB ("VmRSS:" the resident set, "VmHWM:" its peak), or of another
// process's status.
inline long StatusKiB(const std::string& name, pid_t pid = 0) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : "/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == name) {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// Starts the resident set's peak again from the current resident set; false where the kernel
// does not offer it.
inline bool ResetResidentPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Peak memory added by `step`, in MiB, measured in a child so that each probe starts from the same
// state; -1 when the probe could not run.
inline double PeakGrowthMiB(const std::function<void()>& step) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Free heap inherited from the parent goes back first, so the step cannot hide in it.
    // The peak restarts after that: the process's peak so far holds the pages given back.
    malloc_trim(0);
    const bool reset = ResetResidentPeak();
    long before = StatusKiB("VmRSS:");
    step();
    long peak = StatusKiB("VmHWM:");
    if (!reset) {
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      peak = usage.ru_maxrss;
    }
    long grown = peak - before;
    ssize_t written = write(fds[1], &grown, sizeof(grown));
    _exit(written == sizeof(grown) ? 0 : 1);
  }
  close(fds[1]);
  long grown = -1;
  if (read(fds[0], &grown, sizeof(grown)) != sizeof(grown)) grown = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return static_cast<double>(grown) / 1024.0;
}

}  // namespace bench_support

#endif  // BENCH_PEAK_MEMORY_H_
