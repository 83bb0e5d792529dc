/*
 * Keeps process-wide consent state and serializes every access to it through one serial queue. The
 * state holds explicit settings, defaults, delegations, regional defaults, the consent source, a
 * version and a table of per-type diagnostic codes. Readers run a synchronous block on the queue
 * and writers hand over an async block, so a read made after a write on the same thread sees that
 * write. Readers that refresh the diagnostics table run as synchronous writes. Two counters, of
 * writes handed over and writes run, let bundleConsent reuse a kept answer while no write has come
 * in since it was read. The remaining static functions are pure conversions and comparisons of
 * settings, sources and values.
 */
#include "measurement/data/consent_settings_util.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "measurement/foundation/kept_answers.h"
#include "platform/dispatch/runtime.h"
#include "platform/foundation/bundle_info.h"

// Diagnostic codes, one digit per consent type:
//   0 unknown / reset            5 set with source 10 or 30
//   1 taken from the server default (non-storage types only)
//   2 "ad_user_data" through a delegation
//   3 set with source 20         7 set with source 5
//   4 set with source 40         8 the setting is "eu_consent_policy"
//   9 not set at all

namespace {

using Settings = APMConsentSettingsUtil::Settings;

// The state. Read and written only by work running on the consent queue.
struct ConsentState {
  // The explicit layer, to which merge adds type by type. Some readers fall back to
  // delegatedSettings or defaultSettings when this layer lacks a type.
  std::optional<Settings> consentSettings;
  std::optional<Settings> defaultSettings;
  std::optional<Settings> delegatedSettings;
  std::optional<Settings> regionalDefaults;
  // The source of the last write that carried one; diagnosticCodeForSource turns it into a
  // per-type code.
  int64_t consentSource = kAPMConsentSourceNone;
  // setVersion only ever stores 1 or 2 here.
  int64_t version = 1;
  // Looked up by the type's name as it is (every event reads all four).
  std::optional<std::map<std::string, int64_t, std::less<>>> diagnosticSources;
};

ConsentState& consentState() {
  // Allocated once and never freed, so the state is never destroyed under a queue block that is
  // still running at exit.
  static auto* state = new ConsentState;
  return *state;
}

// The queue belongs to the runtime it was made under. The runtime is held weakly, so the slot does
// not keep a finished runtime alive.
struct QueueSlot {
  absl::Mutex mu;
  std::weak_ptr<platform::dispatch::Runtime> runtime ABSL_GUARDED_BY(mu);
  platform::dispatch::QueuePtr queue ABSL_GUARDED_BY(mu);
};

QueueSlot& consentQueueSlot() {
  static auto* slot = new QueueSlot;
  return *slot;
}

template <typename T>
T readOnQueue(const std::function<T(const ConsentState&)>& read) {
  T result{};
  APMConsentSettingsUtil::serialQueue()->sync([&] { result = read(consentState()); });
  return result;
}

// The writes handed to the queue so far (counted as they are handed over) and those that ran
// (counted on the queue). A bundle's consent read on the queue while the two were equal stands
// until the next write is handed over: every event reads it, and it seldom changes.
std::atomic<uint64_t> gWritesHandedOver{0};
// Incremented inside the queue block after the write, so a load made on the queue counts exactly
// the writes the state already reflects.
std::atomic<uint64_t> gWritesRun{0};

struct KeptBundleConsent {
  // `mu` guards both fields; `writes` is compared with gWritesHandedOver to decide whether `value`
  // still stands.
  absl::Mutex mu;
  std::optional<APMConsentSettingsUtil::BundleConsent> value ABSL_GUARDED_BY(mu);
  // The writes that had run when it was read.
  uint64_t writes ABSL_GUARDED_BY(mu) = 0;
};

KeptBundleConsent& keptBundleConsent() {
  static auto* kept = new KeptBundleConsent;
  return *kept;
}

void writeOnQueue(std::function<void(ConsentState&)> write) {
  // Counted before the block is queued. From here on, a bundleConsent call no longer matches the
  // kept answer, even though this write has not run yet.
  gWritesHandedOver.fetch_add(1, std::memory_order_acq_rel);
  APMConsentSettingsUtil::serialQueue()->async([write = std::move(write)] {
    write(consentState());
    gWritesRun.fetch_add(1, std::memory_order_acq_rel);
  });
}

// Null both when the layer is absent and when the type is not in it.
const platform::Value* entry(const std::optional<Settings>& settings, std::string_view type) {
  if (!settings) return nullptr;
  auto it = settings->find(type);
  return it == settings->end() ? nullptr : &it->second;
}

bool isEUPolicyType(std::string_view type) {
  // These are the two types for which refreshDiagnosticSources gives code 8 and
  // consentSettingsFromInfoDictionary keeps an "eu_consent_policy" string.
  return type == kAPMConsentTypeAdUserData || type == kAPMConsentTypeAdPersonalization;
}

// "eu_consent_policy" replaced by the regional default for the type, or "denied" without one.
const platform::Value* resolveRegional(const ConsentState& state, std::string_view type,
                                       const platform::Value* value) {
  // Allocated once and never freed, so the pointer this function returns stays valid for its
  // callers.
  static const auto* denied = new platform::Value(std::string(kAPMConsentDenied));
  // isValue ignores ASCII case, so "EU_CONSENT_POLICY" is resolved as well.
  if (!APMConsentSettingsUtil::isValue(value, kAPMConsentEUPolicy)) return value;
  const platform::Value* regional = entry(state.regionalDefaults, type);
  return regional ? regional : denied;
}

void resetDiagnosticSources(ConsentState& state) {
  // Every known type starts at code 0.
  std::map<std::string, int64_t, std::less<>> table;
  for (std::string_view type : kAPMConsentTypes) table[std::string(type)] = 0;
  state.diagnosticSources = std::move(table);
}

// The type's code in the table, added as 0 when missing.
int64_t& diagnosticSourceOf(std::map<std::string, int64_t, std::less<>>& table,
                            std::string_view type) {
  auto it = table.find(type);
  // Missing entries are created on demand, so every known type gets a code even in a table that
  // setDiagnosticSource filled with other keys.
  if (it == table.end()) it = table.emplace(std::string(type), 0).first;
  return it->second;
}

// Returns each consent type's code as the table now holds it, in kAPMConsentTypes' order.
std::array<int64_t, kAPMConsentTypes.size()> refreshDiagnosticSources(ConsentState& state,
                                                                      bool withSource) {
  if (!state.diagnosticSources) resetDiagnosticSources(state);
  auto& table = *state.diagnosticSources;
  std::array<int64_t, kAPMConsentTypes.size()> codes{};
  for (size_t index = 0; index < kAPMConsentTypes.size(); ++index) {
    const std::string_view type = kAPMConsentTypes[index];
    int64_t& code = diagnosticSourceOf(table, type);
    // Example: with a source mapping to 7 and withSource true, an explicitly set ad_storage gets
    // 7. An ad_user_data set to "eu_consent_policy" gets 8 whatever the source. An unset
    // ad_user_data with a delegation gets 2, and an unset non-storage type with a default gets 1.
    // With withSource false, a set type keeps what the table already held, from updateSettings or
    // setDiagnosticSource.
    if (const platform::Value* setting = entry(state.consentSettings, type)) {
      if (withSource) code = APMConsentSettingsUtil::diagnosticCodeForSource(state.consentSource);
      if (isEUPolicyType(type) && APMConsentSettingsUtil::isValue(setting, kAPMConsentEUPolicy)) {
        code = 8;
      }
    } else if (type == kAPMConsentTypeAdUserData && entry(state.delegatedSettings, type)) {
      code = 2;
    } else if (entry(state.defaultSettings, type) && !type.ends_with("_storage")) {
      code = 1;
    } else {
      code = 9;
    }
    // `code` refers into the table, so the refresh also stores every computed code.
    codes[index] = code;
  }
  return codes;
}

void merge(ConsentState& state, const Settings& settings) {
  // Types not in `settings` keep their earlier value; a type present in both takes the new value.
  Settings merged = state.consentSettings.value_or(Settings{});
  for (const auto& [type, value] : settings) merged[type] = value;
  state.consentSettings = std::move(merged);
}

// The explicit setting is tried first, with "eu_consent_policy" resolved through the regional
// default, or "denied" without one. Next comes a delegation naming another type, for example
// {"ad_user_data": "ad_storage"}, which takes that type's explicit setting when there is one.
// Otherwise the default layer decides. A missing value, or any value other than "denied", gives
// false.
bool isAdUserDataDeniedIn(const ConsentState& state) {
  const platform::Value* value = entry(state.consentSettings, kAPMConsentTypeAdUserData);
  if (value) {
    value = resolveRegional(state, kAPMConsentTypeAdUserData, value);
  } else {
    const platform::Value* delegate = entry(state.delegatedSettings, kAPMConsentTypeAdUserData);
    if (delegate && delegate->isString()) {
      if (const platform::Value* delegated = entry(state.consentSettings, *delegate->asString())) {
        return APMConsentSettingsUtil::isValue(delegated, kAPMConsentDenied);
      }
    }
    value = entry(state.defaultSettings, kAPMConsentTypeAdUserData);
  }
  return APMConsentSettingsUtil::isValue(value, kAPMConsentDenied);
}

// The comparison ignores ASCII case; an unset or other value gives '-'.
char signalCharacter(const platform::Value* value) {
  if (APMConsentSettingsUtil::isValue(value, kAPMConsentGranted)) return '1';
  if (APMConsentSettingsUtil::isValue(value, kAPMConsentDenied)) return '0';
  return '-';
}

// The setting as the description shows it.
std::string describedSetting(const ConsentState& state, std::string_view type,
                             const platform::Value* value) {
  if (APMConsentSettingsUtil::isValue(value, kAPMConsentEUPolicy)) {
    const platform::Value* resolved = resolveRegional(state, type, value);
    // A non-string regional value is shown through its description.
    std::string text = resolved->isString() ? *resolved->asString() : resolved->description();
    return absl::StrCat(text, " (eu_consent_policy)");
  }
  // An unset type is described as granted.
  if (!value) return std::string(kAPMConsentGranted);
  return value->isString() ? *value->asString() : value->description();
}

// NSString's boolValue: after white space, an optional sign and zeros, "Y", "y", "T", "t" or a
// digit 1-9 reads as true; anything else as false.
bool stringBoolValue(std::string_view text) {
  // Examples: "  +0012" is true, because spaces, the sign and the zeros are skipped until '1' is
  // reached; "000", "" and "no" are false.
  size_t i = 0;
  while (i < text.size() && absl::ascii_isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i >= text.size()) return false;
  char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::string signalsIn(const ConsentState& s) {
  // Example: ad_storage "granted" and analytics_storage unset give "G11-".
  std::string signals = "G1";
  signals += signalCharacter(entry(s.consentSettings, kAPMConsentTypeAdStorage));
  signals += signalCharacter(entry(s.consentSettings, kAPMConsentTypeAnalyticsStorage));
  return signals;
}

// Refreshes the table first (a write: callers run it as one).
std::string diagnosticsIn(ConsentState& s) {
  const std::array<int64_t, kAPMConsentTypes.size()> codes = refreshDiagnosticSources(s, false);
  const bool noLayers = !s.defaultSettings && !s.delegatedSettings;
  // Example: with nothing set anywhere, the result is "1" followed by one 9 for each consent type.
  std::string result = "1";
  for (size_t index = 0; index < kAPMConsentTypes.size(); ++index) {
    int64_t code = codes[index];
    if (noLayers && !entry(s.consentSettings, kAPMConsentTypes[index])) code = 9;
    absl::StrAppend(&result, code);
  }
  return result;
}

}  // namespace

std::string APMConsentTypeKeyForIndex(int64_t index) {
  // The index is 1-based, so 1 maps to the first of kAPMConsentTypes. Zero, negative values and
  // anything past 4 give an empty string.
  if (index >= 1 && index <= 4) return std::string(kAPMConsentTypes[index - 1]);
  return "";
}

std::string APMConsentValueString(int64_t value) {
  // 1 maps to granted and 2 to denied; any other value gives an empty string.
  if (value == 1) return std::string(kAPMConsentGranted);
  if (value == 2) return std::string(kAPMConsentDenied);
  return "";
}

platform::dispatch::QueuePtr APMConsentSettingsUtil::serialQueue() {
  QueueSlot& slot = consentQueueSlot();
  std::shared_ptr<platform::dispatch::Runtime> runtime = platform::dispatch::Runtime::current();
  absl::MutexLock lock(&slot.mu);
  // A new queue is made the first time, and whenever the current runtime differs from the one the
  // queue was made under. That includes a destroyed runtime, whose weak pointer locks to null. The
  // state itself is kept across a new queue.
  if (!slot.queue || slot.runtime.lock() != runtime) {
    slot.queue = platform::dispatch::makeSerialQueue("APMConsentSettingsUtilQueue",
                                                     platform::dispatch::QoS::kUtility);
    slot.runtime = runtime;
  }
  return slot.queue;
}

// --- Readers ---

std::optional<Settings> APMConsentSettingsUtil::consentSettings() {
  // Returns a copy taken on the queue, so later writes do not change it.
  return readOnQueue<std::optional<Settings>>(
      [](const ConsentState& s) { return s.consentSettings; });
}

std::optional<Settings> APMConsentSettingsUtil::defaultSettings() {
  return readOnQueue<std::optional<Settings>>(
      [](const ConsentState& s) { return s.defaultSettings; });
}

std::optional<Settings> APMConsentSettingsUtil::delegatedSettings() {
  return readOnQueue<std::optional<Settings>>(
      [](const ConsentState& s) { return s.delegatedSettings; });
}

std::optional<Settings> APMConsentSettingsUtil::regionalDefaults() {
  return readOnQueue<std::optional<Settings>>(
      [](const ConsentState& s) { return s.regionalDefaults; });
}

int64_t APMConsentSettingsUtil::consentSource() {
  return readOnQueue<int64_t>([](const ConsentState& s) { return s.consentSource; });
}

int64_t APMConsentSettingsUtil::version() {
  return readOnQueue<int64_t>([](const ConsentState& s) { return s.version; });
}

// Reads only the explicit layer, so defaults, delegations and regional defaults play no part, and
// "eu_consent_policy" does not count as denied here.
bool APMConsentSettingsUtil::isAdStorageDenied() {
  return readOnQueue<bool>([](const ConsentState& s) {
    return isValue(entry(s.consentSettings, kAPMConsentTypeAdStorage), kAPMConsentDenied);
  });
}

bool APMConsentSettingsUtil::isAnalyticsStorageDenied() {
  return readOnQueue<bool>([](const ConsentState& s) {
    return isValue(entry(s.consentSettings, kAPMConsentTypeAnalyticsStorage), kAPMConsentDenied);
  });
}

bool APMConsentSettingsUtil::isAdUserDataDenied() {
  return readOnQueue<bool>([](const ConsentState& s) { return isAdUserDataDeniedIn(s); });
}

// Gives 0 for denied, 1 for granted and nullopt otherwise. An explicit setting is resolved
// regionally; the default is used as it stands.
std::optional<int64_t> APMConsentSettingsUtil::adPersonalization() {
  return readOnQueue<std::optional<int64_t>>([](const ConsentState& s) -> std::optional<int64_t> {
    const platform::Value* value = entry(s.consentSettings, kAPMConsentTypeAdPersonalization);
    if (value) {
      value = resolveRegional(s, kAPMConsentTypeAdPersonalization, value);
    } else {
      value = entry(s.defaultSettings, kAPMConsentTypeAdPersonalization);
    }
    if (isValue(value, kAPMConsentDenied)) return 0;
    if (isValue(value, kAPMConsentGranted)) return 1;
    return std::nullopt;
  });
}

std::string APMConsentSettingsUtil::consentSignals() {
  return readOnQueue<std::string>([](const ConsentState& s) { return signalsIn(s); });
}

std::string APMConsentSettingsUtil::consentDiagnostics() {
  std::string result;
  // The refresh writes the table, so this reader runs its block as a synchronous write.
  serialQueue()->sync([&] { result = diagnosticsIn(consentState()); });
  return result;
}

namespace {

std::string describedBundleConsent(const APMConsentSettingsUtil::BundleConsent& consent) {
  // This text is only used to compare a kept answer with a fresh one.
  return absl::StrCat(consent.signals, " ", consent.diagnostics,
                      consent.adUserDataDenied ? " ad user data denied" : "");
}

// Checked kept answers (measurement/foundation/kept_answers.h): the state is read again in a turn
// of the queue, and compared when no write ran since the kept answer was taken as standing
// (`writesHandedOver`, every write handed over by then): a write handed over since runs before
// this turn, and may change the answer by right.
void checkKeptBundleConsent(const APMConsentSettingsUtil::BundleConsent& kept,
                            uint64_t writesHandedOver) {
  std::optional<APMConsentSettingsUtil::BundleConsent> fresh;
  APMConsentSettingsUtil::serialQueue()->sync([&] {
    // A write handed over since the kept answer was taken as standing runs before this turn and
    // may change the answer, so no comparison is made then.
    if (gWritesRun.load(std::memory_order_acquire) != writesHandedOver) return;
    ConsentState& s = consentState();
    fresh.emplace();
    fresh->signals = signalsIn(s);
    fresh->diagnostics = diagnosticsIn(s);
    fresh->adUserDataDenied = isAdUserDataDeniedIn(s);
  });
  if (fresh) {
    APMCompareKeptAnswer("a bundle's consent", describedBundleConsent(kept),
                         describedBundleConsent(*fresh));
  }
}

}  // namespace

// Example: if 3 writes had been handed over at the call and 3 had run when the kept answer was
// read, it is returned unchanged. A 4th write handed over makes 4 != 3, and the state is read
// again.
APMConsentSettingsUtil::BundleConsent APMConsentSettingsUtil::bundleConsent() {
  KeptBundleConsent& kept = keptBundleConsent();
  const bool keep = APMKeptAnswersEnabled();
  if (keep) {
    // Every write handed over before this call had run when the kept answer was read: the state
    // is the one it was read from (its refresh of the diagnostics table already done), so a turn
    // of the queue would give the same answer.
    std::optional<BundleConsent> standing;
    uint64_t handedOver = 0;
    {
      absl::MutexLock lock(&kept.mu);
      handedOver = gWritesHandedOver.load(std::memory_order_acquire);
      if (kept.value && kept.writes == handedOver) standing = kept.value;
    }
    if (standing) {
      if (APMKeptAnswersChecked()) checkKeptBundleConsent(*standing, handedOver);
      return *std::move(standing);
    }
  }
  BundleConsent consent;
  uint64_t writes = 0;
  // A synchronous write, as consentDiagnostics().
  serialQueue()->sync([&] {
    ConsentState& s = consentState();
    consent.signals = signalsIn(s);
    consent.diagnostics = diagnosticsIn(s);
    consent.adUserDataDenied = isAdUserDataDeniedIn(s);
    // Loaded in the same queue turn as the state. A write that was handed over but has not run yet
    // leaves this count below the handed-over count, so the kept answer will not stand until a
    // later read.
    writes = gWritesRun.load(std::memory_order_acquire);
  });
  absl::MutexLock lock(&kept.mu);
  if (keep) {
    kept.value = consent;
    kept.writes = writes;
  } else {
    // With kept answers off, the stored value is dropped, so turning them on later never returns
    // an answer read before that point.
    kept.value.reset();
  }
  return consent;
}

std::string APMConsentSettingsUtil::description() {
  return readOnQueue<std::string>([](const ConsentState& s) {
    // Ad storage and analytics storage always appear, described as granted when unset. Ad user
    // data and ad personalization appear only when explicitly set.
    std::string text = absl::StrFormat(
        "%s is %s. %s is %s.", std::string(kAPMConsentTypeAdStorage),
        describedSetting(s, kAPMConsentTypeAdStorage,
                         entry(s.consentSettings, kAPMConsentTypeAdStorage)),
        std::string(kAPMConsentTypeAnalyticsStorage),
        describedSetting(s, kAPMConsentTypeAnalyticsStorage,
                         entry(s.consentSettings, kAPMConsentTypeAnalyticsStorage)));
    for (std::string_view type : {kAPMConsentTypeAdUserData, kAPMConsentTypeAdPersonalization}) {
      if (const platform::Value* value = entry(s.consentSettings, type)) {
        absl::StrAppendFormat(&text, " %s is %s.", std::string(type),
                              describedSetting(s, type, value));
      }
    }
    return text;
  });
}

// --- Writers ---

void APMConsentSettingsUtil::setConsentSettings(std::optional<Settings> settings) {
  writeOnQueue([settings = std::move(settings)](ConsentState& s) {
    // Replaces the whole explicit layer; nullopt removes it.
    s.consentSettings = settings;
    // Only a removal resets the source and refreshes the codes; a replacement leaves the table as
    // it was.
    if (!settings) {
      s.consentSource = kAPMConsentSourceNone;
      refreshDiagnosticSources(s, true);
    }
  });
}

void APMConsentSettingsUtil::setDefaultSettings(std::optional<Settings> settings) {
  // Only replaces the layer. The codes it affects are recomputed by the next refresh, made by a
  // diagnostics or bundle read.
  writeOnQueue([settings = std::move(settings)](ConsentState& s) { s.defaultSettings = settings; });
}

void APMConsentSettingsUtil::setDelegatedSettings(std::optional<Settings> settings) {
  writeOnQueue(
      [settings = std::move(settings)](ConsentState& s) { s.delegatedSettings = settings; });
}

void APMConsentSettingsUtil::setRegionalDefaults(std::optional<Settings> settings) {
  writeOnQueue(
      [settings = std::move(settings)](ConsentState& s) { s.regionalDefaults = settings; });
}

void APMConsentSettingsUtil::setConsentSource(int64_t source) {
  writeOnQueue([source](ConsentState& s) {
    s.consentSource = source;
    refreshDiagnosticSources(s, true);
  });
}

void APMConsentSettingsUtil::setVersion(int64_t version) {
  writeOnQueue([version](ConsentState& s) {
    // Any other version is ignored without notice.
    if (version == 1 || version == 2) s.version = version;
  });
}

void APMConsentSettingsUtil::updateSettings(const Settings& settings) {
  // Merges without touching the source or the diagnostic codes.
  writeOnQueue([settings](ConsentState& s) { merge(s, settings); });
}

void APMConsentSettingsUtil::updateSettings(const Settings& settings, int64_t consentSource) {
  writeOnQueue([settings, consentSource](ConsentState& s) {
    merge(s, settings);
    s.consentSource = consentSource;
    // The codes are recorded only when the table already exists; otherwise it is left unbuilt.
    if (s.diagnosticSources) {
      for (const auto& [type, value] : settings) {
        (*s.diagnosticSources)[type] = diagnosticCodeForSource(consentSource);
      }
    }
  });
}

void APMConsentSettingsUtil::setDiagnosticSource(int64_t code, std::string_view consentType) {
  writeOnQueue([code, type = std::string(consentType)](ConsentState& s) {
    // Stores the code under any type name, including names that are not in kAPMConsentTypes.
    if (!s.diagnosticSources) resetDiagnosticSources(s);
    (*s.diagnosticSources)[type] = code;
  });
}

void APMConsentSettingsUtil::unsetAdPersonalization() {
  writeOnQueue([](ConsentState& s) {
    // Nothing changes, not even the table, when ad personalization is not explicitly set.
    if (!entry(s.consentSettings, kAPMConsentTypeAdPersonalization)) return;
    s.consentSettings->erase(std::string(kAPMConsentTypeAdPersonalization));
    if (!s.diagnosticSources) resetDiagnosticSources(s);
    (*s.diagnosticSources)[std::string(kAPMConsentTypeAdPersonalization)] = 0;
  });
}

void APMConsentSettingsUtil::clearAllSettings() {
  writeOnQueue([](ConsentState& s) {
    // Resets every layer and every code to 0, but keeps the version.
    s.consentSource = kAPMConsentSourceNone;
    s.consentSettings.reset();
    s.defaultSettings.reset();
    s.delegatedSettings.reset();
    s.regionalDefaults.reset();
    resetDiagnosticSources(s);
  });
}

void APMConsentSettingsUtil::resetForTesting() {
  // Both counters move, the second inside the synchronous block. A kept bundle consent therefore
  // no longer stands, and the state is blank once this returns.
  gWritesHandedOver.fetch_add(1, std::memory_order_acq_rel);
  serialQueue()->sync([] {
    consentState() = ConsentState{};
    gWritesRun.fetch_add(1, std::memory_order_acq_rel);
  });
}

// --- Pure functions ---

Settings APMConsentSettingsUtil::consentSettingsFromDictionary(
    const platform::Value::Dictionary& dictionary) {
  Settings settings;
  // Only keys that are consent types are copied, with their values as they are; other keys are
  // ignored.
  for (std::string_view type : kAPMConsentTypes) {
    auto it = dictionary.find(type);
    if (it != dictionary.end()) settings[std::string(type)] = it->second;
  }
  return settings;
}

Settings APMConsentSettingsUtil::consentSettingsFromPlist() {
  return consentSettingsFromInfoDictionary(platform::BundleInfo::main().infoDictionary());
}

Settings APMConsentSettingsUtil::consentSettingsFromInfoDictionary(
    const platform::Value::Dictionary& info) {
  struct Key {
    std::string_view plistKey;
    std::string_view type;
    bool stringOnly;
  };
  // Ad personalization takes only a string; the other keys also take non-string values read as
  // booleans.
  static constexpr Key kKeys[] = {
      {"DURUZI_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", kAPMConsentTypeAdStorage, false},
      {"DURUZI_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", kAPMConsentTypeAnalyticsStorage, false},
      {"DURUZI_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA", kAPMConsentTypeAdUserData, false},
      {"DURUZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS",
       kAPMConsentTypeAdPersonalization, true},
  };
  Settings settings;
  for (const Key& key : kKeys) {
    auto it = info.find(key.plistKey);
    if (it == info.end()) continue;
    const platform::Value& value = it->second;
    if (key.stringOnly && !value.isString()) continue;
    std::optional<bool> reading;
    if (value.isString()) {
      // An "eu_consent_policy" string is kept as it is only for the two EU-policy types. For a
      // storage type it goes through stringBoolValue: 'e' reads as false, so the type becomes
      // "denied".
      if (isEUPolicyType(key.type) && isValue(&value, kAPMConsentEUPolicy)) {
        settings[std::string(key.type)] = std::string(kAPMConsentEUPolicy);
        continue;
      }
      reading = stringBoolValue(*value.asString());
    } else {
      reading = value.toBool();
    }
    // A value that gives no boolean reading is skipped.
    if (!reading) continue;
    settings[std::string(key.type)] =
        std::string(*reading ? kAPMConsentGranted : kAPMConsentDenied);
  }
  return settings;
}

bool APMConsentSettingsUtil::didAdUserDataConsentChange(bool previousDenied) {
  // Reads the current state on the queue, so it first waits for all earlier writes.
  return isAdUserDataDenied() != previousDenied;
}

bool APMConsentSettingsUtil::isConsentSourceEqualPriority(int64_t source) {
  const int64_t current = consentSource();
  // TCF and the public API rank as equal to each other, in either order.
  return source == current ||
         (source == kAPMConsentSourceTCF && current == kAPMConsentSourcePublicAPI) ||
         (source == kAPMConsentSourcePublicAPI && current == kAPMConsentSourceTCF);
}

bool APMConsentSettingsUtil::isConsentSourceHigherPriority(int64_t source) {
  // Also true when the stored source's number is at least `source`, comparing the raw values.
  return isConsentSourceEqualPriority(source) || consentSource() >= source;
}

int64_t APMConsentSettingsUtil::diagnosticCodeForSource(int64_t source) {
  // Any source without a case, kAPMConsentSourceNone among them, gives 0.
  switch (source) {
    case kAPMConsentSourceTCF:
      return 7;
    case kAPMConsentSourcePublicAPI:
    case kAPMConsentSourceInternalAPI:
      return 5;
    case kAPMConsentSourcePublicStart:
      return 3;
    case kAPMConsentSourceInternalStart:
      return 4;
    default:
      return 0;
  }
}

bool APMConsentSettingsUtil::isValue(const platform::Value* value, std::string_view expected) {
  // Null and non-string values never match.
  if (!value || !value->isString()) return false;
  const std::string& text = *value->asString();
  // Lengths are compared first; the loop folds only ASCII letters, so "Granted" matches "granted".
  if (text.size() != expected.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (absl::ascii_tolower(static_cast<unsigned char>(text[i])) !=
        absl::ascii_tolower(static_cast<unsigned char>(expected[i]))) {
      return false;
    }
  }
  return true;
}
