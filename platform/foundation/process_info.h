// Facts about the running process and the machine: command-line arguments, environment, process
// name and id, host name, and the operating system's name and version. The measurement library
// reads the OS version and the machine type (it reports both and notices OS updates); start-up
// code looks for debugging arguments.
//
// ProcessInfo is a plain value: current() takes a snapshot of the process (or returns what a test
// installed with setCurrentForTesting, so OS-version logic can be tested on any machine).
// Real implementation (Linux: /proc/self/cmdline, environ, uname, /etc/os-release).
#ifndef PLATFORM_FOUNDATION_PROCESS_INFO_H_
#define PLATFORM_FOUNDATION_PROCESS_INFO_H_

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct OperatingSystemVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;

  // The leading "major[.minor[.patch]]" of a version text ("6.1.0-18-amd64" gives 6.1.0); missing
  // parts are 0, a text without a leading number gives 0.0.0.
  static OperatingSystemVersion parse(std::string_view text);
  std::string toString() const;  // "6.1.0"

  friend auto operator<=>(const OperatingSystemVersion&, const OperatingSystemVersion&) = default;
};

struct ProcessInfo {
  // A snapshot of this process, or the test override.
  static ProcessInfo current();
  // Installs `info` as what current() returns; nullopt returns to the real process.
  static void setCurrentForTesting(std::optional<ProcessInfo> info);
  // Reads the real process and machine.
  static ProcessInfo fromSystem();
  // current().operating_system_version_string without the snapshot: the kernel release does not
  // change while the process runs, so it is read once (the test override still comes first).
  static std::string operatingSystemVersionString();

  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  std::string process_name;  // last path component of the first argument
  int64_t process_identifier = 0;
  std::string host_name;
  std::string operating_system_name;            // kernel name: "Linux"
  std::string operating_system_version_string;  // kernel release: "6.1.0-18-amd64"
  OperatingSystemVersion operating_system_version;
  std::string distribution_name;  // "Debian GNU/Linux 12 (bookworm)"; "" when unknown
  std::string machine;            // hardware type: "x86_64", "aarch64"

  std::optional<std::string> environmentValue(std::string_view name) const;
  bool hasArgument(std::string_view argument) const;
  bool isOperatingSystemAtLeast(const OperatingSystemVersion& version) const {
    return operating_system_version >= version;
  }
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_PROCESS_INFO_H_
