// A file descriptor closed exactly once, when its owner goes.
#ifndef PLATFORM_THUMBNAILS_SCOPED_FD_H_
#define PLATFORM_THUMBNAILS_SCOPED_FD_H_

#include <unistd.h>

namespace platform::thumbnails {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace platform::thumbnails

#endif  // PLATFORM_THUMBNAILS_SCOPED_FD_H_
