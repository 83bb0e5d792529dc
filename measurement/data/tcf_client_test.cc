/*
 * Tests the TCF purpose logic of APMTCFData and the APMTCFClient that applies it. The first group
 * builds APMTCFData through APMTCFDataGenerator. It starts from a baseline that grants everything,
 * edits one field per case, and checks the reason codes, legal bases and purpose groups that come
 * out. The second group uses a fixture. The fixture writes "IABTCF_" values into the app's shared
 * defaults and sets the main bundle info. Its clients' hooks record every applied consent and
 * logged event into vectors, and the tests check what is logged, applied and persisted under the
 * client's suite. SetUp and TearDown reset the shared defaults and bundle info so one test's state
 * does not reach the next.
 */
#include "measurement/data/tcf_client.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "measurement/data/tcf_data.h"
#include "measurement/foundation/event_parameters.h"
#include "measurement/foundation/user_defaults.h"
#include "platform/foundation/bundle_info.h"
#include "testing/temp_container.h"

namespace {

using Settings = APMConsentSettingsUtil::Settings;

// A bit string of `length` "0"s with "1" at the given entries (counted from 1).
std::string bits(size_t length, std::initializer_list<int> set) {
  // Entries are counted from 1, so entry n writes index n - 1, and each entry must lie in
  // 1..length. Example: bits(4, {2}) gives "0100".
  std::string text(length, '0');
  for (int entry : set) text[entry - 1] = '1';
  return text;
}

// A publisher-restriction string whose vendor entry is `type`.
std::string restriction(char type) {
  // Every character is '3', which reads as no restriction. Only the last one, index 754, is
  // replaced, and that is the only character readFromUserDefaults keeps from a restriction string.
  std::string text(kAPMTCFVendorID, '3');
  text[kAPMTCFVendorID - 1] = type;
  return text;
}

// Both strings are 755 characters long; only entry 755 (index 754) is set in kVendorPresent.
// kVendorAbsent keeps that length, so the vendor reads as absent because its bit is '0', not
// because the string is short.
const std::string kVendorPresent = bits(kAPMTCFVendorID, {static_cast<int>(kAPMTCFVendorID)});
const std::string kVendorAbsent = bits(kAPMTCFVendorID, {});

// Data with the vendor present in both lists and every purpose bit set, changed by `edit`.
APMTCFData dataWith(const std::function<void(APMTCFDataGenerator&)>& edit) {
  // The generator starts with the switch off and every field empty, so each field the baseline
  // relies on is set here before `edit` overrides it.
  APMTCFDataGenerator g;
  g.isTCFDataEnabled = true;
  g.vendorConsents = kVendorPresent;
  g.vendorLegitimateInterests = kVendorPresent;
  // Ten set bits grant purposes 1 to 10 on both legal bases, while purpose 11 falls past the end
  // of the string.
  g.purposeConsents = "1111111111";
  g.purposeLegitimateInterests = "1111111111";
  // Version 4 is the lowest that passes canAccessAdUserDataPurpose.
  g.policyVersion = platform::Value(4);
  // Ten empty entries each read as restriction type 3, so no purpose is restricted until `edit`
  // writes a digit.
  g.publisherRestrictions = std::vector<std::string>(10, "");
  edit(g);
  return g.generateData();
}

// Each row names a purpose, an edit of the baseline and the expected reason code, traced through
// the legal basis and then the vendor and purpose bits. Example: purpose 3 with "1101111111" has
// the consent basis and the vendor present, but index 2 is '0', so the reason is 6. Purpose 11 is
// outside the ten restriction entries, so it reads as unrestricted and then as unregistered,
// giving 3.
TEST(TCFDataTest, ConsentReasonTable) {
  struct Row {
    const char* name;
    int64_t purpose;
    std::function<void(APMTCFDataGenerator&)> edit;
    int64_t reason;
  };
  const Row rows[] = {
      {"consent purpose granted", 1, [](APMTCFDataGenerator&) {}, 1},
      {"vendor absent from vendor consents", 1,
       [](APMTCFDataGenerator& g) { g.vendorConsents = kVendorAbsent; }, 4},
      {"754 characters leave the vendor out", 1,
       [](APMTCFDataGenerator& g) { g.vendorConsents = std::string(754, '1'); }, 4},
      {"no vendor consents at all", 3, [](APMTCFDataGenerator& g) { g.vendorConsents.reset(); }, 4},
      {"purpose consent bit not set", 3,
       [](APMTCFDataGenerator& g) { g.purposeConsents = "1101111111"; }, 6},
      {"purpose consent string too short", 4,
       [](APMTCFDataGenerator& g) { g.purposeConsents = "111"; }, 6},
      {"purpose one special treatment in CH", 1,
       [](APMTCFDataGenerator& g) {
         // Purpose 1's consent bit is cleared, so only the special treatment can make this row
         // come out granted.
         g.purposeConsents = "0111111111";
         g.isPurposeOneTreatmentEnabled = platform::Value(true);
         g.publisherCC = "CH";
       },
       1},
      {"special treatment needs CH", 1,
       [](APMTCFDataGenerator& g) {
         // Any country but "CH" disables the treatment, so the cleared consent bit is checked and
         // gives 6.
         g.purposeConsents = "0111111111";
         g.isPurposeOneTreatmentEnabled = platform::Value(true);
         g.publisherCC = "DE";
       },
       6},
      {"special treatment needs the vendor", 1,
       [](APMTCFDataGenerator& g) {
         // The treatment also needs the vendor in the vendor consents. Without it the code falls
         // through to the vendor check and gives 4; the number 1 counts as a true flag.
         g.vendorConsents = kVendorAbsent;
         g.isPurposeOneTreatmentEnabled = platform::Value(1);
         g.publisherCC = "CH";
       },
       4},
      {"restriction 2 on purpose 1 is a conflict", 1,
       [](APMTCFDataGenerator& g) { g.publisherRestrictions[0] = "2"; }, 8},
      {"restriction 0 is not allowed", 3,
       [](APMTCFDataGenerator& g) { g.publisherRestrictions[2] = "0"; }, 3},
      {"restriction 0 on a legitimate-interest purpose", 7,
       [](APMTCFDataGenerator& g) { g.publisherRestrictions[6] = "0"; }, 3},
      {"legitimate interest granted", 7, [](APMTCFDataGenerator&) {}, 1},
      {"vendor absent from legitimate interests", 7,
       [](APMTCFDataGenerator& g) { g.vendorLegitimateInterests = kVendorAbsent; }, 5},
      {"legitimate-interest bit not set", 7,
       [](APMTCFDataGenerator& g) { g.purposeLegitimateInterests = "1111110111"; }, 7},
      {"restriction 1 moves flexible purpose 7 to consent", 7,
       [](APMTCFDataGenerator& g) {
         // Restriction 1 on flexible purpose 7 moves it to the consent basis, so its consent bit
         // at index 6 decides and its legitimate-interest bit is not consulted.
         g.publisherRestrictions[6] = "1";
         g.purposeConsents = "1111110111";
       },
       6},
      {"restriction 1 on purpose 7 with its consent bit", 7,
       [](APMTCFDataGenerator& g) {
         // On the consent basis only the vendor consents matter, so removing the vendor from the
         // legitimate interests leaves the purpose granted.
         g.publisherRestrictions[6] = "1";
         g.vendorLegitimateInterests = kVendorAbsent;
       },
       1},
      {"restriction 3 is no restriction", 1,
       [](APMTCFDataGenerator& g) { g.publisherRestrictions[0] = "3"; }, 1},
      {"purpose not registered", 5, [](APMTCFDataGenerator&) {}, 3},
      {"purpose beyond the restrictions array", 11, [](APMTCFDataGenerator&) {}, 3},
  };
  // The row name is streamed into the failure message so a failing row can be told apart.
  for (const Row& row : rows) {
    APMTCFData data = dataWith(row.edit);
    EXPECT_EQ(data.consentReasonForPurposeGrantedWithRestrictionCheckForPurposeID(row.purpose),
              row.reason)
        << row.name;
  }
}

TEST(TCFDataTest, LegalBasisAndRestrictionTypes) {
  // Only the exact one-character strings "0", "1" and "2" map to their own types; anything else,
  // including an empty string, is 3.
  EXPECT_EQ(APMTCFData::publisherRestrictionTypeFromString("0"), 0);
  EXPECT_EQ(APMTCFData::publisherRestrictionTypeFromString("1"), 1);
  EXPECT_EQ(APMTCFData::publisherRestrictionTypeFromString("2"), 2);
  EXPECT_EQ(APMTCFData::publisherRestrictionTypeFromString("x"), 3);
  EXPECT_EQ(APMTCFData::publisherRestrictionTypeFromString(""), 3);
  // Purpose 2 (legitimate interest, flexible) with consent required switches to consent.
  EXPECT_EQ(dataWith([](APMTCFDataGenerator& g) {
              g.publisherRestrictions[1] = "1";
            }).legalBasisCheckFromPurposeID(2),
            2);
  // Purpose 1 (consent, not flexible) with legitimate interest required conflicts.
  EXPECT_EQ(dataWith([](APMTCFDataGenerator& g) {
              g.publisherRestrictions[0] = "2";
            }).legalBasisCheckFromPurposeID(1),
            1);
  // Purpose 9 is unrestricted and registered for legitimate interest, so its basis is 3. Purpose 6
  // is in no registration set, so it gets 0.
  EXPECT_EQ(dataWith([](APMTCFDataGenerator&) {}).legalBasisCheckFromPurposeID(9), 3);
  EXPECT_EQ(dataWith([](APMTCFDataGenerator&) {}).legalBasisCheckFromPurposeID(6), 0);
}

TEST(TCFDataTest, PurposeGroups) {
  APMTCFData all = dataWith([](APMTCFDataGenerator&) {});
  // The baseline grants purposes 1, 3, 4 and 7 with policy version 4, so all three groups pass.
  EXPECT_TRUE(all.isAdStoragePurposeGranted());
  EXPECT_TRUE(all.isAdPersonalizationPurposeGranted());
  EXPECT_TRUE(all.isAdUserDataPurposeGranted());
  // Policy version 2 (or none) denies ad user data whatever the bits.
  EXPECT_FALSE(dataWith([](APMTCFDataGenerator& g) {
                 g.policyVersion = platform::Value(2);
               }).isAdUserDataPurposeGranted());
  EXPECT_FALSE(dataWith([](APMTCFDataGenerator& g) {
                 g.policyVersion.reset();
               }).isAdUserDataPurposeGranted());
  // Personalization needs both 3 and 4.
  EXPECT_FALSE(dataWith([](APMTCFDataGenerator& g) {
                 // The four-character string still grants purposes 1 to 3, but purpose 4 at index
                 // 3 is '0' and gives reason 6.
                 g.purposeConsents = "1110";
               }).isAdPersonalizationPurposeGranted());
  // Ad user data needs 7 too.
  EXPECT_FALSE(dataWith([](APMTCFDataGenerator& g) {
                 // Purpose 7's index 6 lies past this six-character string, so its
                 // legitimate-interest bit reads as unset and gives reason 7.
                 g.purposeLegitimateInterests = "000000";
               }).isAdUserDataPurposeGranted());
}

// --- The client over real defaults files ---

struct LoggedEvent {
  // One call of the logInternalEvent hook, copied into owned strings because the hook receives
  // only views.
  std::string origin;
  std::string name;
  APMParameters parameters;
};

class TCFClientTest : public testing_support::TempContainerTest {
 protected:
  void SetUp() override {
    // Resetting first keeps values that an earlier test stored in the shared defaults from
    // carrying over.
    APMUserDefaults::resetSharedUserDefaults();
    // An empty info dictionary leaves the switch absent, which tcfDataEnabledFromInfoDictionary
    // reads as enabled.
    setInfo({});
  }
  void TearDown() override {
    // Clears the main bundle info so later tests do not see this fixture's dictionary.
    platform::BundleInfo::setMain(std::nullopt);
    APMUserDefaults::resetSharedUserDefaults();
  }

  void setInfo(platform::Value::Dictionary info) {
    // The bundle is rooted at the test container, so the dictionary given here is what the switch
    // is read from.
    platform::BundleInfo::setMain(platform::BundleInfo(containerRoot(), std::move(info)));
  }

  std::unique_ptr<APMTCFClient> makeClient() {
    APMTCFClient::Hooks hooks;
    // Each applied consent is recorded with its key, in call order; an empty applied_ means the
    // client set no consent.
    hooks.setConsent = [this](const Settings& consent, std::string_view key) {
      applied_.emplace_back(consent, std::string(key));
    };
    // The views are copied because they are only valid for the duration of the call.
    hooks.logInternalEvent = [this](std::string_view origin, std::string_view name,
                                    const APMParameters& parameters) {
      events_.push_back({std::string(origin), std::string(name), parameters});
    };
    return std::make_unique<APMTCFClient>(std::move(hooks));
  }

  // The standard defaults that the client reads "IABTCF_" values from; writing here plays the
  // consent platform's part.
  APMUserDefaults& appDefaults() { return *APMUserDefaults::sharedUserDefaults(); }

  // What a consent-management platform stores when the user accepts everything.
  void storeAcceptAll() {
    // The values grant purposes 1, 3 and 4 by consent and 7 by legitimate interest, with GDPR
    // applying and policy 4, so all three settings come out granted. Index 0 of the
    // legitimate-interest string is '0', which does not matter because purpose 1 is judged on
    // consent.
    APMUserDefaults& d = appDefaults();
    d.setObject(platform::Value(1), "IABTCF_gdprApplies");
    d.setObject(platform::Value(1), "IABTCF_EnableAdvertiserConsentMode");
    d.setObject(platform::Value(300), "IABTCF_CmpSdkID");
    d.setObject(platform::Value(4), "IABTCF_PolicyVersion");
    d.setObject(platform::Value(kVendorPresent), "IABTCF_VendorConsents");
    d.setObject(platform::Value(kVendorPresent), "IABTCF_VendorLegitimateInterests");
    d.setObject(platform::Value("11111111111"), "IABTCF_PurposeConsents");
    d.setObject(platform::Value("01111111111"), "IABTCF_PurposeLegitimateInterests");
    d.setObject(platform::Value("DE"), "IABTCF_PublisherCC");
  }

  std::string param(const LoggedEvent& event, const char* name) {
    auto it = event.parameters.find(name);
    return (it != event.parameters.end() && it->second.stringValue()) ? *it->second.stringValue()
                                                                      : "<none>";
  }

  std::vector<std::pair<Settings, std::string>> applied_;
  std::vector<LoggedEvent> events_;
};

const Settings kAllGranted = {
    {"ad_storage", "granted"}, {"ad_personalization", "granted"}, {"ad_user_data", "granted"}};

TEST_F(TCFClientTest, NothingStoredDoesNothing) {
  auto client = makeClient();
  client->setConsentFromTCFData();
  // With no "IABTCF_" values stored, only the version and switch entries appear. The test expects
  // nothing logged, applied or persisted.
  EXPECT_EQ(client->stringRepresentationFromTCFData(), "_v_=2,isTCFDataEnabled=1");
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(applied_.empty());
  APMUserDefaults persisted(kAPMTCFClientSuiteName);
  EXPECT_TRUE(persisted.objectForKey(kAPMTCFStringRepresentationKey).isNull());
}

TEST_F(TCFClientTest, SwitchOffIsLoggedAndStoredOnceButNotApplied) {
  // With the switch stored false, the test expects one "_tcf" event with origin "auto" but no
  // consent set.
  setInfo({{"DURUZI_ANALYTICS_TCF_DATA_ENABLED", false}});
  auto client = makeClient();
  client->setConsentFromTCFData();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].name, "_tcf");
  EXPECT_EQ(events_[0].origin, "auto");
  EXPECT_TRUE(applied_.empty());
  // The same state read again logs nothing further, so the count stays at one.
  client->setConsentFromTCFData();
  EXPECT_EQ(events_.size(), 1u);
  // A non-number switch counts as off.
  EXPECT_FALSE(
      APMTCFData::tcfDataEnabledFromInfoDictionary({{"DURUZI_ANALYTICS_TCF_DATA_ENABLED", "YES"}}));
  EXPECT_TRUE(APMTCFData::tcfDataEnabledFromInfoDictionary({}));
}

TEST_F(TCFClientTest, WithoutALoggerHookEventsGoToTheLibrarysInternalEventLogger) {
  setInfo({{"DURUZI_ANALYTICS_TCF_DATA_ENABLED", false}});
  std::vector<std::string> logged;
  // With empty Hooks, events are expected to reach the library-wide logger installed here. It is
  // reset to nullptr before the assertion so later tests are unaffected.
  APMSetInternalEventLogger(
      [&logged](std::string_view origin, std::string_view name, const APMParameters&) {
        logged.push_back(std::string(origin) + "/" + std::string(name));
      });
  APMTCFClient client(APMTCFClient::Hooks{});
  client.setConsentFromTCFData();
  APMSetInternalEventLogger(nullptr);
  EXPECT_EQ(logged, std::vector<std::string>{"auto/_tcf"});
}

TEST_F(TCFClientTest, FirstReadAppliesThenRepeatedReadDoesNothingThenChangeApplies) {
  storeAcceptAll();
  auto client = makeClient();
  client->setConsentFromTCFData();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(param(events_[0], "_tcfd"), "14I4f");
  EXPECT_EQ(param(events_[0], "_tcfd2"), "21111");
  EXPECT_EQ(param(events_[0], "_tcfm"), "01");  // no fix; changed from all denied
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0].first, kAllGranted);
  EXPECT_EQ(applied_[0].second, "consent_settings_tcf");

  APMUserDefaults persisted(kAPMTCFClientSuiteName);
  // The persisted record under the client's suite equals the string representation. Raw values
  // such as the CMP ID and the ten restriction entries are stored beside it.
  EXPECT_EQ(persisted.stringForKey(kAPMTCFStringRepresentationKey),
            client->stringRepresentationFromTCFData());
  EXPECT_EQ(persisted.objectForKey("IABTCF_CmpSdkID"), platform::Value(300));
  // Ten entries, because readFromUserDefaults adds one per purpose even when none is stored.
  EXPECT_EQ(persisted.arrayForKey("IABTCF_PublisherRestrictions")->size(), 10u);

  // A new client (a new launch) with unchanged values does nothing.
  auto again = makeClient();
  again->setConsentFromTCFData();
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(applied_.size(), 1u);

  // The user withdraws purpose 1: logged and applied, with the change flag set.
  appDefaults().setObject(platform::Value("01111111111"), "IABTCF_PurposeConsents");
  again->setConsentFromTCFData();
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(param(events_[1], "_tcfd2"), "26111");
  EXPECT_EQ(param(events_[1], "_tcfm"), "01");
  ASSERT_EQ(applied_.size(), 2u);
  // Purpose 1 now gives reason 6. That denies ad_storage, and ad_user_data too since it also needs
  // purpose 1, while purposes 3 and 4 keep personalization granted.
  EXPECT_EQ(applied_[1].first, (Settings{{"ad_storage", "denied"},
                                         {"ad_personalization", "granted"},
                                         {"ad_user_data", "denied"}}));

  // Only the CMP ID changes: logged, but the consent is the same.
  appDefaults().setObject(platform::Value(301), "IABTCF_CmpSdkID");
  again->setConsentFromTCFData();
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(param(events_[2], "_tcfm"), "00");
}

TEST_F(TCFClientTest, OneTimeVendorFixAppliesOnlyBeforeAVersionTwoRecordExists) {
  storeAcceptAll();
  // With the vendor absent from the vendor consents, purposes 1, 3 and 4 give reason 4, leaving
  // only purpose 7 granted.
  appDefaults().setObject(platform::Value(kVendorAbsent), "IABTCF_VendorConsents");
  auto client = makeClient();
  // readTCFData alone refreshes the data, so both predicates can be checked before any consent is
  // set.
  client->readTCFData();
  EXPECT_TRUE(client->shouldApplyTCFData());
  EXPECT_TRUE(client->shouldApplyOneTimeTCFVendorFix());
  client->setConsentFromTCFData();
  ASSERT_EQ(events_.size(), 1u);
  // The fix applies; the consent (purpose 7 only) matches the all-denied previous consent.
  EXPECT_EQ(param(events_[0], "_tcfm"), "10");
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0].first.at("ad_storage"), platform::Value("denied"));
  // Stored with "_v_=2": never again.
  EXPECT_FALSE(client->shouldApplyOneTimeTCFVendorFix());

  // An older record without the version entry lets the fix apply once more.
  APMUserDefaults(kAPMTCFClientSuiteName)
      .setObject(platform::Value("isTCFDataEnabled=1"), kAPMTCFStringRepresentationKey);
  EXPECT_TRUE(client->shouldApplyOneTimeTCFVendorFix());
  client->clearPersistedValues();
  EXPECT_TRUE(client->shouldApplyOneTimeTCFVendorFix());
}

TEST_F(TCFClientTest, NotAppliedWithoutConsentModeOrGDPR) {
  storeAcceptAll();
  // GDPR not applying is enough to keep the consent from being applied, while the event is still
  // logged.
  appDefaults().setObject(platform::Value(0), "IABTCF_gdprApplies");
  auto client = makeClient();
  client->setConsentFromTCFData();
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_TRUE(applied_.empty());
  EXPECT_EQ(param(events_[0], "_tcfd"), "14I4d");  // DMA, switch, consent mode
}

TEST_F(TCFClientTest, BundleParameterEncoding) {
  // One client is reused. Each row rewrites both stored values and the DMA flag before re-reading,
  // and the row's expected string is streamed as the failure label.
  auto client = makeClient();
  struct Row {
    std::optional<int64_t> cmp;
    std::optional<int64_t> policy;
    bool dma;
    const char* expected;
  };
  const Row rows[] = {
      {300, 4, true, "14I45"},    {std::nullopt, std::nullopt, false, "10004"},
      {4095, 63, false, "1___4"}, {4096, 64, false, "10004"},
      {-1, -1, true, "10005"},    {64, 10, false, "110a4"},
  };
  for (const Row& row : rows) {
    APMUserDefaults& d = appDefaults();
    // A row without a value stores a null Value rather than a number.
    d.setObject(row.cmp ? platform::Value(*row.cmp) : platform::Value(), "IABTCF_CmpSdkID");
    d.setObject(row.policy ? platform::Value(*row.policy) : platform::Value(),
                "IABTCF_PolicyVersion");
    client->setIsDMARegion(row.dma);
    client->readTCFData();
    EXPECT_EQ(client->tcfBundleParameterValue(), row.expected) << row.expected;
  }
  // With the second flag true, the first flag decides the first character: "11" when set, "01"
  // when not.
  EXPECT_EQ(APMTCFClient::tcfdMigrationParamValueForMigrationDidOccur(true, true), "11");
  EXPECT_EQ(APMTCFClient::tcfdMigrationParamValueForMigrationDidOccur(false, true), "01");
}

TEST_F(TCFClientTest, StringRepresentationListsPresentValuesInOrder) {
  storeAcceptAll();
  // restriction('1') puts "1" at index 754 of purpose 3's string. The read therefore keeps "1" as
  // the third of ten entries, and the other nine stay empty because nothing is stored for them,
  // giving "||1|||||||".
  appDefaults().setObject(platform::Value(restriction('1')), "IABTCF_PublisherRestrictions3");
  // A boolean true is stored for the treatment flag, and the representation shows it as 1.
  appDefaults().setObject(platform::Value(true), "IABTCF_PurposeOneTreatment");
  auto client = makeClient();
  client->readTCFData();
  EXPECT_EQ(client->stringRepresentationFromTCFData(),
            "_v_=2,isTCFDataEnabled=1,isAdvertiserConsentModeEnabled=1,cmpSDKID=300,"
            "hasDuruziInVendorConsents=1,hasDuruziInVendorLegitimateInterests=1,gdprApplies=1,"
            "policyVersion=4,purposeConsents=11111111111,"
            "purposeLegitimateInterests=01111111111,publisherRestrictions=||1|||||||,"
            "isPurposeOneTreatmentEnabled=1,publisherCC=DE");
}

TEST_F(TCFClientTest, BadInputFallsBackWithoutCrashing) {
  APMUserDefaults& d = appDefaults();
  // Keys of the wrong kind read as absent.
  d.setObject(platform::Value("1"), "IABTCF_gdprApplies");
  d.setObject(platform::Value("yes"), "IABTCF_EnableAdvertiserConsentMode");
  d.setObject(platform::Value(1), "IABTCF_VendorConsents");
  d.setObject(platform::Value::Array{platform::Value("1")}, "IABTCF_PurposeConsents");
  d.setObject(platform::Value("four"), "IABTCF_PolicyVersion");
  // A truncated restriction string is no restriction; a malformed bit string has no bits.
  d.setObject(platform::Value(std::string(754, '0')), "IABTCF_PublisherRestrictions1");
  // At 2000 characters the string reaches index 754, but the 'x' found there is not a set bit.
  d.setObject(platform::Value(std::string(2000, 'x')), "IABTCF_VendorLegitimateInterests");
  // A huge purpose string and a huge CMP ID.
  d.setObject(platform::Value(std::string(1 << 20, '1')), "IABTCF_PurposeLegitimateInterests");
  d.setObject(platform::Value(int64_t{1} << 62), "IABTCF_CmpSdkID");
  auto client = makeClient();
  client->setConsentFromTCFData();
  const APMTCFData& data = client->tcfData();
  EXPECT_FALSE(data.gdprApplies());
  EXPECT_FALSE(data.isAdvertiserConsentModeEnabled());
  EXPECT_FALSE(data.vendorConsents());
  EXPECT_FALSE(data.purposeConsents());
  EXPECT_FALSE(data.policyVersion());
  // Purpose 1's entry is empty because its stored string was too short, so it reads as type 3.
  EXPECT_EQ(data.publisherRestrictionForPurposeID(1), 3);
  EXPECT_FALSE(data.hasDuruziInVendorLegitimateInterests());
  // GDPR and the consent-mode flag both read as absent, so nothing is applied, though one event is
  // still logged.
  EXPECT_FALSE(client->shouldApplyTCFData());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(param(events_[0], "_tcfd"), "10005");
  EXPECT_EQ(param(events_[0], "_tcfd2"), "24445");
  EXPECT_TRUE(applied_.empty());
}

}  // namespace
