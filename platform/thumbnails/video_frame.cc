/*
 * Makes a PNG of a video frame by running an external thumbnailer program as a child and
 * collecting what it prints. The program's path is process-wide state behind a mutex and is read
 * once at the start of each call. videoFramePng validates its inputs and then spawns the child
 * with a fixed argument list, only PATH in its environment, its stdout on a pipe and its signal
 * handling reset. It reads the pipe with poll until end of file, the deadline or the output cap.
 * On failure it kills the child, and on every path after a successful spawn it reaps it before
 * judging the exit status.
 */
#include "platform/thumbnails/video_frame.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "platform/thumbnails/scoped_fd.h"

namespace platform::thumbnails {

namespace {

// Allocated once and never destroyed, so calls made while the process shuts down still find a live
// mutex.
absl::Mutex& pathMutex() {
  static absl::Mutex* mu = new absl::Mutex;
  return *mu;
}
// Callers must hold pathMutex(); the two public accessors below are the only users and each copies
// in or out under the lock.
std::filesystem::path& programSlot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(pathMutex()) {
  static auto* path = new std::filesystem::path("/usr/bin/ffmpegthumbnailer");
  return *path;
}

// The monotonic clock is not moved by changes to the wall clock, so the deadline stays fixed.
// Seconds and nanoseconds are both converted to milliseconds.
int64_t monotonicMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Pairs each posix_spawn init with its destroy, so every early return frees them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Retries a wait cut by a signal; the raw status is returned for WIFEXITED and WEXITSTATUS.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::filesystem::path videoThumbnailerPath() {
  absl::MutexLock lock(&pathMutex());
  return programSlot();
}

void setVideoThumbnailerPath(std::filesystem::path program) {
  absl::MutexLock lock(&pathMutex());
  programSlot() = std::move(program);
}

// Each of the side rows holds a filter byte plus 4 bytes a pixel, with about 1/64 more plus 64 KiB
// for framing. Box 250 gives 250,250 + 3,910 + 65,536 = 319,696. A box of 0 or below counts as
// side 0, leaving only the 65,536.
size_t framePngLimit(int box) {
  const size_t side = static_cast<size_t>(box > 0 ? box : 0);
  const size_t raw = side * (1 + 4 * side);
  return raw + raw / 64 + (64u << 10);
}

absl::StatusOr<std::string> videoFramePng(const std::filesystem::path& video,
                                          const VideoFrameOptions& options) {
  // A maxOutput of 0 means the bound follows the box.
  const size_t maxOutput = options.maxOutput > 0 ? options.maxOutput : framePngLimit(options.box);
  const std::filesystem::path program = videoThumbnailerPath();
  if (program.empty()) return absl::UnavailableError("video thumbnails are off");
  if (!video.is_absolute()) return absl::InvalidArgumentError("the video path must be absolute");
  // A NUL would cut the path short once it becomes a C string in argv.
  if (video.native().find('\0') != std::string::npos) {
    return absl::InvalidArgumentError("the video path holds NUL");
  }
  if (::access(program.c_str(), X_OK) != 0) {
    return absl::UnavailableError(absl::StrCat("no video thumbnailer at ", program.string()));
  }

  int pipeFds[2];
  // Close-on-exec keeps both ends out of any other child. dup2 below gives the child its own copy
  // of the write end as descriptor 1, which does not carry the flag.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return absl::InternalError(absl::StrCat("pipe: ", std::strerror(errno)));
  }
  Fd readEnd{pipeFds[0]};
  Fd writeEnd{pipeFds[1]};

  SpawnSetup setup;
  // The child gets stdin and stderr on /dev/null and the pipe as stdout. Closing from 3 up leaves
  // it no other descriptor of this process.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.fd, 1);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // Empties the signal mask and resets every disposition to default, so the child does not inherit
  // what this process blocks or ignores.
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string size = std::to_string(options.box);
  // "-o -" sends the picture to stdout, which is the pipe; "-s" takes the box in pixels.
  std::vector<std::string> args = {
      program.string(), "-i", video.string(), "-o", "-", "-c", "png", "-s", size};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin";
  char* envp[] = {path.data(), nullptr};

  pid_t pid = 0;
  if (int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp);
      rc != 0) {
    return absl::UnavailableError(
        absl::StrCat("cannot start ", program.string(), ": ", std::strerror(rc)));
  }
  // Closes this process's write end, so the pipe reaches end of file once the child closes its
  // output.
  writeEnd.reset();

  std::string out;
  // Example: a limit of 200 ms means the loop gives up 200 ms after this point, even if poll keeps
  // waking.
  const int64_t deadline = monotonicMillis() + options.timeLimit.count();
  absl::Status failure;
  char buffer[65536];
  for (;;) {
    const int64_t left = deadline - monotonicMillis();
    if (left <= 0) {
      failure = absl::DeadlineExceededError("the video thumbnailer took too long");
      break;
    }
    pollfd p{readEnd.fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = absl::InternalError(absl::StrCat("poll: ", std::strerror(errno)));
      break;
    }
    if (ready == 0) continue;  // the deadline check above ends it
    ssize_t n = ::read(readEnd.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = absl::InternalError(absl::StrCat("read: ", std::strerror(errno)));
      break;
    }
    if (n == 0) break;  // the child closed its output
    // Checked before appending: a total equal to maxOutput is kept, and one byte more fails
    // without storing the chunk.
    if (out.size() + static_cast<size_t>(n) > maxOutput) {
      failure = absl::ResourceExhaustedError("the video thumbnailer printed too much");
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  // The child is killed only after a failure; after end of file it is left to exit on its own.
  // Either way the pipe is closed and the child reaped before returning.
  if (!failure.ok()) ::kill(pid, SIGKILL);
  readEnd.reset();
  const int status = waitFor(pid);
  // A loop failure wins over the exit status, since a killed child never exits normally.
  if (!failure.ok()) return failure;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return absl::InvalidArgumentError("the video thumbnailer could not read the video");
  }
  // Even a clean exit with no output is an error.
  if (out.empty()) return absl::InvalidArgumentError("the video thumbnailer made no picture");
  return out;
}

}  // namespace platform::thumbnails
