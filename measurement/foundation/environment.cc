/*
 * Answers environment questions by passing them to the platform utilities and bundle information.
 * The device model is read once per process. The preferred language is worked out again only when
 * one of four locale variables changed, which one walk of the environment detects. The time zone
 * offset is computed on every call.
 */
#include "measurement/foundation/environment.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <string_view>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/synchronization/mutex.h"
#include "measurement/foundation/monitor.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/formatters.h"
#include "platform/utilities/app_environment.h"

std::string APMAEU::deviceModel() { return DOZAppEnvironmentUtil::deviceModel(); }

std::string APMAEU::systemVersion() { return DOZAppEnvironmentUtil::systemVersion(); }

// A build setting, never the processor's name: a store build on an x86_64 machine is a store build.
bool APMAEU::isNOD() { return DOZAppEnvironmentUtil::isDevelopmentMachine(); }

// A development-machine build never counts as a store build, whatever the store check says.
bool APMAEU::isFAS() { return !isNOD() && DOZAppEnvironmentUtil::isFromAppStore(); }

bool APMAEU::isAEX() { return platform::BundleInfo::main().isAppExtension(); }

bool APMAEU::isASRS() {
  std::filesystem::path receipt =
      platform::BundleInfo::main().bundlePath() / "StoreKit" / "sandboxReceipt";
  return std::filesystem::is_regular_file(receipt);
}

APMEnvironmentInfo& APMEnvironmentInfo::sharedInstance() {
  // A leaked singleton, so it stays valid during static destruction.
  static APMEnvironmentInfo* instance = new APMEnvironmentInfo;
  return *instance;
}

std::string APMEnvironmentInfo::deviceModel() {
  static std::once_flag once;
  static std::string* model = new std::string;
  std::call_once(once, [] {
    *model = APMAEU::deviceModel();
    if (model->empty()) {
      // errno is saved right away so the message reports the failure that emptied the model. An
      // empty model is cached too, so the read and the message happen once.
      int saved = errno;
      APMLog(2, 14000, "Failed to get device model", std::string(std::strerror(saved)));
    }
  });
  return *model;
}

std::string APMEnvironmentInfo::deviceOSVersion() { return DOZAppEnvironmentUtil::systemVersion(); }

namespace {

constexpr std::string_view kLocaleVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
constexpr size_t kLocaleVariableCount = std::size(kLocaleVariables);

// The locale variables' values (null: not set), found as getenv would find each (its first
// entry), in one walk of the environment rather than one a variable.
std::array<const char*, kLocaleVariableCount> localeVariables() {
  std::array<const char*, kLocaleVariableCount> values{};
  size_t left = kLocaleVariableCount;
  // The walk stops early once all four variables are found.
  for (char** entry = environ; entry != nullptr && *entry != nullptr && left > 0; ++entry) {
    const char* text = *entry;
    for (size_t i = 0; i < kLocaleVariableCount; ++i) {
      const std::string_view name = kLocaleVariables[i];
      // Comparing the first character rejects most entries cheaply. The check for '=' stops a
      // longer name from matching a shorter one. For example, "LANG=en_US" fails against LANGUAGE
      // at index 4 but matches LANG, giving "en_US". Because a found variable is skipped, its
      // first entry wins over later duplicates.
      if (values[i] != nullptr || text[0] != name[0] ||
          std::strncmp(text, name.data(), name.size()) != 0 || text[name.size()] != '=') {
        continue;
      }
      values[i] = text + name.size() + 1;
      --left;
      // An entry can match at most one name.
      break;
    }
  }
  return values;
}

}  // namespace

std::optional<std::string> APMEnvironmentInfo::userDefaultLanguage() {
  // The preferred languages come from the locale variables, which do not change while the app
  // runs: they are worked out (and a missing one reported) again only when a variable did.
  const std::array<const char*, kLocaleVariableCount> current = localeVariables();
  // Never destroyed, so calls during shutdown still find it.
  static absl::Mutex& mu = *new absl::Mutex;  // never destroyed: used until exit
  static auto* read = new std::optional<std::vector<std::optional<std::string>>>;
  static auto* answer = new std::optional<std::string>;
  // A variable matches only if it is set in both or unset in both, with the same value when set.
  // Before the first answer is stored, nothing matches.
  auto sameAsRead = [&] {
    if (!*read) return false;
    for (size_t i = 0; i < kLocaleVariableCount; ++i) {
      const std::optional<std::string>& was = (**read)[i];
      if (was.has_value() != (current[i] != nullptr)) return false;
      if (was && *was != current[i]) return false;
    }
    return true;
  };
  {
    absl::MutexLock lock(&mu);
    if (sameAsRead()) return *answer;
  }
  // The languages are worked out outside the lock, so two callers may both compute; the last one
  // to store wins.
  std::vector<std::optional<std::string>> variables;
  variables.reserve(kLocaleVariableCount);
  for (const char* value : current) {
    variables.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::string> languages = platform::preferredLanguages();
  std::optional<std::string> language;
  // A failure is cached like an answer, so 14001 is logged again only after a variable changes.
  if (languages.empty()) {
    APMLog(2, 14001, "Failed to get preferred language");
  } else {
    // Only ASCII letters are lowered.
    language = absl::AsciiStrToLower(languages.front());
  }
  absl::MutexLock lock(&mu);
  *read = std::move(variables);
  *answer = language;
  return language;
}

int32_t APMEnvironmentInfo::timeZoneOffsetMinutes() {
  // Uses an empty zone name and the runtime clock's current time.
  return timeZoneOffsetMinutes("", platform::dispatch::runtimeClock()->now());
}

int32_t APMEnvironmentInfo::timeZoneOffsetMinutes(std::string_view zone, platform::WallTime at) {
  // Any failure to compute the offset, such as an unknown zone, yields 0.
  return platform::timeZoneOffsetMinutes(at, zone).value_or(0);
}
