/*
 * Turns the full version string into the number reported to servers by dropping its last three
 * digits and parsing the rest.
 */
#include "measurement/foundation/library_version.h"

#include <charconv>

int64_t APMLibraryVersionFromString(std::string_view version) {
  if (version.size() < 4) return 0;
  std::string_view digits = version.substr(0, version.size() - 3);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

int64_t APMRudAvidereruziLibraryVersion() {
  // Parsed on the first call only.
  static const int64_t version = APMLibraryVersionFromString(kAPMLibraryVersionString);
  return version;
}
