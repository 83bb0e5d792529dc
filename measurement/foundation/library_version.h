// The measurement library's version, as it is reported to the servers.
#ifndef MEASUREMENT_FOUNDATION_LIBRARY_VERSION_H_
#define MEASUREMENT_FOUNDATION_LIBRARY_VERSION_H_

#include <cstdint>
#include <string_view>

// The full version string of the library.
inline constexpr std::string_view kAPMLibraryVersionString = "120500000";

// A version string without its last three digits, read as a number ("120500000" -> 120500); 0 for
// a string shorter than four characters or one that does not read as a number.
int64_t APMLibraryVersionFromString(std::string_view version);

// The library's version number (120500).
int64_t APMRudAvidereruziLibraryVersion();

#endif  // MEASUREMENT_FOUNDATION_LIBRARY_VERSION_H_
