/*
 * Turns the argument list and two environment values into an Arguments record, or into an
 * InvalidArgument status for the first problem found. The save wait and the port from the
 * environment are read before the arguments, so a later --port replaces the environment's port.
 * The arguments are then walked in order: flags set fields, --port takes the next item as its
 * value, and an exact match in the library's switch list is passed over. All numbers go through
 * parseWhole, which checks digit count, digits only and an upper bound.
 */
#include "program/arguments.h"

#include <optional>
#include <string_view>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace {

// The launch switches the measurement library reads (see its monitor, deep links and on-device
// conversion).
constexpr std::string_view kLibrarySwitches[] = {
    "-ZOZOvuzadudiDebugEnabled",
    "-noZOZOvuzadudiDebugEnabled",
    "-ZOZOvuzadudiVerboseLoggingEnabled",
    "-ZOZOvuzadudiVerboseLoggingDisabled",
    "-APMAnalyticsDebugEnabled",
    "-noAPMAnalyticsDebugEnabled",
    "-APMAnalyticsVerboseLoggingEnabled",
    "-APMAnalyticsVerboseLoggingDisabled",
    "-VURDebugEnabled",
    "-VURDebugDisabled",
    "-DebugDeferredDeepLink",
    "-DebugOnDeviceConversionMeasurement",
};

// A whole number of at most `maxDigits` digits and at most `max`. Digits only: SimpleAtoi would
// also take a sign or surrounding spaces.
std::optional<uint32_t> parseWhole(std::string_view text, size_t maxDigits, uint32_t max) {
  uint32_t value = 0;
  // The length check comes first and caps the digits. For example, "99999" with maxDigits 4 fails
  // on length, while "65536" passes length 5 but fails `value > max`. An empty text is refused, so
  // it never reaches SimpleAtoi.
  if (text.empty() || text.size() > maxDigits ||
      text.find_first_not_of("0123456789") != text.npos ||
      !absl::SimpleAtoi(absl::string_view(text.data(), text.size()), &value) || value > max) {
    return std::nullopt;
  }
  return value;
}

// Zero is accepted. The bound of 65535 keeps the narrowing to uint16_t exact.
std::optional<uint16_t> parsePort(std::string_view text) {
  std::optional<uint32_t> port = parseWhole(text, 5, 65535);
  if (!port) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

// The comparison is exact and case-sensitive, so "-ZOZOvuzadudiDebugEnabledX" does not match.
bool isLibrarySwitch(std::string_view argument) {
  for (std::string_view s : kLibrarySwitches) {
    if (argument == s) return true;
  }
  return false;
}

}  // namespace

absl::StatusOr<Arguments> parseArguments(const std::vector<std::string>& arguments,
                                         const char* environmentPort,
                                         const char* environmentSaveWait) {
  Arguments args;
  // A null or empty value counts as unset and keeps kDefaultSaveWait.
  if (environmentSaveWait && *environmentSaveWait) {
    std::optional<uint32_t> seconds =
        parseWhole(environmentSaveWait, 4, static_cast<uint32_t>(kMaxSaveWait.count()));
    // A zero passes parseWhole and is refused here; "3601" is refused by parseWhole's bound.
    if (!seconds || *seconds == 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("MARROW_VELLUM_SAVE_WAIT is not a number of seconds from 1 to ",
                       kMaxSaveWait.count(), "."));
    }
    args.saveWait = std::chrono::seconds(*seconds);
  }
  if (environmentPort && *environmentPort) {
    std::optional<uint16_t> port = parsePort(environmentPort);
    if (!port) return absl::InvalidArgumentError("MARROW_VELLUM_PORT is not a port number.");
    args.port = *port;
  }
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // --help does not end the walk, so an unknown argument after it is still an error.
    if (a == "--help") {
      args.help = true;
    } else if (a == "--status") {
      args.status = true;
    } else if (a == "--port") {
      if (i + 1 >= arguments.size())
        return absl::InvalidArgumentError("--port takes a port number.");
      // The pre-increment consumes the value, so it is not examined again as an argument.
      std::optional<uint16_t> port = parsePort(arguments[++i]);
      if (!port) return absl::InvalidArgumentError("--port takes a port number.");
      args.port = *port;
    } else if (!isLibrarySwitch(a)) {
      return absl::InvalidArgumentError(absl::StrCat("Unknown argument: ", a));
    }
  }
  return args;
}
