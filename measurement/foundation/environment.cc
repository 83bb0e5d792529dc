#include "measurement/foundation/environment.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "absl/strings/ascii.h"
#include "absl/strings/str_split.h"
#include "measurement/foundation/monitor.h"
#include "platform/dispatch/queue.h"
#include "platform/utilities/app_environment.h"

std::string APMAEU::deviceModel() { return DOZAppEnvironmentUtil::deviceModel(); }

std::string APMAEU::systemVersion() { return DOZAppEnvironmentUtil::systemVersion(); }

bool APMAEU::isNOD() {
  std::string model = deviceModel();
  return model == "x86_64" || model == "i386";
}

bool APMAEU::isFAS() { return !isNOD() && DOZAppEnvironmentUtil::isFromAppStore(); }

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
  std::vector<std::string> languages = preferredLanguages();
  if (languages.empty()) {
    APMLog(2, 14001, "Failed to get preferred language");
    return std::nullopt;
  }
  return absl::AsciiStrToLower(languages.front());
}

int32_t APMEnvironmentInfo::timeZoneOffsetMinutes() {
  return timeZoneOffsetMinutes(absl::LocalTimeZone(), platform::dispatch::runtimeClock()->now());
}

int32_t APMEnvironmentInfo::timeZoneOffsetMinutes(const absl::TimeZone& zone,
                                                  platform::WallTime at) {
  absl::TimeZone::CivilInfo info = zone.At(absl::FromChrono(at));
  return static_cast<int32_t>(info.offset / 60);
}

std::vector<std::string> APMEnvironmentInfo::preferredLanguages() {
  std::vector<std::string> out;
  auto add = [&out](std::string_view tag) {
    // "de_DE.UTF-8@euro" -> "de-DE"
    tag = tag.substr(0, tag.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") return;
    std::string language(tag);
    for (char& c : language) {
      if (c == '_') c = '-';
    }
    for (const std::string& known : out) {
      if (known == language) return;
    }
    out.push_back(std::move(language));
  };
  if (const char* list = std::getenv("LANGUAGE")) {
    for (absl::string_view part : absl::StrSplit(list, ':', absl::SkipEmpty())) {
      add(std::string_view(part.data(), part.size()));
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      add(value);
      break;
    }
  }
  return out;
}
