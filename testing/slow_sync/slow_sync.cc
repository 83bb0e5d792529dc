// A slow disk for program tests: loaded with LD_PRELOAD into a program under test, it makes every
// fsync, fdatasync and syncfs take VELLUM_SYNC_DELAY_MS milliseconds longer, and every
// copy_file_range VELLUM_COPY_DELAY_MS longer (0 or unset: no delay), then does the real one.
// What a test learns from it is how the program behaves when each sync or copy step costs what it
// costs on a slow device, without such a device. In a sanitizer build too: the program has the
// sanitizer's runtime linked in, which does not wrap these calls.
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

long delayMilliseconds(const char* variable) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return 0L;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Bounded: a typo must not hang the program under test.
  return (end != text && value > 0) ? (value < 10000 ? value : 10000) : 0L;
}

long syncDelay() {
  static const long delay = delayMilliseconds("VELLUM_SYNC_DELAY_MS");
  return delay;
}

long copyDelay() {
  static const long delay = delayMilliseconds("VELLUM_COPY_DELAY_MS");
  return delay;
}

void waitAsADiskWould(long delay = syncDelay()) {
  if (delay == 0) return;
  timespec left{delay / 1000, (delay % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

constexpr char kFsync[] = "fsync";
constexpr char kFdatasync[] = "fdatasync";
constexpr char kSyncfs[] = "syncfs";

// The real sync of that name, after the delay.
template <const char* kName>
int slowSync(int fd) {
  static const auto real = next<int (*)(int)>(kName);
  const int saved = errno;
  waitAsADiskWould();
  errno = saved;
  return real(fd);
}

}  // namespace

extern "C" int fsync(int fd) { return slowSync<kFsync>(fd); }

extern "C" int fdatasync(int fd) { return slowSync<kFdatasync>(fd); }

extern "C" int syncfs(int fd) { return slowSync<kSyncfs>(fd); }

extern "C" ssize_t copy_file_range(int in, off64_t* inOffset, int out, off64_t* outOffset,
                                   size_t length, unsigned int flags) {
  static const auto real =
      next<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned int)>("copy_file_range");
  const int saved = errno;
  waitAsADiskWould(copyDelay());
  errno = saved;
  return real(in, inOffset, out, outOffset, length, flags);
}
