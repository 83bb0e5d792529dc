/*
 * Builds ProcessInfo snapshots from Linux sources: the NUL-separated /proc/self/cmdline, the
 * environ array, getpid, gethostname, uname and the PRETTY_NAME line of /etc/os-release. A test
 * override, guarded by one mutex, is checked first by current() and
 * operatingSystemVersionString(); fromSystem() never looks at it. Every fromSystem() call reads
 * everything afresh, while the kernel release behind operatingSystemVersionString() is read once
 * and kept for the life of the process.
 */
#include "platform/foundation/process_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <iterator>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/process_mutex.h"

extern char** environ;

namespace platform {
namespace {

ABSL_CONST_INIT platform::dispatch::ProcessMutex g_override_mu_holder;
ABSL_CONST_INIT absl::Mutex& g_override_mu = g_override_mu_holder.get();
std::optional<ProcessInfo>& overrideInfo() ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_override_mu) {
  // The optional is made on the heap and never deleted, so it survives static destruction; it is
  // touched only while g_override_mu is held.
  static auto* info = new std::optional<ProcessInfo>();
  return *info;
}

std::vector<std::string> readArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  size_t start = 0;
  // Each argument ends at a NUL, and a last one without its NUL runs to the end of the bytes:
  // "a\0bc\0" gives {"a", "bc"}, and an empty or unreadable file gives no arguments.
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    arguments.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

// PRETTY_NAME of /etc/os-release, without its quotes.
std::string readDistributionName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "PRETTY_NAME=";
    if (line.compare(0, kKey.size(), kKey) != 0) continue;
    std::string value = line.substr(kKey.size());
    // Quotes come off only when the same quote opens and closes the value: "\"x" is kept as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "";
}

}  // namespace

OperatingSystemVersion OperatingSystemVersion::parse(std::string_view text) {
  int parts[3] = {0, 0, 0};
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    // A part must start with a digit: "v6.1" stops here at once and gives 0.0.0.
    if (i >= text.size() || text[i] < '0' || text[i] > '9') break;
    long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // The value never passes INT_MAX, so the cast to int keeps it: "99999999999999" gives
      // INT_MAX.
      value = std::min<long>(value * 10 + (text[i] - '0'), INT_MAX);  // saturates
      ++i;
    }
    parts[part] = static_cast<int>(value);
    // Anything but a dot ends the version: "4.19-rc3" stops at '-' and gives 4.19.0.
    if (i >= text.size() || text[i] != '.') break;
    ++i;
  }
  return {parts[0], parts[1], parts[2]};
}

std::string OperatingSystemVersion::toString() const {
  return absl::StrCat(major, ".", minor, ".", patch);
}

ProcessInfo ProcessInfo::current() {
  {
    absl::MutexLock lock(&g_override_mu);
    // The override is copied while the lock is held; the lock is released before fromSystem()
    // reads the system.
    if (overrideInfo()) return *overrideInfo();
  }
  return fromSystem();
}

void ProcessInfo::setCurrentForTesting(std::optional<ProcessInfo> info) {
  absl::MutexLock lock(&g_override_mu);
  overrideInfo() = std::move(info);
}

std::string ProcessInfo::operatingSystemVersionString() {
  {
    absl::MutexLock lock(&g_override_mu);
    if (overrideInfo()) return overrideInfo()->operating_system_version_string;
  }
  // The static is set up once, on the first call that finds no override; if uname fails, the
  // release stays "" for the rest of the process.
  static const std::string* release = [] {
    struct utsname names;
    return new std::string(::uname(&names) == 0 ? names.release : "");
  }();
  return *release;
}

ProcessInfo ProcessInfo::fromSystem() {
  ProcessInfo info;
  info.arguments = readArguments();
  if (!info.arguments.empty()) {
    const std::string& first = info.arguments.front();
    // With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole argument becomes the
    // name.
    info.process_name = first.substr(first.rfind('/') + 1);
  }
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const size_t eq = text.find('=');
    // Entries without '=' are skipped; the split is at the first '=', so "X=a=b" gives "a=b", and
    // when a name repeats, emplace keeps the first value.
    if (eq == std::string_view::npos) continue;
    info.environment.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  info.process_identifier = static_cast<int64_t>(::getpid());
  char host[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the zero-filled buffer keeps a NUL at its end even when the name is
  // cut short; on failure host_name stays empty.
  if (::gethostname(host, sizeof(host) - 1) == 0) info.host_name = host;
  struct utsname names;
  // When uname fails, the name, release and machine stay empty and the version stays 0.0.0.
  if (::uname(&names) == 0) {
    info.operating_system_name = names.sysname;
    info.operating_system_version_string = names.release;
    info.operating_system_version = OperatingSystemVersion::parse(names.release);
    info.machine = names.machine;
  }
  info.distribution_name = readDistributionName();
  return info;
}

std::optional<std::string> ProcessInfo::environmentValue(std::string_view name) const {
  const auto it = environment.find(std::string(name));
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

bool ProcessInfo::hasArgument(std::string_view argument) const {
  for (const std::string& a : arguments) {
    if (a == argument) return true;
  }
  return false;
}

}  // namespace platform
