// The raw-event metadata's inputs: the write keeps the last event's bytes while the inputs
// compare the same, so every input that changes a byte must also change the comparison.
#include "measurement/core/raw_event_metadata.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

APMUserAttribute attribute(const std::string& name, APMValue value, double setAt = 1700000000.25) {
  return *APMUserAttribute::initWithOrigin("app", name, std::move(value), setAt);
}

// Every part present and every field set, so that each edit below shows in the bytes.
APMRawEventMetadataInputs fullInputs() {
  APMRawEventMetadataInputs inputs;
  APMRawEventMetadataInputs::Identity& identity = inputs.identity.emplace();
  identity.appID = "com.example.vault";
  identity.fromAppStore = false;
  identity.appVersion = "1.2.3";
  identity.zmpAppID = "1:1024:ios:cafe";
  identity.libraryVersion = 120500;
  identity.installationID = "dRVv0gLp0000000000TEST";
  identity.sessionStitchingToken = "token-1";
  identity.appVersionMajor = 1;
  identity.appVersionMinor = 2;
  identity.appVersionRelease = 3;
  identity.consentSignals = "G111";
  identity.gateIDFA = false;
  identity.identifiers.appleConsentStatus = 2;  // not authorised: the gate would hold the ID back
  identity.identifiers.hasLimitedAdTracking = true;
  identity.identifiers.resettableDeviceID = "A0000000-0000-4000-8000-000000000001";
  identity.identifiers.readAppInstanceID = true;
  identity.identifiers.appInstanceID = "0123456789abcdef0123456789abcdef";
  identity.identifiers.limitedAdTracking = false;
  APMRawEventMetadataInputs::Consent& consent = inputs.consent.emplace();
  consent.diagnostics = "19999";
  consent.adUserDataDenied = false;
  consent.dmaRegion = true;
  consent.corePlatformServices = {"a", "b"};
  inputs.deviceModel = "x86_64";
  inputs.osVersion = "6.1";
  inputs.timezoneOffsetMinutes = 60;
  inputs.language = "de-ch";
  inputs.userAttributes = {attribute("color", APMValue(int64_t{5})),
                           attribute("score", APMValue(0.0))};
  inputs.personalizedAds =
      *APMUserAttribute::initWithOrigin("auto", "_npa", APMValue(int64_t{0}), 1700000000.25);
  inputs.odmValues[0] = APMRawEventMetadataInputs::ODMValue{1700000000250, "hashed"};
  inputs.linkedFeatures = 8;
  return inputs;
}

std::string bytesOf(const APMRawEventMetadataInputs& inputs) {
  return APMRawEventMetadataFromInputs(inputs).protoBuffer().value_or("");
}

TEST(RawEventMetadataTest, EveryInputThatChangesTheBytesChangesTheComparison) {
  using Inputs = APMRawEventMetadataInputs;
  struct Edit {
    const char* name;
    std::function<void(Inputs&)> edit;
  };
  const std::vector<Edit> edits = {
      {"app ID", [](Inputs& i) { i.identity->appID = "com.example.other"; }},
      {"from the store", [](Inputs& i) { i.identity->fromAppStore = true; }},
      {"app version", [](Inputs& i) { i.identity->appVersion = "1.2.4"; }},
      {"host app ID", [](Inputs& i) { i.identity->zmpAppID = ""; }},
      {"library version", [](Inputs& i) { i.identity->libraryVersion = 120600; }},
      {"installation ID", [](Inputs& i) { i.identity->installationID.reset(); }},
      {"stitching token", [](Inputs& i) { i.identity->sessionStitchingToken = "token-2"; }},
      {"major", [](Inputs& i) { i.identity->appVersionMajor = 2; }},
      {"minor", [](Inputs& i) { i.identity->appVersionMinor.reset(); }},
      {"release", [](Inputs& i) { i.identity->appVersionRelease = 4; }},
      {"consent signals", [](Inputs& i) { i.identity->consentSignals = "G101"; }},
      {"gate", [](Inputs& i) { i.identity->gateIDFA = true; }},
      {"tracking status", [](Inputs& i) { i.identity->identifiers.appleConsentStatus = 4; }},
      {"advertising ID",
       [](Inputs& i) {
         i.identity->identifiers.resettableDeviceID = "A0000000-0000-4000-8000-000000000002";
       }},
      {"app instance ID",
       [](Inputs& i) {
         i.identity->identifiers.appInstanceID = "fedcba9876543210fedcba9876543210";
       }},
      {"limited ad tracking", [](Inputs& i) { i.identity->identifiers.limitedAdTracking = true; }},
      {"no identity", [](Inputs& i) { i.identity.reset(); }},
      {"diagnostics", [](Inputs& i) { i.consent->diagnostics = "15999"; }},
      {"ad user data denied", [](Inputs& i) { i.consent->adUserDataDenied = true; }},
      {"DMA region", [](Inputs& i) { i.consent->dmaRegion = false; }},
      {"core platform services", [](Inputs& i) { i.consent->corePlatformServices = {"a"}; }},
      {"no remote configuration", [](Inputs& i) { i.consent.reset(); }},
      {"device model", [](Inputs& i) { i.deviceModel = "arm64"; }},
      {"system version", [](Inputs& i) { i.osVersion = "6.2"; }},
      {"time zone", [](Inputs& i) { i.timezoneOffsetMinutes = 120; }},
      {"language", [](Inputs& i) { i.language.reset(); }},
      {"a property's value",
       [](Inputs& i) { i.userAttributes[0] = attribute("color", APMValue(int64_t{6})); }},
      {"a property's set time",
       [](Inputs& i) {
         i.userAttributes[0] = attribute("color", APMValue(int64_t{5}), 1700000001.25);
       }},
      {"a property's zero sign",
       [](Inputs& i) { i.userAttributes[1] = attribute("score", APMValue(-0.0)); }},
      {"one property fewer", [](Inputs& i) { i.userAttributes.pop_back(); }},
      {"personalized ads", [](Inputs& i) { i.personalizedAds.reset(); }},
      {"on-device value", [](Inputs& i) { i.odmValues[0]->value = "other"; }},
      {"on-device set time", [](Inputs& i) { i.odmValues[0]->setTimestampMillis += 1; }},
      {"another on-device field",
       [](Inputs& i) {
         i.odmValues[3] = APMRawEventMetadataInputs::ODMValue{1, "group"};
       }},
      {"linked features", [](Inputs& i) { i.linkedFeatures = 9; }},
  };
  const Inputs base = fullInputs();
  const std::string baseBytes = bytesOf(base);
  ASSERT_FALSE(baseBytes.empty());
  EXPECT_TRUE(APMSameRawEventMetadataInputs(base, fullInputs()));
  EXPECT_EQ(bytesOf(fullInputs()), baseBytes);
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    Inputs changed = fullInputs();
    edit.edit(changed);
    EXPECT_NE(bytesOf(changed), baseBytes);
    EXPECT_FALSE(APMSameRawEventMetadataInputs(base, changed));
    EXPECT_FALSE(APMSameRawEventMetadataInputs(changed, base));
  }
}

}  // namespace
