// Questions about the environment the library runs in: the device, the system, the kind of build,
// the user's language and time zone.
#ifndef MEASUREMENT_FOUNDATION_ENVIRONMENT_H_
#define MEASUREMENT_FOUNDATION_ENVIRONMENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/clock.h"

class APMAEU {
 public:
  // The device model and system version as the utilities report them.
  static std::string deviceModel();
  static std::string systemVersion();
  // True for a build made to run on a development machine that stands in for a device (the
  // utilities' build setting; the processor's name says nothing about it).
  static bool isNOD();
  // True inside an app extension (the main bundle's folder ends with ".appex").
  static bool isAEX();
  // True when the app runs against the store's sandbox: its store receipt is the sandbox one
  // (<bundle>/StoreKit/sandboxReceipt).
  static bool isASRS();
  // True for a production build distributed through the store; never on a development machine.
  // The monitor then refuses debug mode and verbose logging.
  static bool isFAS();
};

// The environment values the library reports with its data. One shared instance; the device model
// and the system version are read once per process, the language when its variables changed, the
// time zone at every call.
class APMEnvironmentInfo {
 public:
  static APMEnvironmentInfo& sharedInstance();

  // The device model; "" (with message 14000) when it cannot be read.
  std::string deviceModel();
  std::string deviceOSVersion();
  // The first preferred language in lower case ("en-us"), or nullopt with message 14001. Worked
  // out again (and 14001 logged again) only when a locale variable changed since the last call.
  std::optional<std::string> userDefaultLanguage();
  // The local time zone's offset from GMT now, in minutes (truncated toward zero).
  int32_t timeZoneOffsetMinutes();

  // The same for a named zone ("America/St_Johns") at a given time; 0 for an unknown zone.
  static int32_t timeZoneOffsetMinutes(std::string_view zone, platform::WallTime at);

 private:
  APMEnvironmentInfo() = default;
};

#endif  // MEASUREMENT_FOUNDATION_ENVIRONMENT_H_
