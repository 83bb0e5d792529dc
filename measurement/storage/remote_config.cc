/*
 * Holds one app's server measurement configuration: it stores the message in the database, keeps
 * it in memory and parses it into caches of setting texts, per-event entries, consent maps, data
 * controls and an event-editing program. Parsing runs in steps (settings, then the program when
 * the message has one, then the rest), and exchangeParsed can swap a configuration parsed on a
 * second instance into force. Number readers parse a cached text once, check its bounds and write
 * the chosen number back, and settingAnswer can keep answers per setting against a change counter.
 * mu_ guards the message, parse flags, program, data controls, consent sets and snapshot state,
 * while settingsMu_ is taken around the settings cache and the kept answers. Experiment flags come
 * from a client registered with the experiment manager at start.
 */
#include "measurement/storage/remote_config.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "measurement/foundation/data_categories.h"
#include "measurement/foundation/kept_answers.h"
#include "measurement/foundation/library_version.h"
#include "measurement/foundation/measurement_state.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/names.h"
#include "measurement/foundation/scheduler.h"
#include "measurement/foundation/service_endpoints.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle_info.h"

namespace {

using platform::Value;

// These three flags are copied into cachedExperimentFlags_ at start and after each activated
// snapshot, and experimentFlagOr prefers them over the matching setting.
constexpr std::string_view kExperimentFlagCustomerType = "customer_type_enabled";
constexpr std::string_view kExperimentFlagPSMSessionStart = "psm_session_start_enabled";
constexpr std::string_view kExperimentFlagPSMGroupID = "psm_group_id_enabled";

// Codes 1 to 4 name the four consent types. Any other code gives an empty name, so all unknown
// types share one empty key in the consent maps and the last such entry wins.
std::string consentTypeName(int32_t code) {
  switch (code) {
    case 1:
      return "ad_storage";
    case 2:
      return "analytics_storage";
    case 3:
      return "ad_user_data";
    case 4:
      return "ad_personalization";
    default:
      return "";
  }
}

// Code 1 is granted and code 2 is denied. Any other code is stored as an empty mode.
std::string consentModeName(int32_t code) {
  switch (code) {
    case 1:
      return "granted";
    case 2:
      return "denied";
    default:
      return "";
  }
}

// -1, 0 or 1 as `a` is below, equal to or above `b`; both are numbers.
int compareNumbers(const Value& a, const Value& b) {
  // Two integers compare exactly as int64, so 2^53 + 1 ranks above 2^53 here even though both
  // become the same double. Any other mix goes through double.
  if (a.isInt() && b.isInt()) {
    int64_t x = *a.asInt();
    int64_t y = *b.asInt();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // A value that does not convert to a double compares as 0.
  double x = a.toDouble().value_or(0);
  double y = b.toDouble().value_or(0);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Plain decimal text: an optional sign, digits, an optional fraction. No grouping, no exponent, no
// locale: a server value reads the same on every device.
bool isPlainDecimal(std::string_view text) {
  // Worked cases: "-12.5" takes the sign, digits 1 and 2, the dot, then digit 5, which gives three
  // digits with nothing left over, so it is accepted. "5." and ".5" pass. "." and "+" have no
  // digit and fail. "1e5" stops at 'e' with text left over and fails.
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && absl::ascii_isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && absl::ascii_isdigit(static_cast<unsigned char>(text[i]))) {
      ++i, ++digits;
    }
  }
  // At least one digit is needed somewhere, and every character must have been consumed.
  return digits > 0 && i == text.size();
}

// A stable 64-bit FNV-1a hash of the text's bytes.
uint64_t stableStringHash(std::string_view text) {
  // Each byte is XORed in before the multiply, and unsigned overflow wraps modulo 2^64. The same
  // text therefore gives the same hash on every device and run, which std::hash does not promise.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// A subdomain made of DNS labels only, so that it can never move the upload to another host.
bool isValidSubdomain(std::string_view text) {
  // The whole text may hold 1 to 200 characters. Each dot-separated label needs 1 to 63 letters,
  // digits or hyphens and may not start or end with a hyphen. "eu.x-1" passes, while "a..b", "-a",
  // "a-.b" and ".a" fail.
  if (text.empty() || text.size() > 200) return false;
  size_t labelLength = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      // When i is 0, labelLength is also 0 and the check stops first, so text[i - 1] is only read
      // for i of at least 1.
      if (labelLength == 0 || text[i - 1] == '-') return false;
      labelLength = 0;
      continue;
    }
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (c == '-' && labelLength == 0) return false;
    if (++labelLength > 63) return false;
  }
  // A trailing dot leaves labelLength at 0 and fails. The last label's closing hyphen is caught
  // here because no dot follows it.
  return labelLength > 0 && text.back() != '-';
}

// An https URL that parses, or nullopt.
std::optional<platform::URL> httpsURL(std::string_view text) {
  // Empty text is refused before any parse.
  if (text.empty()) return std::nullopt;
  absl::StatusOr<platform::URL> url = platform::URL::parse(text);
  // The scheme is compared in lower case, so "HTTPS" passes. A parsed URL whose host is empty is
  // refused.
  if (!url.ok() || absl::AsciiStrToLower(url->scheme()) != "https" || url->host().empty()) {
    return std::nullopt;
  }
  return *std::move(url);
}

}  // namespace

// --- Creation ---

std::shared_ptr<APMRemoteConfig> APMRemoteConfig::defaultInstance() {
  // Created once on first use with an empty app ID and no database, which makes it the default
  // instance, and the heap shared_ptr is never destroyed. The function-local static makes that
  // first initialization thread-safe.
  static auto* instance = new std::shared_ptr<APMRemoteConfig>(
      initWithAppID("", nullptr, std::nullopt, nullptr, nullptr));
  return *instance;
}

// Parses the message straight into the caches, with no database, no experiment client and no
// storing. The parse itself ignores a message for another app ID.
std::shared_ptr<APMRemoteConfig> APMRemoteConfig::readerOf(std::string_view appID,
                                                           const APMPBMeasurementConfig& config) {
  std::shared_ptr<APMRemoteConfig> reader(
      new APMRemoteConfig(appID, nullptr, nullptr, nullptr, Environment{}));
  reader->parseRemoteConfigFromMeasurementConfig(config);
  return reader;
}

// All caches start empty, so every reader answers its default until something is cached.
std::shared_ptr<APMRemoteConfig> APMRemoteConfig::readerOf(std::string_view appID) {
  return std::shared_ptr<APMRemoteConfig>(
      new APMRemoteConfig(appID, nullptr, nullptr, nullptr, Environment{}));
}

// Caches only the named settings, as texts, for readers that need a few settings out of a large
// configuration. Every other part of the message is skipped.
std::shared_ptr<APMRemoteConfig> APMRemoteConfig::readerOfSettings(
    std::string_view appID, const APMPBMeasurementConfig& config,
    std::span<const std::string_view> names) {
  std::shared_ptr<APMRemoteConfig> reader(
      new APMRemoteConfig(appID, nullptr, nullptr, nullptr, Environment{}));
  // A message for another app gives back the empty reader.
  if (APMPBMessageGetString(config, APMPBMeasurementConfig::kAppId).value_or("") != appID) {
    return reader;
  }
  // cacheValueLocked expects settingsMu_ to be held, and the lock is kept for the whole loop.
  absl::MutexLock lock(&reader->settingsMu_);
  for (const APMPBSetting& setting :
       APMPBMessageGetItems<APMPBSetting>(config, APMPBMeasurementConfig::kSettings)) {
    std::optional<std::string> name = APMPBMessageGetString(setting, APMPBSetting::kName);
    // Each setting is compared against the list one name at a time, so the cost grows with
    // settings times names. A name listed twice in the message is cached with its last value.
    if (!name || std::find(names.begin(), names.end(), *name) == names.end()) continue;
    std::optional<std::string> value = APMPBMessageGetString(setting, APMPBSetting::kValue);
    if (value) reader->cacheValueLocked(Value(*value), *name);
  }
  return reader;
}

// Checks neither the app ID nor the database. When a message is given, start stores and parses it
// through updateMeasurementConfig, which needs the database. Without one, start's declared default
// for readStored applies.
std::shared_ptr<APMRemoteConfig> APMRemoteConfig::initWithAppID(
    std::string_view appID, const std::shared_ptr<APMDatabase>& database,
    std::optional<APMPBMeasurementConfig> measurementConfig,
    std::shared_ptr<APMPersistedConfig> persistedConfig,
    std::shared_ptr<APMEManager> experimentManager, Environment environment) {
  std::shared_ptr<APMRemoteConfig> config(
      new APMRemoteConfig(appID, database, std::move(persistedConfig), std::move(experimentManager),
                          std::move(environment)));
  config->start(std::move(measurementConfig));
  return config;
}

// Same as initLeavingStoredConfig except that start loads and parses the configuration already
// stored in the database.
std::shared_ptr<APMRemoteConfig> APMRemoteConfig::initWithAppIDPersistedConfig(
    std::string_view appID, const std::shared_ptr<APMDatabase>& database,
    std::shared_ptr<APMPersistedConfig> persistedConfig,
    std::shared_ptr<APMEManager> experimentManager, Environment environment) {
  return initOnDatabase(appID, database, std::move(persistedConfig), std::move(experimentManager),
                        std::move(environment), /*readStored=*/true);
}

// The caches stay empty until a configuration is put in force, even when the database holds one.
std::shared_ptr<APMRemoteConfig> APMRemoteConfig::initLeavingStoredConfig(
    std::string_view appID, const std::shared_ptr<APMDatabase>& database,
    std::shared_ptr<APMPersistedConfig> persistedConfig,
    std::shared_ptr<APMEManager> experimentManager, Environment environment) {
  return initOnDatabase(appID, database, std::move(persistedConfig), std::move(experimentManager),
                        std::move(environment), /*readStored=*/false);
}

// Refuses an empty app ID or a missing database with nullptr. No message is passed, so start only
// reads a stored one when readStored is set.
std::shared_ptr<APMRemoteConfig> APMRemoteConfig::initOnDatabase(
    std::string_view appID, const std::shared_ptr<APMDatabase>& database,
    std::shared_ptr<APMPersistedConfig> persistedConfig,
    std::shared_ptr<APMEManager> experimentManager, Environment environment, bool readStored) {
  if (appID.empty()) {
    APMLog(1, 29000, "Cannot init remote configuration without valid Duruzi App ID");
    return nullptr;
  }
  if (!database) {
    APMLog(1, 29001, "Cannot init remote configuration without valid database");
    return nullptr;
  }
  std::shared_ptr<APMRemoteConfig> config(
      new APMRemoteConfig(appID, database, std::move(persistedConfig), std::move(experimentManager),
                          std::move(environment)));
  config->start(std::nullopt, readStored);
  return config;
}

// Only an instance with both an empty app ID and no database is the default one. A readerOf
// instance with an app ID is not. The database is held weakly, and each use locks it and fails
// once it is gone.
APMRemoteConfig::APMRemoteConfig(std::string_view appID,
                                 const std::shared_ptr<APMDatabase>& database,
                                 std::shared_ptr<APMPersistedConfig> persistedConfig,
                                 std::shared_ptr<APMEManager> experimentManager,
                                 Environment environment)
    : isDefaultInstance_(!database && appID.empty()),
      appID_(appID),
      database_(database),
      persistedConfig_(std::move(persistedConfig)),
      experimentManager_(std::move(experimentManager)),
      environment_(std::move(environment)) {}

// The experiment client is registered first and its stale snapshot activated, so flags exist even
// on the default instance (which has no manager). After that, a given message is stored and
// parsed, or else the stored one is read when readStored allows.
void APMRemoteConfig::start(std::optional<APMPBMeasurementConfig> measurementConfig,
                            bool readStored) {
  if (experimentManager_) {
    std::shared_ptr<APMESDKProperty> property = APMESDKProperty::initWithName(kSDKName);
    property->setVersion(APMRudAvidereruziLibraryVersion());
    experimentClient_ = experimentManager_->registerSDKProperty(property, {});
    // weak_from_this works here only because every creator wraps the object in a shared_ptr before
    // calling start.
    if (experimentClient_) experimentClient_->setDelegate(weak_from_this());
  }
  if (experimentClient_) {
    platform::Error error;
    // A failure that carries no error domain is not logged.
    if (!experimentClient_->activateLatestSnapshot(&error) && !error.domain().empty()) {
      APMLog(2, 29023, "Cannot activate stale snapshot. Error", error);
    }
    updateCachedExperimentFlags();
  }
  if (isDefaultInstance_) return;
  if (measurementConfig.has_value()) {
    updateMeasurementConfig(measurementConfig);
    return;
  }
  if (!readStored) return;
  // The stored message goes into remoteConfigProto_ before the parse, so version() and the other
  // message readers see it. It is not written back to the database.
  if (std::optional<APMPBMeasurementConfig> stored = measurementConfigFromDatabase()) {
    {
      absl::MutexLock lock(&mu_);
      remoteConfigProto_ = stored;
    }
    parseRemoteConfigFromMeasurementConfig(*stored);
  }
}

// --- Configuration ---

bool APMRemoteConfig::updateMeasurementConfig(const std::optional<APMPBMeasurementConfig>& config) {
  // Checks run in this order: background thread, default instance, empty message, app ID. The
  // database write comes before the in-memory update, so memory only takes a message the database
  // accepted.
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig:");
  if (isDefaultInstance_) {
    APMLog(2, 29002, "Cannot update the default measurement configuration");
    return false;
  }
  if (!config.has_value()) {
    APMLog(5, 29003, "Cannot set empty measurement config to database");
    return false;
  }
  if (APMPBMessageGetString(*config, APMPBMeasurementConfig::kAppId).value_or("") != appID_) {
    APMLog(2, 29004, "Cannot set measurement config when Duruzi App ID does not match");
    return false;
  }
  std::shared_ptr<APMDatabase> database = database_.lock();
  platform::Error error;
  // A database that is already released counts as a failed write and is logged with an empty
  // error.
  if (!database || !database->updateRemoteConfig(*config, &error)) {
    APMLog(1, 29005, "Cannot store config into the database", error);
    return false;
  }
  {
    absl::MutexLock lock(&mu_);
    remoteConfigProto_ = config;
  }
  // The parse runs after mu_ is released because it takes mu_ and settingsMu_ itself.
  parseRemoteConfigFromMeasurementConfig(*config);
  return true;
}

// The caller has already parsed the message into `parsed`, away from this instance's readers.
// After the store, exchangeParsed swaps that state in. `parsed` must be another live instance,
// since both mutexes are locked together.
bool APMRemoteConfig::updateMeasurementConfig(APMPBMeasurementConfig config,
                                              const std::shared_ptr<APMRemoteConfig>& parsed) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig:");
  if (isDefaultInstance_) {
    APMLog(2, 29002, "Cannot update the default measurement configuration");
    return false;
  }
  if (APMPBMessageGetString(config, APMPBMeasurementConfig::kAppId).value_or("") != appID_) {
    APMLog(2, 29004, "Cannot set measurement config when Duruzi App ID does not match");
    return false;
  }
  std::shared_ptr<APMDatabase> database = database_.lock();
  platform::Error error;
  if (!database || !database->updateRemoteConfig(config, &error)) {
    APMLog(1, 29005, "Cannot store config into the database", error);
    return false;
  }
  {
    // The message is set on `parsed` first, so the swap moves it in here and moves this instance's
    // old message to `parsed`.
    absl::MutexLock lock(&parsed->mu_);
    parsed->remoteConfigProto_ = std::move(config);
  }
  exchangeParsed(parsed);
  return true;
}

// Like the overload above, but for a message that is already stored, so nothing is written to the
// database.
void APMRemoteConfig::putStoredInForce(APMPBMeasurementConfig stored,
                                       const std::shared_ptr<APMRemoteConfig>& parsed) {
  if (isDefaultInstance_) return;
  {
    absl::MutexLock lock(&parsed->mu_);
    parsed->remoteConfigProto_ = std::move(stored);
  }
  exchangeParsed(parsed);
}

// Steps: swap the messages, then, for a parse that reached the settings, swap the settings and
// event caches. Consent and data controls are swapped only when the parse got past the program,
// and the program only when the parse reached it. Locks are always taken in the order this then
// `parsed`.
void APMRemoteConfig::exchangeParsed(const std::shared_ptr<APMRemoteConfig>& parsed) {
  APMRemoteConfig& other = *parsed;
  {
    absl::MutexLock mine(&mu_);
    absl::MutexLock theirs(&other.mu_);
    // The messages swap even for a parse that stopped early, so `parsed` always ends up holding
    // this instance's previous message.
    std::swap(remoteConfigProto_, other.remoteConfigProto_);
    // A parse that stopped early (no settings, another app's) changed nothing: neither does
    // putting it in force.
    if (!other.parsedWhole_) return;
  }
  {
    absl::MutexLock mine(&settingsMu_);
    absl::MutexLock theirs(&other.settingsMu_);
    // Both caches are swapped under both settingsMu_ locks, and each side records the change.
    cachedValueByRemoteConfigKeys_.swapContents(other.cachedValueByRemoteConfigKeys_);
    settingsChangedLocked();
    other.settingsChangedLocked();
  }
  cachedEventConfigByEventName_.swapContents(other.cachedEventConfigByEventName_);
  bool pastProgram = false;
  {
    absl::MutexLock lock(&other.mu_);
    // parsedPastProgram_ is set only by parseRestPart. A parse that stopped at a failed program
    // load therefore leaves this side's consent maps, data controls and region untouched.
    pastProgram = other.parsedPastProgram_;
  }
  if (pastProgram) {
    cachedConsentDefaults_.swapContents(other.cachedConsentDefaults_);
    cachedConsentDelegations_.swapContents(other.cachedConsentDelegations_);
    cachedRegionalDefaults_.swapContents(other.cachedRegionalDefaults_);
  }
  // Taken before the locks for the program-settings bookkeeping below.
  std::shared_ptr<APMRemoteConfig> self = shared_from_this();
  absl::MutexLock mine(&mu_);
  absl::MutexLock theirs(&other.mu_);
  if (pastProgram) {
    std::swap(cachedDataControls_, other.cachedDataControls_);
    std::swap(cachedCorePlatformServices_, other.cachedCorePlatformServices_);
    // The region moves only when the parsed message had a consent message. Otherwise this instance
    // keeps its current value.
    if (other.parsedRegion_) std::swap(isDMARegion_, other.isDMARegion_);
  }
  // parsedProgram_ is set for a failed load as well, where the parsed side's program was cleared.
  // The swap then leaves this instance with no program.
  if (other.parsedProgram_) {
    // Each program goes with the configuration whose settings it reads (null: the one holding
    // it), so that exchanging twice gives back what was.
    std::swap(eventEditing_, other.eventEditing_);
    // Trace: this A and `parsed` B both hold null, so their programs read A and B. After the swap
    // A's programSettings_ is B and B's is A. A second exchange computes B and A, and both turn
    // back to null.
    std::shared_ptr<APMRemoteConfig> readsMine = programSettings_ ? programSettings_ : self;
    std::shared_ptr<APMRemoteConfig> readsTheirs =
        other.programSettings_ ? other.programSettings_ : parsed;
    programSettings_ = readsTheirs == self ? nullptr : readsTheirs;
    other.programSettings_ = readsMine == parsed ? nullptr : readsMine;
  }
  // The parsed configuration's settings are this one's now (and back again after a second
  // exchange): its program reads them here.
  if (other.adoptedBy_.lock()) {
    other.adoptedBy_.reset();
  } else {
    other.adoptedBy_ = self;
  }
}

// Empties the parsed caches and the message, and hands the current and the failed program to the
// caller, who decides where ending them costs time. isDMARegion_, the parse flags and the
// experiment flags stay as they are.
std::vector<std::shared_ptr<APMPEventEditing>> APMRemoteConfig::dropParsed() {
  {
    absl::MutexLock lock(&settingsMu_);
    cachedValueByRemoteConfigKeys_.removeAllObjects();
    settingsChangedLocked();
  }
  cachedEventConfigByEventName_.removeAllObjects();
  cachedConsentDefaults_.removeAllObjects();
  cachedConsentDelegations_.removeAllObjects();
  cachedRegionalDefaults_.removeAllObjects();
  std::vector<std::shared_ptr<APMPEventEditing>> programs;
  // Declared before the lock, so its reference is released only after mu_ is unlocked.
  std::shared_ptr<APMRemoteConfig> programSettings;
  absl::MutexLock lock(&mu_);
  remoteConfigProto_.reset();
  cachedDataControls_.clear();
  cachedCorePlatformServices_.clear();
  for (std::shared_ptr<APMPEventEditing>* held : {&eventEditing_, &failedProgram_}) {
    if (*held != nullptr) programs.push_back(std::exchange(*held, nullptr));
  }
  programSettings = std::exchange(programSettings_, nullptr);
  return programs;
}

// A program module's loader asks this for the instance that holds its settings: the adopting
// configuration while it is alive, otherwise this one.
std::shared_ptr<APMRemoteConfig> APMRemoteConfig::settingsAnswerer() {
  absl::MutexLock lock(&mu_);
  if (std::shared_ptr<APMRemoteConfig> adopter = adoptedBy_.lock()) return adopter;
  return shared_from_this();
}

// Sets the message directly, nullopt included, with no database write and no thread check. Without
// a message it parses a stub that holds only this app ID, so the app-ID check matches.
void APMRemoteConfig::restoreMeasurementConfig(
    const std::optional<APMPBMeasurementConfig>& config) {
  if (isDefaultInstance_) return;
  {
    absl::MutexLock lock(&mu_);
    remoteConfigProto_ = config;
  }
  APMPBMeasurementConfig restored;
  if (config) {
    restored = *config;
  } else {
    APMPBMessageSetString(restored, APMPBMeasurementConfig::kAppId, appID_);
  }
  parseRemoteConfigFromMeasurementConfig(restored);
}

// Returns nullopt for the default instance, for a released database or when no row exists. The log
// tells a failed query (error domain set) apart from a missing configuration.
std::optional<APMPBMeasurementConfig> APMRemoteConfig::measurementConfigFromDatabase() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("measurementConfigFromDatabase");
  if (isDefaultInstance_) {
    APMLog(2, 29015,
           "Cannot retrieve a measurement configuration from the database for the default "
           "instance");
    return std::nullopt;
  }
  platform::Error error;
  std::optional<APMPBMeasurementConfig> stored;
  if (std::shared_ptr<APMDatabase> database = database_.lock()) {
    stored = database->queryMeasurementConfigWithError(&error);
  }
  if (!stored.has_value()) {
    if (!error.domain().empty()) {
      APMLog(2, 29016, "Cannot retrieve configuration data from database. Error", error);
    } else {
      APMLog(7, 29017,
             "Configuration was not found in database. The configuration will be fetched from "
             "the network when necessary");
    }
  }
  return stored;
}

void APMRemoteConfig::parseRemoteConfigFromMeasurementConfig(const APMPBMeasurementConfig& config) {
  // Trace: a message with a program goes kSettings, kProgram, kRest, then nullopt. A message
  // without one runs the rest inside kSettings. A refused settings step or a failed program load
  // ends the loop at once.
  std::optional<ParsePart> part = ParsePart::kSettings;
  while (part) part = parsePart(config, *part);
  // A whole parse ends a program that failed to load at once, after the lock.
  std::shared_ptr<APMPEventEditing> failed;
  absl::MutexLock lock(&mu_);
  failed = std::exchange(failedProgram_, nullptr);
}

std::optional<APMRemoteConfig::ParsePart> APMRemoteConfig::parsePart(
    const APMPBMeasurementConfig& config, ParsePart part) {
  switch (part) {
    case ParsePart::kSettings:
      if (!parseSettingsPart(config)) return std::nullopt;
      // Only a program's load takes a part of its own.
      if (APMPBMessageGetFieldSize(config, APMPBMeasurementConfig::kDynamicEventEditing).count >
          0) {
        // A program count above zero sends parsing to the program step, which then leads on to the
        // rest.
        return ParsePart::kProgram;
      }
      parseRestPart(config);
      return std::nullopt;
    case ParsePart::kProgram:
      // A failed load skips the rest, so consent and data controls keep their earlier values.
      if (!parseProgramPart(config)) return std::nullopt;
      return ParsePart::kRest;
    case ParsePart::kRest:
      parseRestPart(config);
      return std::nullopt;
  }
  return std::nullopt;
}

bool APMRemoteConfig::parseSettingsPart(const APMPBMeasurementConfig& config) {
  // 1. A message without readable settings is no configuration.
  // (Read in place below: a configuration may hold tens of thousands of settings.)
  if (!measurement_messages::IsRecordOf(APMPBMeasurementConfig::classSchema(),
                                        config.messageInfo())) {
    APMLog(2, 29012, "Cannot parse empty measurement config. Using default values");
    // Returning false sets no parse flag and clears no cache.
    return false;
  }
  // 2. Another app's configuration changes nothing.
  if (APMPBMessageGetString(config, APMPBMeasurementConfig::kAppId).value_or("") != appID_) {
    // A message for another app is dropped silently, and the caches keep the previous
    // configuration.
    return false;
  }
  {
    absl::MutexLock lock(&mu_);
    // These flags record how far this parse got, for exchangeParsed: whole means the settings were
    // parsed, program means the program step ran, past program means the rest was parsed, and
    // region means the rest found a consent message.
    parsedWhole_ = true;
    parsedProgram_ = false;
    parsedPastProgram_ = false;
    parsedRegion_ = false;
  }

  // 3. The settings, as the server's texts. Readers wait for the whole refill, so none can write
  // a default or an old value over a new text.
  {
    absl::MutexLock lock(&settingsMu_);
    // The cache is cleared and refilled under one hold of settingsMu_, and the change is recorded
    // both before and after the refill.
    cachedValueByRemoteConfigKeys_.removeAllObjects();
    settingsChangedLocked();
    // A setting without a name or a value is not cached, and logged once for the whole parse:
    // a configuration may hold tens of thousands of them.
    bool empty = false;
    for (const APMPBSetting& setting :
         APMPBMessageGetItems<APMPBSetting>(config, APMPBMeasurementConfig::kSettings)) {
      std::optional<std::string> value = APMPBMessageGetString(setting, APMPBSetting::kValue);
      std::optional<std::string> name = APMPBMessageGetString(setting, APMPBSetting::kName);
      // A name given twice keeps its last value, because setObject overwrites.
      if (!value || !name || name->empty()) {
        empty = true;
        continue;
      }
      // Stored as text. numberFromCacheWithKey parses it on first read and writes the number back.
      cachedValueByRemoteConfigKeys_.setObject(Value(*std::move(value)), *std::move(name));
    }
    settingsChangedLocked();
    if (empty) APMLog(5, 29019, "Cannot cache empty configuration value");
  }

  // 4. Per-event settings, under the internal name of a public event.
  cachedEventConfigByEventName_.removeAllObjects();
  bool unnamed = false;
  const APMNameMap& internalNames = APMPublicToInternalEventNameMap();
  for (const APMPBEventConfig& eventConfig :
       APMPBMessageGetItems<APMPBEventConfig>(config, APMPBMeasurementConfig::kEventConfig)) {
    std::string name = APMPBMessageGetString(eventConfig, APMPBEventConfig::kName).value_or("");
    if (name.empty()) {
      // Logged once for the whole parse, as empty settings are.
      unnamed = true;
      continue;
    }
    // What the getters read of it, not a copy of the message: a configuration may hold tens of
    // thousands, and a message copied is a record and an arena of its own.
    CachedEventConfig entry;
    // Each field is copied only when present. An absent field stays nullopt, so readers can tell
    // "not set" from false or 0.
    if (APMPBMessageHasField(eventConfig, APMPBEventConfig::kBlocklisted)) {
      entry.blocklisted = APMPBMessageGetBool(eventConfig, APMPBEventConfig::kBlocklisted);
    }
    if (APMPBMessageHasField(eventConfig, APMPBEventConfig::kCustomConversion)) {
      entry.customConversion =
          APMPBMessageGetBool(eventConfig, APMPBEventConfig::kCustomConversion);
    }
    if (APMPBMessageHasField(eventConfig, APMPBEventConfig::kSamplingRate)) {
      entry.samplingRate = APMPBMessageGetInt32(eventConfig, APMPBEventConfig::kSamplingRate);
    }
    // A public name is stored under its internal name, and a name missing from the map is kept as
    // it is. A lookup by the public name of a mapped event therefore finds nothing, and a second
    // entry under the same key replaces the first.
    auto internal = internalNames.find(name);
    cachedEventConfigByEventName_.setObject(
        entry, internal != internalNames.end() ? internal->second : std::move(name));
  }
  if (unnamed) {
    APMLog(5, 29013, "Cannot cache event configuration with an empty configuration name");
  }

  // 5.
  if (APMPBMessageHasField(config, APMPBMeasurementConfig::kVersion)) {
    // Logged only when the message carries a version.
    APMLog(7, 29014, "Successfully parsed a configuration. Version",
           APMPBMessageGetInt64(config, APMPBMeasurementConfig::kVersion));
  }

  return true;
}

bool APMRemoteConfig::parseProgramPart(const APMPBMeasurementConfig& config) {
  // 6. The first event-editing program, read in place (a program may be megabytes). A failed
  // load keeps everything below as it was.
  const APMPBMessageItems<APMPBProgram> programs =
      APMPBMessageGetItems<APMPBProgram>(config, APMPBMeasurementConfig::kDynamicEventEditing);
  // With no readable program nothing changes and parsedProgram_ stays false, so an exchange keeps
  // this side's program.
  if (!programs.empty()) {
    // Modules are registered before the load. Only the first program is loaded, while the count of
    // all programs goes into the log.
    std::shared_ptr<APMPEventEditing> editing = APMPEventEditing::init();
    registerModules(*editing);
    platform::Error error;
    // The runtime replaced is released after the lock: ending one frees every object it holds
    // (tens of milliseconds for a heap at its memory budget), and the readers of this
    // configuration would wait for it.
    std::shared_ptr<APMPEventEditing> replaced;
    std::shared_ptr<APMRemoteConfig> replacedSettings;
    // After a failed load no program runs. The current program and its settings link are dropped,
    // and the failed runtime waits in failedProgram_ until the end of the parse.
    if (!editing->loadProgram(programs[0], &error)) {
      APMLog(1, 29026, "Failed to initiate event editing instance", error);
      std::shared_ptr<APMPEventEditing> failedBefore;
      {
        absl::MutexLock lock(&mu_);
        replaced = std::exchange(eventEditing_, nullptr);
        replacedSettings = std::exchange(programSettings_, nullptr);
        // failedBefore, replaced and replacedSettings are released on return, after the lock block
        // has ended.
        failedBefore = std::exchange(failedProgram_, std::move(editing));
        parsedProgram_ = true;
      }
      return false;
    }
    APMLog(7, 29027, "Loading Event Modification and Creation programs",
           static_cast<int64_t>(programs.size()));
    {
      absl::MutexLock lock(&mu_);
      // programSettings_ is cleared because the new program reads the settings of the instance
      // that loaded it.
      replaced = std::exchange(eventEditing_, std::move(editing));
      replacedSettings = std::exchange(programSettings_, nullptr);
      parsedProgram_ = true;
    }
  }
  return true;
}

void APMRemoteConfig::parseRestPart(const APMPBMeasurementConfig& config) {
  // 7. Data controls.
  std::vector<std::string> dataControls;
  // Only named controls are kept. They keep their message order, and duplicates stay.
  for (const APMPBDataControl& control :
       APMPBMessageGetItems<APMPBDataControl>(config, APMPBMeasurementConfig::kDataControls)) {
    if (auto name = APMPBMessageGetString(control, APMPBDataControl::kName)) {
      dataControls.push_back(*std::move(name));
    }
  }

  // 8. Consent.
  cachedConsentDefaults_.removeAllObjects();
  cachedConsentDelegations_.removeAllObjects();
  cachedRegionalDefaults_.removeAllObjects();
  std::set<std::string> corePlatformServices;
  std::optional<bool> isDMARegion;
  // Read in place, the consent message and each entry of its lists: a list may hold tens of
  // thousands of entries, and an entry copied is a record and an arena of its own.
  if (APMPBMessageHasField(config, APMPBMeasurementConfig::kConsentConfig)) {
    if (std::optional<const APMPBConsentConfig> consent =
            APMPBMessageBorrowMessage<APMPBConsentConfig>(config,
                                                          APMPBMeasurementConfig::kConsentConfig)) {
      // A value is set whenever the consent message could be read, and that is what makes
      // parsedRegion_ true.
      isDMARegion = APMPBMessageGetBool(*consent, APMPBConsentConfig::kIsDmaRegion);
      // Maps type name to mode name. The last entry for a type wins, and unknown codes land under
      // the empty key or with an empty mode.
      auto fillDefaults = [&](int32_t field, DOZMutableDictionary<std::string, std::string>& into) {
        for (const APMPBConsentDefaultEntry& entry :
             APMPBMessageGetItems<APMPBConsentDefaultEntry>(*consent, field)) {
          into.setObject(
              consentModeName(APMPBMessageGetInt32(entry, APMPBConsentDefaultEntry::kConsentValue)),
              consentTypeName(APMPBMessageGetInt32(entry, APMPBConsentDefaultEntry::kConsentType)));
        }
      };
      fillDefaults(APMPBConsentConfig::kDefaults, cachedConsentDefaults_);
      fillDefaults(APMPBConsentConfig::kEnforcedDefaults, cachedRegionalDefaults_);
      for (const APMPBConsentDelegationEntry& entry :
           APMPBMessageGetItems<APMPBConsentDelegationEntry>(*consent,
                                                             APMPBConsentConfig::kDelegations)) {
        // Maps source type name to delegated type name, with the last entry winning.
        cachedConsentDelegations_.setObject(
            consentTypeName(
                APMPBMessageGetInt32(entry, APMPBConsentDelegationEntry::kSourceConsentType)),
            consentTypeName(
                APMPBMessageGetInt32(entry, APMPBConsentDelegationEntry::kConsentType)));
      }
      // A set, so duplicate service names collapse and the order is sorted.
      for (const APMPBCorePlatformServiceEntry& entry :
           APMPBMessageGetItems<APMPBCorePlatformServiceEntry>(
               *consent, APMPBConsentConfig::kCorePlatformServices)) {
        if (auto name = APMPBMessageGetString(entry, APMPBCorePlatformServiceEntry::kName)) {
          corePlatformServices.insert(*std::move(name));
        }
      }
    }
  }
  {
    // Published together under one lock, so a reader never sees new data controls with old
    // services.
    absl::MutexLock lock(&mu_);
    cachedDataControls_ = std::move(dataControls);
    cachedCorePlatformServices_ = std::move(corePlatformServices);
    parsedPastProgram_ = true;
    if (isDMARegion.has_value()) isDMARegion_ = *isDMARegion;
    parsedRegion_ = isDMARegion.has_value();
  }

  // 9. Membership settings, as numbers that replace the settings' texts.
  if (APMPBMessageHasField(config, APMPBMeasurementConfig::kPsmSetting)) {
    if (std::optional<APMPBPsmSetting> psm =
            APMPBMessageGetMessage<APMPBPsmSetting>(config, APMPBMeasurementConfig::kPsmSetting)) {
      const std::pair<int32_t, std::string_view> fields[] = {
          {APMPBPsmSetting::kHashPrefixBitLengthEmail, "measurement.psm_prefix_email"},
          {APMPBPsmSetting::kHashPrefixBitLengthPhone, "measurement.psm_prefix_phone"},
          {APMPBPsmSetting::kMaxSignInDelayInDays, "measurement.psm_signin_delay"},
      };
      absl::MutexLock lock(&settingsMu_);
      settingsChangedLocked();
      for (const auto& [field, key] : fields) {
        if (APMPBMessageHasField(*psm, field)) {
          cachedValueByRemoteConfigKeys_.setObject(
              Value(static_cast<int64_t>(APMPBMessageGetInt32(*psm, field))), std::string(key));
        }
      }
    }
  }
}

void APMRemoteConfig::registerModules(APMPEventEditing& editing) {
  // Held weakly so a program does not keep this configuration alive. Once the configuration is
  // gone, every read answers nullopt.
  std::weak_ptr<APMRemoteConfig> weakSelf = weak_from_this();
  editing.setModuleCreator(
      [weakSelf] {
        return std::make_shared<APMPKeyValueStore>(
            "internal.remoteConfig",
            [weakSelf](std::string_view key) -> std::optional<std::string> {
              // The loader is the instance that parsed the program, and settingsAnswerer may
              // redirect the read to the instance that adopted its settings.
              std::shared_ptr<APMRemoteConfig> loader = weakSelf.lock();
              if (!loader) return std::nullopt;
              std::shared_ptr<APMRemoteConfig> self = loader->settingsAnswerer();
              std::optional<Value> value =
                  self->cachedValueByRemoteConfigKeys_.objectForKey(std::string(key));
              if (!value.has_value()) return std::nullopt;
              // Text comes back as it is, an integer as decimal text (300 gives "300"), and a
              // double as the runtime prints it. Any other kind of value answers nullopt.
              if (const std::string* text = value->asString()) return *text;
              if (value->isInt()) return absl::StrCat(*value->asInt());
              // A program reads a number setting as the runtime writes that number.
              if (value->isDouble()) return APMPNumberText(*value->asDouble());
              return std::nullopt;
            });
      },
      "internal.remoteConfig");
  editing.setModuleCreator(
      [] {
        // The dictionary is built inside the provider's function, so the app version is read when
        // that function runs. The version is added only when it is known.
        return std::make_shared<APMPObjectProvider>("internal.appMetadata", [] {
          Value::Dictionary metadata{
              {"platform", Value("ios")},
              {"package_name", Value(platform::BundleInfo::main().identifier())},
              {"zmp_version", Value(APMRudAvidereruziLibraryVersion())},
          };
          if (std::optional<std::string> version =
                  APMMeasurementState::shared().identityAppVersion()) {
            metadata.emplace("app_version", Value(*version));
          }
          return Value(std::move(metadata));
        });
      },
      "internal.appMetadata");
  // The third module, registered under "internal.logger", is a message logger that writes through
  // an APMPixieLogger.
  editing.setModuleCreator(
      [] { return std::make_shared<APMPMessageLogger>(std::make_shared<APMPixieLogger>()); },
      "internal.logger");
}

// Clears every cache, the experiment flags included, and sets the region back to true. The default
// instance keeps its message. The manager is reset after the locks are released.
void APMRemoteConfig::reset() {
  {
    absl::MutexLock lock(&settingsMu_);
    cachedValueByRemoteConfigKeys_.removeAllObjects();
    settingsChangedLocked();
  }
  cachedEventConfigByEventName_.removeAllObjects();
  cachedExperimentFlags_.removeAllObjects();
  cachedConsentDefaults_.removeAllObjects();
  cachedConsentDelegations_.removeAllObjects();
  cachedRegionalDefaults_.removeAllObjects();
  {
    absl::MutexLock lock(&mu_);
    cachedDataControls_.clear();
    cachedCorePlatformServices_.clear();
    isDMARegion_ = true;
    if (!isDefaultInstance_) remoteConfigProto_.reset();
    // The manager's reset forgets the pending snapshot too: nothing waits any more.
    hasNewSnapshot_ = false;
  }
  if (experimentManager_) experimentManager_->reset();
}

// Answers 0 for the default instance, a released database, a missing row or a failed query. Only a
// failure with an error domain is logged.
double APMRemoteConfig::lastRemoteConfigUpdateTimestamp() const {
  if (isDefaultInstance_) {
    APMLog(2, 29008,
           "Cannot fetch the last configuration update timestamp from the default instance");
    return 0;
  }
  std::shared_ptr<APMDatabase> database = database_.lock();
  if (!database) return 0;
  platform::Error error;
  std::optional<double> timestamp = database->lastRemoteConfigUpdateTimestamp(&error);
  if (!timestamp.has_value() && !error.domain().empty()) {
    APMLog(4, 29009, "Failed to query last configuration update timestamp. Error", error);
  }
  return timestamp.value_or(0);
}

// The clock comes from the environment when one is set, otherwise from the runtime.
bool APMRemoteConfig::isExpired() const {
  if (isDefaultInstance_) {
    APMLog(2, 29007, "Cannot fetch the last update timestamp from the default configuration");
    return false;
  }
  std::shared_ptr<platform::Clock> clock =
      environment_.clock ? environment_.clock : platform::dispatch::runtimeClock();
  // The difference is taken as an absolute value, so a timestamp in the future also counts as
  // expired. For example, with now at 10,000 s, the last update at 5,000 s and an interval of
  // 3,600 s, the difference of 5,000 is expired. With no stored time the last update is 0, so any
  // clock reading at or past the interval counts as expired.
  return std::fabs(clock->nowSeconds() - lastRemoteConfigUpdateTimestamp()) >=
         remoteConfigCacheTimeInterval();
}

int64_t APMRemoteConfig::version() const {
  // Answers -1 when there is no message or the message has no version.
  return readConfig([](const APMPBMeasurementConfig* proto) -> int64_t {
    if (!proto || !APMPBMessageHasField(*proto, APMPBMeasurementConfig::kVersion)) return -1;
    return APMPBMessageGetInt64(*proto, APMPBMeasurementConfig::kVersion);
  });
}

std::optional<platform::URL> APMRemoteConfig::remoteConfigURLWithPlatform(
    std::optional<std::string_view> platformName, int64_t SDKVersion,
    int64_t runtimeVersion) const {
  if (appID_.empty()) {
    APMLog(2, 29021, "Cannot create a URL to fetch a configuration with empty app ID");
    return std::nullopt;
  }
  // A present but empty platform name passes this check.
  if (!platformName.has_value()) {
    APMLog(2, 29010, "Cannot create a URL to fetch a configuration with empty platform");
    return std::nullopt;
  }
  // The app ID is one path segment: a "/" in it cannot add segments.
  std::string text =
      absl::StrCat(APMServiceEndpoints::current().analyticsServicesBaseURL, "/config/app/",
                   platform::percentEncode(appID_, platform::URLComponent::kPathSegment), "?",
                   apm_queryString({{"platform", std::string(*platformName)},
                                    {"zmp_version", absl::StrCat(SDKVersion)},
                                    {"runtime_version", absl::StrCat(runtimeVersion)}}));
  absl::StatusOr<platform::URL> url = platform::URL::parse(text);
  // A text that does not parse gives nullopt without a log.
  if (!url.ok()) return std::nullopt;
  return *std::move(url);
}

std::optional<std::string> APMRemoteConfig::uploadSubdomain() const {
  // Answers nullopt when there is no message, otherwise whatever the subdomain field yields.
  return readConfig([](const APMPBMeasurementConfig* proto) -> std::optional<std::string> {
    if (!proto) return std::nullopt;
    return APMPBMessageGetString(*proto, APMPBMeasurementConfig::kUploadSubdomain);
  });
}

int64_t APMRemoteConfig::appDataConsentStatus() const {
  // Answers -1 when no status provider is set.
  return environment_.appDataConsentStatus ? environment_.appDataConsentStatus() : -1;
}

std::optional<platform::URL> APMRemoteConfig::uploadURL() const {
  APMServiceEndpoints endpoints = APMServiceEndpoints::current();
  // Status 3 selects the tracking-consent base, and any other status the analytics base.
  absl::StatusOr<platform::URL> base =
      platform::URL::parse(appDataConsentStatus() == 3 ? endpoints.trackingConsentServicesBaseURL
                                                       : endpoints.analyticsServicesBaseURL);
  if (!base.ok() || base->percentEncodedHost().empty()) return std::nullopt;
  std::string host = base->percentEncodedHost();
  std::optional<std::string> subdomain = uploadSubdomain();
  // For example, subdomain "eu" over base host "h" gives "eu.h". An invalid subdomain is logged
  // and the plain host is used.
  if (subdomain.has_value() && !subdomain->empty()) {
    if (isValidSubdomain(*subdomain)) {
      host = absl::StrCat(*subdomain, ".", host);
    } else {
      APMLog(2, 29028, "Ignored an upload subdomain that is not a host name");
    }
  }
  // The base URL's port is kept only when it has one. Its path and query are dropped, and the path
  // is always "/a".
  std::string port = base->port() ? absl::StrCat(":", *base->port()) : "";
  absl::StatusOr<platform::URL> url =
      platform::URL::parse(absl::StrCat(base->scheme(), "://", host, port, "/a"));
  if (!url.ok()) return std::nullopt;
  return *std::move(url);
}

std::optional<APMPBSztmSetting> APMRemoteConfig::sztmSetting() const {
  // Answers nullopt when there is no message or the message lacks the field.
  return readConfig([](const APMPBMeasurementConfig* proto) -> std::optional<APMPBSztmSetting> {
    if (!proto || !APMPBMessageHasField(*proto, APMPBMeasurementConfig::kSztmSetting)) {
      return std::nullopt;
    }
    return APMPBMessageGetMessage<APMPBSztmSetting>(*proto, APMPBMeasurementConfig::kSztmSetting);
  });
}

bool APMRemoteConfig::SZTMUploadEnabled() const {
  // Every check must pass: the setting switch, a bundle switch that is a number and true, and a
  // non-empty upload URL. Preview headers then skip the rollout.
  if (!SZTMUploadSettingEnabled()) return false;
  platform::BundleInfo bundle = platform::BundleInfo::main();
  const Value* infoSwitch = bundle.object(kSZTMUploadEnabledInfoKey);
  // A switch stored as text, even a true one, fails the number check.
  if (!infoSwitch || !infoSwitch->isNumber() || !infoSwitch->toBool().value_or(false)) {
    return false;
  }
  std::optional<APMPBSztmSetting> setting = sztmSetting();
  if (!setting ||
      APMPBMessageGetString(*setting, APMPBSztmSetting::kUploadUrl).value_or("").empty()) {
    return false;
  }
  if (APMMeasurementState::shared().SZTMPreviewHeaders().has_value()) return true;
  int64_t percentage = APMPBMessageGetInt32(*setting, APMPBSztmSetting::kRolloutPercentage);
  std::optional<std::string> appInstanceID =
      persistedConfig_ ? persistedConfig_->appInstanceID() : std::nullopt;
  // Without an app instance ID, only a share of 100 or more turns the upload on.
  if (!appInstanceID.has_value()) return percentage >= 100;
  // A negative share lets no instance take part.
  return percentage > 0 &&
         stableStringHash(*appInstanceID) % 100 < static_cast<uint64_t>(percentage);
}

std::optional<platform::URL> APMRemoteConfig::SZTMUploadURL() const {
  std::optional<APMPBSztmSetting> setting = sztmSetting();
  if (!setting) return std::nullopt;
  // With status 3 a valid https tracking-authorized URL wins. Otherwise, or when it is not valid,
  // the plain upload URL is used. Whether upload is enabled is not checked here.
  if (appDataConsentStatus() == 3) {
    if (auto url =
            httpsURL(APMPBMessageGetString(*setting, APMPBSztmSetting::kTrackingAuthorizedUploadUrl)
                         .value_or(""))) {
      return url;
    }
  }
  return httpsURL(APMPBMessageGetString(*setting, APMPBSztmSetting::kUploadUrl).value_or(""));
}

std::optional<std::map<std::string, std::string>> APMRemoteConfig::SZTMUploadHTTPHeaders() const {
  std::optional<APMPBSztmSetting> setting = sztmSetting();
  if (!setting) return std::nullopt;
  std::string info = APMPBMessageGetString(*setting, APMPBSztmSetting::kServerInfo).value_or("");
  // An empty server info gives no headers at all.
  if (info.empty()) return std::nullopt;
  // A header value with a line break or another control character could forge headers.
  for (unsigned char c : info) {
    // Bytes from 0x80 up pass, and only the ASCII control bytes are refused.
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return std::map<std::string, std::string>{{std::string(kSZTMServerInfoHeader), info}};
}

// --- Per-event and consent data ---

std::optional<APMRemoteConfig::CachedEventConfig> APMRemoteConfig::cachedEventConfig(
    std::string_view name) const {
  // Logged, because an empty name can never match an entry.
  if (name.empty()) {
    APMLog(5, 29006, "Cannot find event config with empty event name");
    return std::nullopt;
  }
  return cachedEventConfigByEventName_.objectForKey(std::string(name));
}

std::optional<APMPBEventConfig> APMRemoteConfig::eventConfigWithName(std::string_view name) const {
  std::optional<CachedEventConfig> entry = cachedEventConfig(name);
  if (!entry) return std::nullopt;
  // Rebuilt from the cached entry under the name that was looked up, which may be an internal
  // name. Only the fields that were present are set.
  APMPBEventConfig eventConfig;
  APMPBMessageSetString(eventConfig, APMPBEventConfig::kName, name);
  if (entry->blocklisted) {
    APMPBMessageSetBool(eventConfig, APMPBEventConfig::kBlocklisted, *entry->blocklisted);
  }
  if (entry->customConversion) {
    APMPBMessageSetBool(eventConfig, APMPBEventConfig::kCustomConversion, *entry->customConversion);
  }
  if (entry->samplingRate) {
    APMPBMessageSetInt32(eventConfig, APMPBEventConfig::kSamplingRate, *entry->samplingRate);
  }
  return eventConfig;
}

bool APMRemoteConfig::isEventBlocklisted(std::string_view name) const {
  std::optional<CachedEventConfig> entry = cachedEventConfig(name);
  // An entry counts only when it blocklists. An entry with false, or no entry at all, falls back
  // to the global switch. An empty name counts as internal, because it does not start with a
  // non-underscore character.
  if (entry && entry->blocklisted.value_or(false)) return true;
  bool isPublic = !name.empty() && name.front() != '_';
  return isPublic ? blocklistPublic() : blocklistInternal();
}

bool APMRemoteConfig::isEventCustomConversion(std::string_view name) const {
  std::optional<CachedEventConfig> entry = cachedEventConfig(name);
  return entry && entry->customConversion.value_or(false);
}

bool APMRemoteConfig::eventHasSamplingRate(std::string_view name) const {
  std::optional<CachedEventConfig> entry = cachedEventConfig(name);
  return entry && entry->samplingRate.has_value();
}

int32_t APMRemoteConfig::samplingRateForEvent(std::string_view name) const {
  std::optional<CachedEventConfig> entry = cachedEventConfig(name);
  if (!entry || !entry->samplingRate) return 1;
  const int32_t rate = *entry->samplingRate;
  // Rates outside 2 to 65535 fall back to 1. For example, 10 stays 10, while 70000, 1, 0 and -5
  // all become 1.
  return rate >= 2 && rate <= 65535 ? rate : 1;
}

std::vector<std::string> APMRemoteConfig::dataControls() const {
  // Returns copies, so callers keep no reference into state guarded by mu_.
  absl::MutexLock lock(&mu_);
  return cachedDataControls_;
}

std::map<std::string, std::string> APMRemoteConfig::consentDefaults() const {
  return cachedConsentDefaults_.dictionary();
}

std::map<std::string, std::string> APMRemoteConfig::consentDelegations() const {
  return cachedConsentDelegations_.dictionary();
}

std::map<std::string, std::string> APMRemoteConfig::regionalDefaults() const {
  return cachedRegionalDefaults_.dictionary();
}

std::set<std::string> APMRemoteConfig::corePlatformServices() const {
  absl::MutexLock lock(&mu_);
  return cachedCorePlatformServices_;
}

bool APMRemoteConfig::isDMARegion() const {
  absl::MutexLock lock(&mu_);
  return isDMARegion_;
}

std::shared_ptr<APMPEventEditing> APMRemoteConfig::eventEditing() const {
  absl::MutexLock lock(&mu_);
  return eventEditing_;
}

std::vector<int32_t> APMRemoteConfig::experimentIDs() const {
  // Answers an empty list when there is no experiment manager.
  return experimentManager_ ? experimentManager_->experimentIDs() : std::vector<int32_t>{};
}

// --- Readers ---

std::optional<Value> APMRemoteConfig::numberFromString(const Value& object) const {
  // A non-string is logged and refused.
  const std::string* text = object.asString();
  if (text == nullptr) {
    APMLog(2, 29018, "Cannot parse number from non-string");
    return std::nullopt;
  }
  // Worked cases: " 42 " becomes the integer 42. "42.0" becomes the double 42.0.
  // "99999999999999999999" is too large for int64, so SimpleAtoi fails and it comes back as a
  // double. "1e3" fails the plain-decimal check, and a result that is not finite is refused.
  absl::string_view trimmed = absl::StripAsciiWhitespace(*text);
  if (!isPlainDecimal(std::string_view(trimmed.data(), trimmed.size()))) return std::nullopt;
  if (trimmed.find('.') == absl::string_view::npos) {
    int64_t whole = 0;
    if (absl::SimpleAtoi(trimmed, &whole)) return Value(whole);
  }
  double number = 0;
  if (!absl::SimpleAtod(trimmed, &number) || !std::isfinite(number)) return std::nullopt;
  return Value(number);
}

std::optional<Value> APMRemoteConfig::cacheValue(const Value& value, std::string_view key) {
  absl::MutexLock lock(&settingsMu_);
  return cacheValueLocked(value, key);
}

// Null values and empty keys are refused with a log. On success the value just cached is returned.
std::optional<Value> APMRemoteConfig::cacheValueLocked(const Value& value, std::string_view key) {
  if (value.isNull() || key.empty()) {
    APMLog(5, 29019, "Cannot cache empty configuration value");
    return std::nullopt;
  }
  cachedValueByRemoteConfigKeys_.setObject(value, std::string(key));
  settingsChangedLocked();
  return value;
}

// Writes to the cache despite being const. The first read of a key decides the value for every
// later read of that key, whatever default or bounds those later reads pass.
std::optional<Value> APMRemoteConfig::numberFromCacheWithKey(
    std::string_view key, const Value& defaultValue, const std::optional<Value>& maxValue,
    const std::optional<Value>& minValue,
    const std::function<std::optional<Value>(const Value&)>& block) const {
  if (key.empty()) {
    APMLog(7, 29020, "Cannot get setting with empty key from cache");
    return std::nullopt;
  }
  std::string name(key);
  // The read, the parse and the write of the number are one step: a configuration parsed
  // meanwhile cannot be overwritten with a value of the one before.
  absl::MutexLock lock(&settingsMu_);
  std::optional<Value> cached = cachedValueByRemoteConfigKeys_.objectForKey(name);
  // For a missing key the default is stored, so the next read takes the number path.
  if (!cached.has_value()) {
    cachedValueByRemoteConfigKeys_.setObject(defaultValue, name);
    return defaultValue;
  }
  if (cached->isNumber()) {
    // A number passed the bounds when it was cached, or came from the membership settings, which
    // are served as sent: only a negative one, where the bounds allow none, is refused.
    bool negativeRefused = minValue.has_value() &&
                           compareNumbers(*minValue, Value(int64_t{0})) >= 0 &&
                           compareNumbers(*cached, Value(int64_t{0})) < 0;
    if (!negativeRefused) return cached;
    cachedValueByRemoteConfigKeys_.setObject(defaultValue, name);
    return defaultValue;
  }
  std::optional<Value> number = numberFromString(*cached);
  // The block runs on the parsed number before the bounds are checked, so the bounds are compared
  // with the converted value. A block that answers nullopt leads to the default.
  if (number.has_value() && block) number = block(*number);
  Value chosen = defaultValue;
  if (number.has_value() && number->isNumber() &&
      (!minValue.has_value() || compareNumbers(*number, *minValue) >= 0) &&
      (!maxValue.has_value() || compareNumbers(*number, *maxValue) <= 0)) {
    chosen = *number;
  }
  // The default or the number chosen is written back, so text that did not parse (such as "abc"
  // with a default of 5) is not parsed again, and later reads return 5.
  cachedValueByRemoteConfigKeys_.setObject(chosen, name);
  return chosen;
}

double APMRemoteConfig::timeIntervalInSecondsFromCacheWithKey(std::string_view key,
                                                              double defaultValue, double maxValue,
                                                              double minValue) const {
  // The cached text is read as milliseconds and converted to seconds before the bounds, which are
  // in seconds: text "1500" becomes 1.5. The written-back seconds are returned on later reads as
  // they are, without another division.
  std::optional<Value> number = numberFromCacheWithKey(
      key, Value(defaultValue), Value(maxValue), Value(minValue),
      [](const Value& milliseconds) -> std::optional<Value> {
        return Value(static_cast<double>(milliseconds.toInt64().value_or(0)) / 1000.0);
      });
  return number ? number->toDouble().value_or(defaultValue) : defaultValue;
}

int32_t APMRemoteConfig::intValueFromCacheWithKey(std::string_view key, int32_t defaultValue,
                                                  int32_t maxValue, int32_t minValue) const {
  std::optional<Value> number = numberFromCacheWithKey(
      key, Value(int64_t{defaultValue}), Value(int64_t{maxValue}), Value(int64_t{minValue}));
  if (!number) return defaultValue;
  // A number that skipped the bounds, such as a cached or membership value, is clamped here:
  // 3,000,000,000 becomes 2,147,483,647.
  int64_t value = number->toInt64().value_or(defaultValue);
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

int64_t APMRemoteConfig::int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue,
                                                    int64_t maxValue, int64_t minValue) const {
  std::optional<Value> number =
      numberFromCacheWithKey(key, Value(defaultValue), Value(maxValue), Value(minValue));
  return number ? number->toInt64().value_or(defaultValue) : defaultValue;
}

int64_t APMRemoteConfig::int64ValueFromCacheWithKey(std::string_view key,
                                                    int64_t defaultValue) const {
  // With no bounds any parsed number is accepted, and a cached negative number is returned as it
  // is.
  std::optional<Value> number =
      numberFromCacheWithKey(key, Value(defaultValue), std::nullopt, std::nullopt);
  return number ? number->toInt64().value_or(defaultValue) : defaultValue;
}

bool APMRemoteConfig::boolValueFromCacheWithKey(std::string_view key, bool defaultValue) const {
  // "1" reads as true and "0" as false. "2" is out of bounds and "true" is not a number, so both
  // give the default.
  return intValueFromCacheWithKey(key, defaultValue ? 1 : 0, 1, 0) == 1;
}

template <typename T, typename Read>
T APMRemoteConfig::settingAnswer(const Setting& setting, int kind, Read read) const {
  // With kept answers off, every call reads the cache again.
  if (!APMKeptAnswersEnabled()) return read();
  // The key is the Setting's address plus the kind, so one Setting read as int32 and as bool is
  // kept separately. Each Setting needs a stable address for as long as this configuration lives.
  const std::pair<const Setting*, int> key{&setting, kind};
  uint64_t generation = 0;
  std::optional<T> kept;
  {
    absl::MutexLock lock(&settingsMu_);
    auto found = settingAnswers_.find(key);
    if (found != settingAnswers_.end()) {
      // In unchecked mode the kept answer returns without any read.
      if (!APMKeptAnswersChecked()) return static_cast<T>(found->second);
      kept = static_cast<T>(found->second);
    }
    // The change counter is taken before the read, so a change during the read prevents the answer
    // from being kept or compared.
    generation = settingsGeneration_;
  }
  const T answer = read();
  if (kept) {
    // Checked kept answers (measurement/foundation/kept_answers.h): compared when no change of
    // the cached values came between the kept answer and the fresh read.
    absl::MutexLock lock(&settingsMu_);
    if (settingsGeneration_ == generation) {
      APMCompareKeptAnswer(setting.name, absl::StrCat(static_cast<double>(*kept)),
                           absl::StrCat(static_cast<double>(answer)));
    }
    // The kept answer is returned even when the fresh read differs, so checking never changes
    // behaviour.
    return *kept;
  }
  absl::MutexLock lock(&settingsMu_);
  // Kept only when no change of the cached values came between the read and here. Every answer
  // is bounded by the setting's limits (doubles), so it is exact as a double.
  if (settingsGeneration_ == generation) settingAnswers_[key] = static_cast<double>(answer);
  return answer;
}

double APMRemoteConfig::interval(const Setting& setting) const {
  // Kind 0 is the interval read, 1 int32, 2 int64 and 3 bool, and each keeps its own answer.
  return settingAnswer<double>(setting, 0, [&] {
    return timeIntervalInSecondsFromCacheWithKey(setting.name, setting.defaultValue,
                                                 setting.maxValue, setting.minValue);
  });
}

int32_t APMRemoteConfig::int32(const Setting& setting) const {
  return settingAnswer<int32_t>(setting, 1, [&] {
    // The setting's double limits are converted to int32 for the bounded read.
    return intValueFromCacheWithKey(setting.name, static_cast<int32_t>(setting.defaultValue),
                                    static_cast<int32_t>(setting.maxValue),
                                    static_cast<int32_t>(setting.minValue));
  });
}

int64_t APMRemoteConfig::int64(const Setting& setting) const {
  return settingAnswer<int64_t>(setting, 2, [&] {
    return int64ValueFromCacheWithKey(setting.name, static_cast<int64_t>(setting.defaultValue),
                                      static_cast<int64_t>(setting.maxValue),
                                      static_cast<int64_t>(setting.minValue));
  });
}

bool APMRemoteConfig::boolean(const Setting& setting) const {
  return settingAnswer<bool>(setting, 3, [&] {
    return boolValueFromCacheWithKey(setting.name, setting.defaultValue != 0);
  });
}

int64_t APMRemoteConfig::count(const Setting& setting) const {
  // Goes through the interval read, so the text is divided by 1000 and truncated toward zero:
  // "5000" counts 5 and "2500" counts 2.
  return static_cast<int64_t>(interval(setting));
}

// --- Experiments ---

bool APMRemoteConfig::flagValueAsBool(const APMPBFlagValue& value) {
  // Numbers are true when non-zero.
  if (const bool* b = std::get_if<bool>(&value)) return *b;
  if (const int64_t* i = std::get_if<int64_t>(&value)) return *i != 0;
  if (const double* d = std::get_if<double>(&value)) return *d != 0;
  // Leading whitespace, one sign and leading zeros are skipped, and then the first character
  // decides. "  +007" is true, "yes" is true, "-1" is true, "000" is false, "0.5" stops at the dot
  // and is false, and "no" is false.
  std::string_view text = std::get<std::string>(value);
  size_t i = 0;
  while (i < text.size() && absl::ascii_isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i >= text.size()) return false;
  char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool APMRemoteConfig::experimentFlagOr(std::string_view flag, const Setting& setting) const {
  // A cached flag wins even when its value is false. Only a missing flag falls back to the bool
  // setting.
  if (std::optional<APMPBFlagValue> value =
          cachedExperimentFlags_.objectForKey(std::string(flag))) {
    return flagValueAsBool(*value);
  }
  return boolean(setting);
}

void APMRemoteConfig::updateCachedExperimentFlags() {
  // Without a client the old flag values stay. Each refresh overwrites all three.
  if (!experimentClient_) return;
  for (std::string_view flag :
       {kExperimentFlagCustomerType, kExperimentFlagPSMSessionStart, kExperimentFlagPSMGroupID}) {
    cachedExperimentFlags_.setObject(experimentClient_->valueForFlag(flag), std::string(flag));
  }
}

void APMRemoteConfig::clientDidReceiveNewSnapshot(APMEClient& /*client*/) {
  // The counter lets activateNewSnapshot tell whether another notice arrived while it was
  // activating.
  absl::MutexLock lock(&mu_);
  hasNewSnapshot_ = true;
  ++newSnapshotNotices_;
}

void APMRemoteConfig::clientDidReceiveFetchError(APMEClient& /*client*/,
                                                 const platform::Error& error) {
  // Only errors with a domain are logged.
  if (!error.domain().empty()) APMLog(2, 29025, "Cannot fetch experiment. Error", error);
}

std::optional<bool> APMRemoteConfig::shouldFetchExperimentsForClient(APMEClient& /*client*/) {
  // Experiments are fetched only as far as measurement's enabled state allows, and its answer is
  // passed on unchanged.
  return APMMeasurementState::shared().isEnabled();
}

bool APMRemoteConfig::activateNewSnapshot() {
  // Returns true only when a snapshot was activated. A failed activation leaves the flag set, so a
  // later call tries again.
  uint64_t notices;
  {
    absl::MutexLock lock(&mu_);
    if (!hasNewSnapshot_) return false;
    notices = newSnapshotNotices_;
  }
  // A notice that came late (its snapshot was activated already) leaves nothing to activate: the
  // flag goes quietly instead of failing every upload pass until the next snapshot.
  if (experimentClient_ && !experimentClient_->hasPendingSnapshot()) {
    absl::MutexLock lock(&mu_);
    // The flag is cleared only when no new notice came meanwhile.
    if (newSnapshotNotices_ == notices) hasNewSnapshot_ = false;
    return false;
  }
  platform::Error error;
  if (!experimentClient_ || !experimentClient_->activateLatestSnapshot(&error)) {
    APMLog(2, 29024, "Cannot activate snapshot. Error", error);
    return false;
  }
  updateCachedExperimentFlags();
  absl::MutexLock lock(&mu_);
  // A snapshot announced while this one was activated still waits.
  if (newSnapshotNotices_ == notices) hasNewSnapshot_ = false;
  return true;
}
