/*
 * Tests APMConsentSettingsUtil only through its static readers and writers: each test starts from
 * resetForTesting, runs writes from the test thread, then reads back the layers, source, version,
 * signals, diagnostics and bundle consent. Writers are asynchronous and readers synchronous on the
 * same serial queue, so every read placed right after a write must already see it; the bundle
 * tests rely on exactly that. Row tables cover priority comparison, effective values through
 * defaults, delegations and regional defaults, diagnostic codes per source, and Info.plist
 * parsing. One test drives every writer the header declares, from randomly generated states.
 */
#include "measurement/data/consent_settings_util.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dispatch/test_support.h"

namespace {

using Settings = APMConsentSettingsUtil::Settings;
using Util = APMConsentSettingsUtil;

// The consent state is process-wide and static, so resetting it in both SetUp and TearDown keeps
// any test from seeing values left by another test.
class ConsentSettingsTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  void SetUp() override { Util::resetForTesting(); }
  void TearDown() override { Util::resetForTesting(); }
};

// With nothing set, both storage characters of the signal are "-" and every diagnostic code is 9.
// Neither storage type is denied, so the description calls both granted.
TEST_F(ConsentSettingsTest, StartsEmptyWithSourceHundredAndVersionOne) {
  EXPECT_FALSE(Util::consentSettings());
  EXPECT_FALSE(Util::defaultSettings());
  EXPECT_EQ(Util::consentSource(), 100);
  EXPECT_EQ(Util::version(), 1);
  EXPECT_EQ(Util::consentSignals(), "G1--");
  EXPECT_EQ(Util::consentDiagnostics(), "19999");
  EXPECT_FALSE(Util::isAdStorageDenied());
  EXPECT_FALSE(Util::isAdUserDataDenied());
  EXPECT_EQ(Util::adPersonalization(), std::nullopt);
  EXPECT_EQ(Util::description(), "ad_storage is granted. analytics_storage is granted.");
}

// Worked rows: current 30 and offered 10 gives higher but not equal, because 10 is stronger. 5
// against 10 counts as equal in either direction. Current 10 and offered 30 gives neither, because
// 30 is weaker.
TEST_F(ConsentSettingsTest, PriorityMatrix) {
  struct Row {
    int64_t current;
    int64_t offered;
    bool equal;
    bool higher;
  };
  const Row rows[] = {
      {100, 40, false, true}, {40, 40, true, true},   {30, 40, false, false},
      {30, 10, false, true},  {30, 30, true, true},   {5, 10, true, true},
      {10, 5, true, true},    {5, 5, true, true},     {10, 20, false, false},
      {5, 20, false, false},  {20, 5, false, true},   {40, 100, false, false},
      {100, 100, true, true}, {10, 30, false, false},
  };
  // setConsentSource is queued asynchronously, and the two comparisons after it run on the same
  // queue, so they compare against this row's source.
  for (const Row& row : rows) {
    Util::setConsentSource(row.current);
    EXPECT_EQ(Util::isConsentSourceEqualPriority(row.offered), row.equal)
        << row.current << " vs " << row.offered;
    EXPECT_EQ(Util::isConsentSourceHigherPriority(row.offered), row.higher)
        << row.current << " vs " << row.offered;
  }
}

// A plain {} in a row leaves that layer as an empty optional, so it is absent; Settings{} would
// instead be a present but empty layer.
struct EffectiveCase {
  const char* name;
  std::optional<Settings> settings;
  std::optional<Settings> defaults;
  std::optional<Settings> delegations;
  std::optional<Settings> regional;
  bool adStorageDenied;
  bool analyticsDenied;
  bool adUserDataDenied;
  std::optional<int64_t> adPersonalization;
  std::string signals;
  std::string diagnostics;
};

TEST_F(ConsentSettingsTest, EffectiveValues) {
  // Worked case "delegation to a denied type": ad_user_data has no setting and is delegated to
  // ad_storage, which is denied. So isAdUserDataDenied is true, and the diagnostics read "10929":
  // 0 for the explicit ad_storage, 9 for each unset type, 2 for the delegated one. In "server
  // defaults" a denied ad_storage default leaves isAdStorageDenied false, because the storage
  // readers consult only the settings.
  const EffectiveCase cases[] = {
      {"upper-case Denied counts",
       Settings{{"ad_storage", "Denied"}},
       {},
       {},
       {},
       true,
       false,
       false,
       std::nullopt,
       "G10-",
       "10999"},
      {"a number is neither",
       Settings{{"ad_storage", 1}, {"analytics_storage", "granted"}},
       {},
       {},
       {},
       false,
       false,
       false,
       std::nullopt,
       "G1-1",
       "10099"},
      {"eu policy without regional default is denied",
       Settings{{"ad_user_data", "eu_consent_policy"}},
       {},
       {},
       {},
       false,
       false,
       true,
       std::nullopt,
       "G1--",
       "19989"},
      {"eu policy with regional granted",
       Settings{{"ad_user_data", "EU_CONSENT_POLICY"}},
       {},
       {},
       Settings{{"ad_user_data", "granted"}},
       false,
       false,
       false,
       std::nullopt,
       "G1--",
       "19989"},
      {"delegation to a denied type",
       Settings{{"ad_storage", "denied"}},
       {},
       Settings{{"ad_user_data", "ad_storage"}},
       {},
       true,
       false,
       true,
       std::nullopt,
       "G10-",
       "10929"},
      {"delegation to an unset type falls back to the default",
       Settings{},
       Settings{{"ad_user_data", "denied"}},
       Settings{{"ad_user_data", "ad_storage"}},
       {},
       false,
       false,
       true,
       std::nullopt,
       "G1--",
       "19929"},
      {"server defaults for non-storage types only",
       std::nullopt,
       Settings{{"ad_storage", "denied"}, {"ad_personalization", "granted"}},
       {},
       {},
       false,
       false,
       false,
       1,
       "G1--",
       "19991"},
      {"personalization eu with regional denied",
       Settings{{"ad_personalization", "eu_consent_policy"}},
       {},
       {},
       Settings{{"ad_personalization", "denied"}},
       false,
       false,
       false,
       0,
       "G1--",
       "19998"},
      {"both storage types set",
       Settings{{"ad_storage", "granted"}, {"analytics_storage", "denied"}},
       {},
       {},
       {},
       false,
       true,
       false,
       std::nullopt,
       "G110",
       "10099"},
  };
  // Each case resets first, and all four setters run even for absent layers, so nothing from the
  // previous case leaks in. A nullopt settings write also returns the source to 100.
  for (const EffectiveCase& c : cases) {
    Util::resetForTesting();
    Util::setConsentSettings(c.settings);
    Util::setDefaultSettings(c.defaults);
    Util::setDelegatedSettings(c.delegations);
    Util::setRegionalDefaults(c.regional);
    EXPECT_EQ(Util::isAdStorageDenied(), c.adStorageDenied) << c.name;
    EXPECT_EQ(Util::isAnalyticsStorageDenied(), c.analyticsDenied) << c.name;
    EXPECT_EQ(Util::isAdUserDataDenied(), c.adUserDataDenied) << c.name;
    EXPECT_EQ(Util::adPersonalization(), c.adPersonalization) << c.name;
    EXPECT_EQ(Util::consentSignals(), c.signals) << c.name;
    EXPECT_EQ(Util::consentDiagnostics(), c.diagnostics) << c.name;
  }
}

// For each source, a single ad_storage update must put that source's code in ad_storage's position
// only, while the other three stay 9.
TEST_F(ConsentSettingsTest, DiagnosticCodesFollowTheSourceThatSetEachType) {
  struct Row {
    int64_t source;
    char code;
  };
  for (const Row& row :
       {Row{5, '7'}, Row{10, '5'}, Row{30, '5'}, Row{20, '3'}, Row{40, '4'}, Row{50, '0'}}) {
    Util::resetForTesting();
    Util::setDefaultSettings(Settings{});  // a layer, so unset types keep their stored codes
    // The update must overwrite this stored 0. The row for the unlisted source 50 also expects 0,
    // so that row checks only that unknown sources map to 0.
    Util::setDiagnosticSource(0, "ad_storage");
    Util::updateSettings(Settings{{"ad_storage", "granted"}}, row.source);
    EXPECT_EQ(Util::consentSource(), row.source);
    EXPECT_EQ(Util::consentDiagnostics(), std::string("1") + row.code + "999") << row.source;
  }
  // Without a table, updateSettings:consentSource: records no codes; setConsentSource does.
  Util::resetForTesting();
  // The update happens before any layer exists. Once an empty default layer is set, ad_storage
  // shows code 0 rather than 7.
  Util::updateSettings(Settings{{"ad_storage", "granted"}}, 5);
  Util::setDefaultSettings(Settings{});
  EXPECT_EQ(Util::consentDiagnostics(), "10999");
  // Setting the source refreshes the diagnostics, so the set ad_storage takes code 4 for source
  // 40, while unset types stay 9.
  Util::setConsentSource(40);
  EXPECT_EQ(Util::consentDiagnostics(), "14999");
}

TEST_F(ConsentSettingsTest, WritersMergeReplaceAndClear) {
  // The first merge sets source 10. The second merge, without a source, overwrites ad_storage,
  // adds analytics_storage, and keeps both ad_personalization and the source.
  Util::updateSettings(Settings{{"ad_storage", "granted"}, {"ad_personalization", "denied"}}, 10);
  Util::updateSettings(Settings{{"ad_storage", "denied"}, {"analytics_storage", "granted"}});
  EXPECT_EQ(Util::consentSettings(), (Settings{{"ad_storage", "denied"},
                                               {"analytics_storage", "granted"},
                                               {"ad_personalization", "denied"}}));
  EXPECT_EQ(Util::consentSource(), 10);
  EXPECT_EQ(Util::description(),
            "ad_storage is denied. analytics_storage is granted. ad_personalization is denied.");

  // The key itself is removed, not set to some value, so adPersonalization has no answer and the
  // dictionary no longer holds the key.
  Util::unsetAdPersonalization();
  EXPECT_EQ(Util::adPersonalization(), std::nullopt);
  EXPECT_EQ(Util::consentSettings()->count("ad_personalization"), 0u);

  // Only 1 and 2 are accepted, so 3 and 0 are ignored and 2 remains.
  Util::setVersion(2);
  Util::setVersion(3);
  Util::setVersion(0);
  EXPECT_EQ(Util::version(), 2);

  // Clearing the settings also returns the source to 100.
  Util::setConsentSettings(std::nullopt);
  EXPECT_EQ(Util::consentSource(), 100);
  EXPECT_FALSE(Util::consentSettings());

  Util::setConsentSettings(Settings{{"ad_storage", "denied"}});
  Util::setConsentSource(5);
  Util::setDefaultSettings(Settings{{"ad_user_data", "denied"}});
  Util::clearAllSettings();
  EXPECT_EQ(Util::consentSource(), 100);
  EXPECT_FALSE(Util::consentSettings());
  EXPECT_FALSE(Util::defaultSettings());
  // clearAllSettings drops the source, settings, defaults and diagnostics, but keeps the version
  // set earlier.
  EXPECT_EQ(Util::version(), 2);  // the version survives a clear
  EXPECT_EQ(Util::consentDiagnostics(), "19999");
}

// What a bundle carries (signals, diagnostics, ad user data denied) is read at once after every
// kind of write, from the thread that wrote, and matches the readers of each part; every write
// that changes it shows, so an answer kept across a write would turn a row red.
TEST_F(ConsentSettingsTest, BundleConsentFollowsEveryWriter) {
  // changesTheBundle is judged against the state left by the earlier rows, since the rows run in
  // order on one shared state.
  struct Row {
    const char* write;
    std::function<void()> run;
    bool changesTheBundle;
  };
  const std::vector<Row> rows = {
      {"updateSettings",
       [] {
         Util::updateSettings(Settings{{"ad_storage", "denied"}});
       },
       true},
      {"setDefaultSettings",
       [] {
         Util::setDefaultSettings(Settings{{"ad_personalization", "denied"}});
       },
       true},
      {"setDelegatedSettings",
       [] {
         Util::setDelegatedSettings(Settings{{"ad_user_data", "ad_storage"}});
       },
       true},
      {"setConsentSource", [] { Util::setConsentSource(40); }, true},
      {"updateSettings with a source",
       [] {
         Util::updateSettings(Settings{{"analytics_storage", "denied"}}, 10);
       },
       true},
      {"setDiagnosticSource", [] { Util::setDiagnosticSource(3, "ad_storage"); }, true},
      {"updateSettings (ad_personalization)",
       [] {
         Util::updateSettings(Settings{{"ad_personalization", "granted"}}, 20);
       },
       true},
      {"unsetAdPersonalization", [] { Util::unsetAdPersonalization(); }, true},
      {"setRegionalDefaults",
       [] {
         // At this point no setting holds "eu_consent_policy", so a regional default changes
         // nothing a bundle carries.
         Util::setRegionalDefaults(Settings{{"ad_storage", "granted"}});
       },
       false},
      {"setVersion", [] { Util::setVersion(2); }, false},
      {"setConsentSettings", [] { Util::setConsentSettings(std::nullopt); }, true},
      {"updateSettings again",
       [] {
         Util::updateSettings(Settings{{"ad_storage", "granted"}});
       },
       true},
      {"clearAllSettings", [] { Util::clearAllSettings(); }, true},
      {"updateSettings after the clear",
       [] {
         Util::updateSettings(Settings{{"analytics_storage", "denied"}});
       },
       true},
      {"resetForTesting", [] { Util::resetForTesting(); }, true},
  };
  // Compares the three parts a bundle carries, field by field.
  auto same = [](const Util::BundleConsent& a, const Util::BundleConsent& b) {
    return a.signals == b.signals && a.diagnostics == b.diagnostics &&
           a.adUserDataDenied == b.adUserDataDenied;
  };
  Util::BundleConsent before = Util::bundleConsent();
  for (const Row& row : rows) {
    // Read twice before the write: the second read is the kept one.
    ASSERT_TRUE(same(Util::bundleConsent(), before)) << row.write;
    row.run();
    // Read at once, from the thread that issued the write, so the write must already be visible.
    const Util::BundleConsent after = Util::bundleConsent();
    // Each part must equal the answer of its own reader, read separately on the queue.
    EXPECT_EQ(after.signals, Util::consentSignals()) << row.write;
    EXPECT_EQ(after.diagnostics, Util::consentDiagnostics()) << row.write;
    EXPECT_EQ(after.adUserDataDenied, Util::isAdUserDataDenied()) << row.write;
    EXPECT_EQ(!same(after, before), row.changesTheBundle)
        << row.write << ": " << before.signals << " " << before.diagnostics << " "
        << before.adUserDataDenied << " -> " << after.signals << " " << after.diagnostics << " "
        << after.adUserDataDenied;
    // This row's result becomes the baseline that the next row's write is compared against.
    before = after;
  }
}

// Every writer the class declares, each from the states a generated sequence of writes makes: a
// bundle's consent is read (and kept) before each write and read after it, and must match the
// readers of each part, which always read on the queue. The writers are taken from the class's
// header (its "Writers" section), so a writer declared tomorrow fails this row until it is given
// its arguments below; the states are generated (every consent type absent or set to each value
// a caller may store, every layer, every source), not listed, so a writer whose change shows only
// in some state (regional defaults, under "eu_consent_policy") meets that state.
TEST_F(ConsentSettingsTest, EveryDeclaredWriterIsSeenByTheNextBundleFromGeneratedStates) {
  // A fixed seed makes every run draw the same sequence, so a failing step reproduces.
  std::mt19937 random(20261217);
  // Draws uniformly enough for coverage from any fixed-size array by taking the generator's value
  // modulo its size.
  auto pick = [&](const auto& options) { return options[random() % std::size(options)]; };
  const std::string types[] = {"ad_storage", "analytics_storage", "ad_user_data",
                               "ad_personalization"};
  // "Denied" exercises the case-insensitive comparison, and "other" is a string that is neither
  // granted nor denied.
  const std::string values[] = {"granted", "denied", "eu_consent_policy", "Denied", "other"};
  // Each of the four types is present with probability one half, holding one of the values above.
  auto settings = [&] {
    Settings made;
    for (const std::string& type : types) {
      if (random() % 2) made[type] = platform::Value(pick(values));
    }
    return made;
  };
  // Each type is delegated with probability one third, to any of the four types, itself included.
  auto delegations = [&] {
    Settings made;
    for (const std::string& type : types) {
      if (random() % 3 == 0) made[type] = platform::Value(pick(types));
    }
    return made;
  };
  // One time in four the layer is removed entirely instead of being replaced.
  auto maybe = [&](Settings made) -> std::optional<Settings> {
    if (random() % 4 == 0) return std::nullopt;
    return made;
  };
  // 7 is not one of the named sources, so unknown source numbers are reached too.
  const int64_t sources[] = {5, 10, 20, 30, 40, 100, 7};
  // Each writer the header declares, with arguments drawn from the generator.
  const std::map<std::string, std::function<void()>> writers = {
      {"setConsentSettings", [&] { Util::setConsentSettings(maybe(settings())); }},
      {"setDefaultSettings", [&] { Util::setDefaultSettings(maybe(settings())); }},
      {"setDelegatedSettings", [&] { Util::setDelegatedSettings(maybe(delegations())); }},
      {"setRegionalDefaults", [&] { Util::setRegionalDefaults(maybe(settings())); }},
      {"setConsentSource", [&] { Util::setConsentSource(pick(sources)); }},
      {"setVersion", [&] { Util::setVersion(static_cast<int64_t>(random() % 4)); }},
      {"updateSettings",
       [&] {
         // Both overloads sit under one name, since the header scan yields "updateSettings" once.
         if (random() % 2) {
           Util::updateSettings(settings());
         } else {
           Util::updateSettings(settings(), pick(sources));
         }
       }},
      {"setDiagnosticSource",
       [&] { Util::setDiagnosticSource(static_cast<int64_t>(random() % 10), pick(types)); }},
      {"unsetAdPersonalization", [&] { Util::unsetAdPersonalization(); }},
      {"clearAllSettings", [&] { Util::clearAllSettings(); }},
  };
  // The header's writers, read from the source.
  std::set<std::string> declared;
  {
    // Reads the header text from the source tree named by VELLUM_SOURCE_DIR, at the path relative
    // to it.
    std::ifstream in(std::filesystem::path(VELLUM_SOURCE_DIR) /
                     "measurement/data/consent_settings_util.h");
    std::stringstream text;
    text << in.rdbuf();
    const std::string header = text.str();
    // The section runs from the Writers marker to the next "// --- " marker. If the marker is
    // missing, from is npos and the assertion below stops the test.
    const size_t from = header.find("// --- Writers");
    const size_t to = header.find("// --- ", from + 1);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const std::string section = header.substr(from, to - from);
    // Matches "static", a one-word return type, then a name followed by "("; the captured name is
    // the method. The set keeps one entry for the two updateSettings overloads.
    static const std::regex writer(R"re(static\s+\w+\s+(\w+)\s*\()re");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), writer);
         it != std::sregex_iterator(); ++it) {
      declared.insert((*it)[1].str());
    }
  }
  // An empty set would mean the pattern matched nothing, which would make the comparison below
  // meaningless.
  ASSERT_FALSE(declared.empty());
  std::set<std::string> driven;
  for (const auto& [name, write] : writers) driven.insert(name);
  // Equality fails both ways: for a declared writer with no driver here, and for a driver whose
  // name is no longer declared.
  EXPECT_EQ(driven, declared) << "every writer the header declares is driven here, and no other";

  auto same = [](const Util::BundleConsent& a, const Util::BundleConsent& b) {
    return a.signals == b.signals && a.diagnostics == b.diagnostics &&
           a.adUserDataDenied == b.adUserDataDenied;
  };
  // A map gives no random access, so the names are copied into a vector to be indexed by a random
  // number.
  std::vector<std::string> names;
  for (const auto& [name, write] : writers) names.push_back(name);
  std::map<std::string, int> changedTheBundle;
  for (int step = 0; step < 3000; ++step) {
    const std::string& name = names[random() % names.size()];
    // Kept before the write and compared with the read after it to count real changes.
    const Util::BundleConsent before = Util::bundleConsent();
    writers.at(name)();
    const Util::BundleConsent after = Util::bundleConsent();
    SCOPED_TRACE(::testing::Message() << "step " << step << ", " << name);
    // ASSERT stops at the first mismatch, and SCOPED_TRACE above shows the step and writer that
    // caused it.
    ASSERT_EQ(after.signals, Util::consentSignals());
    ASSERT_EQ(after.diagnostics, Util::consentDiagnostics());
    ASSERT_EQ(after.adUserDataDenied, Util::isAdUserDataDenied());
    if (!same(before, after)) ++changedTheBundle[name];
  }
  // Every writer that can change what a bundle carries did so in the sequence (the version is
  // not in a bundle's consent).
  for (const std::string& name : names) {
    // setVersion is skipped, because the version never changes a bundle.
    if (name == "setVersion") continue;
    // With the fixed seed the counts are the same on every run, so a zero means the generated
    // states never reached what that writer changes.
    EXPECT_GT(changedTheBundle[name], 0) << name << " never changed the bundle: the states did "
                                         << "not reach what it writes";
  }
}

TEST_F(ConsentSettingsTest, AdUserDataChangeIsComparedWithTheEarlierAnswer) {
  // Nothing set means ad user data is not denied, which matches the false passed in.
  EXPECT_FALSE(Util::didAdUserDataConsentChange(false));
  Util::updateSettings(Settings{{"ad_user_data", "denied"}});
  // Now denied, so it differs from false but not from true.
  EXPECT_TRUE(Util::didAdUserDataConsentChange(false));
  EXPECT_FALSE(Util::didAdUserDataConsentChange(true));
}

TEST_F(ConsentSettingsTest, DescriptionShowsTheRegionalDefaultOfAnEUPolicySetting) {
  Util::setConsentSettings(Settings{{"ad_user_data", "eu_consent_policy"}});
  // The resolved value comes first and the stored policy follows in parentheses; with no regional
  // default the policy resolves to denied.
  EXPECT_EQ(Util::description(),
            "ad_storage is granted. analytics_storage is granted. ad_user_data is denied "
            "(eu_consent_policy).");
  Util::setRegionalDefaults(Settings{{"ad_user_data", "granted"}});
  EXPECT_EQ(Util::description(),
            "ad_storage is granted. analytics_storage is granted. ad_user_data is granted "
            "(eu_consent_policy).");
}

TEST_F(ConsentSettingsTest, InfoPlistDefaults) {
  struct Row {
    const char* name;
    platform::Value::Dictionary info;
    Settings expected;
  };
  // Booleans, numbers and "YES"/"no" strings are read for the storage and user-data keys. The
  // personalization key is taken only as a string. "eu_consent_policy" in any letter case is kept
  // for ad_user_data and ad_personalization, while ad_storage given it becomes denied. Arrays and
  // dictionaries add no entry.
  const Row rows[] = {
      {"NO denies ad storage",
       {{"DURUZI_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", false}},
       {{"ad_storage", "denied"}}},
      {"numbers and strings read as booleans",
       {{"DURUZI_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", 1},
        {"DURUZI_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA", "YES"},
        {"DURUZI_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", "no"}},
       {{"analytics_storage", "granted"}, {"ad_user_data", "granted"}, {"ad_storage", "denied"}}},
      {"a boolean for personalization is ignored",
       {{"DURUZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS", true}},
       {}},
      {"a string for personalization counts",
       {{"DURUZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS", "true"}},
       {{"ad_personalization", "granted"}}},
      {"eu policy in any case, only for the two non-storage types",
       {{"DURUZI_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA", "EU_Consent_Policy"},
        {"DURUZI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS", "eu_consent_policy"},
        {"DURUZI_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", "eu_consent_policy"}},
       {{"ad_user_data", "eu_consent_policy"},
        {"ad_personalization", "eu_consent_policy"},
        {"ad_storage", "denied"}}},
      {"unusable kinds give no entry",
       {{"DURUZI_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", platform::Value::Array{}},
        {"DURUZI_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", platform::Value::Dictionary{}}},
       {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Util::consentSettingsFromInfoDictionary(row.info), row.expected) << row.name;
  }
}

TEST_F(ConsentSettingsTest, ServerNumberingAndDictionaryFilter) {
  // Server indexes 1 to 4 map to the types in their fixed order, and values 1 and 2 to granted and
  // denied. Anything else gives an empty string.
  EXPECT_EQ(APMConsentTypeKeyForIndex(1), "ad_storage");
  EXPECT_EQ(APMConsentTypeKeyForIndex(4), "ad_personalization");
  EXPECT_EQ(APMConsentTypeKeyForIndex(0), "");
  EXPECT_EQ(APMConsentTypeKeyForIndex(5), "");
  EXPECT_EQ(APMConsentValueString(1), "granted");
  EXPECT_EQ(APMConsentValueString(2), "denied");
  EXPECT_EQ(APMConsentValueString(3), "");
  // The filter drops the unknown key "other" and keeps the number 7 unchanged under ad_user_data,
  // because values are not checked.
  EXPECT_EQ(Util::consentSettingsFromDictionary(
                {{"ad_storage", "granted"}, {"other", "denied"}, {"ad_user_data", 7}}),
            (Settings{{"ad_storage", "granted"}, {"ad_user_data", 7}}));
}

}  // namespace
