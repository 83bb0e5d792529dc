#include "measurement/foundation/environment.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "absl/strings/ascii.h"
#include "measurement/foundation/monitor.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/formatters.h"
#include "platform/utilities/app_environment.h"

std::string APMAEU::deviceModel() { return DOZAppEnvironmentUtil::deviceModel(); }

std::string APMAEU::systemVersion() { return DOZAppEnvironmentUtil::systemVersion(); }

// A build setting, never the processor's name: a store build on an x86_64 machine is a store build.
bool APMAEU::isNOD() { return DOZAppEnvironmentUtil::isDevelopmentMachine(); }

bool APMAEU::isFAS() { return !isNOD() && DOZAppEnvironmentUtil::isFromAppStore(); }

bool APMAEU::isAEX() { return platform::BundleInfo::main().isAppExtension(); }

bool APMAEU::isASRS() {
  std::filesystem::path receipt =
      platform::BundleInfo::main().bundlePath() / "StoreKit" / "sandboxReceipt";
  return std::filesystem::is_regular_file(receipt);
}

APMEnvironmentInfo& APMEnvironmentInfo::sharedInstance() {
  static APMEnvironmentInfo* instance = new APMEnvironmentInfo;
  return *instance;
}

std::string APMEnvironmentInfo::deviceModel() {
  static std::once_flag once;
  static std::string* model = new std::string;
  std::call_once(once, [] {
    *model = APMAEU::deviceModel();
    if (model->empty()) {
      int saved = errno;
      APMLog(2, 14000, "Failed to get device model", std::string(std::strerror(saved)));
    }
  });
  return *model;
}

std::string APMEnvironmentInfo::deviceOSVersion() { return DOZAppEnvironmentUtil::systemVersion(); }

std::optional<std::string> APMEnvironmentInfo::userDefaultLanguage() {
  std::vector<std::string> languages = platform::preferredLanguages();
  if (languages.empty()) {
    APMLog(2, 14001, "Failed to get preferred language");
    return std::nullopt;
  }
  return absl::AsciiStrToLower(languages.front());
}

int32_t APMEnvironmentInfo::timeZoneOffsetMinutes() {
  return timeZoneOffsetMinutes("", platform::dispatch::runtimeClock()->now());
}

int32_t APMEnvironmentInfo::timeZoneOffsetMinutes(std::string_view zone, platform::WallTime at) {
  return platform::timeZoneOffsetMinutes(at, zone).value_or(0);
}
