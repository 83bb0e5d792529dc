// A temp folder for one benchmark that is also the app container, so the monitor's files and the
// database stay out of the real one. It is made in the folder a program chose with setBase();
// otherwise VELLUM_BENCH_SMOKE=1 puts it in memory-backed /dev/shm when there is one, which keeps
// the smoke run short, and any other run in $TMPDIR, on the disk measured.
#ifndef BENCH_SCRATCH_CONTAINER_H_
#define BENCH_SCRATCH_CONTAINER_H_

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "platform/foundation/container.h"

namespace bench_support {

class ScratchContainer {
 public:
  explicit ScratchContainer(const std::string& prefix) {
    namespace fs = std::filesystem;
    const char* smoke = std::getenv("VELLUM_BENCH_SMOKE");
    fs::path base = !chosenBase().empty() ? chosenBase()
                    : smoke != nullptr && std::string(smoke) == "1" && fs::is_directory("/dev/shm")
                        ? fs::path("/dev/shm")
                        : fs::temp_directory_path();
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    path_ = ::mkdtemp(pattern.data());
    platform::Container::setRoot(path_);
  }
  ~ScratchContainer() {
    platform::Container::setRoot({});
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchContainer(const ScratchContainer&) = delete;
  ScratchContainer& operator=(const ScratchContainer&) = delete;

  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Where the containers made from now on go (empty: the default above).
  static void setBase(std::filesystem::path base) { chosenBase() = std::move(base); }

 private:
  static std::filesystem::path& chosenBase() {
    static std::filesystem::path base;
    return base;
  }

  std::filesystem::path path_;
};

}  // namespace bench_support

#endif  // BENCH_SCRATCH_CONTAINER_H_
