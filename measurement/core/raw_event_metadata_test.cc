// The raw-event metadata's inputs: the write keeps the last event's bytes while the inputs
// compare the same, so every input that changes a byte must also change the comparison.
#include "measurement/core/raw_event_metadata.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "testing/aggregate_fields.h"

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

// One edit of one part of the inputs, found by walking them: the walk numbers every edit it can
// make of every member, at every depth (each member of each struct, each element of each array
// and list, an optional's presence and then its contents), and makes the one numbered `target`.
// The edits come from the types: a member added to any of the structs is walked and edited
// without a row of its own, and a member of a type the walk cannot edit does not compile.
class InputEdit {
 public:
  explicit InputEdit(size_t target) : target_(target) {}

  // Makes the edit numbered `target` in `inputs`; false when the walk has fewer edits.
  bool apply(APMRawEventMetadataInputs& inputs) {
    walk(inputs, "inputs");
    return made_;
  }
  const std::string& where() const { return where_; }
  // The top-level member the edit was made in (its index in the struct).
  size_t topMember() const { return topMember_; }

 private:
  template <typename T>
  struct IsOptional : std::false_type {};
  template <typename T>
  struct IsOptional<std::optional<T>> : std::true_type {};
  template <typename T>
  struct IsVector : std::false_type {};
  template <typename T>
  struct IsVector<std::vector<T>> : std::true_type {};
  template <typename T>
  struct IsArray : std::false_type {};
  template <typename T, size_t N>
  struct IsArray<std::array<T, N>> : std::true_type {};

  // Whether this is the edit to make; counts it either way.
  bool take(const std::string& what) {
    if (made_ || next_++ != target_) return false;
    made_ = true;
    where_ = what;
    topMember_ = currentTop_;
    return true;
  }

  static APMValue changed(const APMValue& value) {
    if (value.isDouble()) {
      // A zero becomes a negative zero: doubles must compare to the bit.
      const double d = value.doubleValue();
      return APMValue(d == 0 ? -d : std::nextafter(d, std::numeric_limits<double>::infinity()));
    }
    if (value.isInt64()) return APMValue(value.int64Value() + 1);
    if (value.isString()) return APMValue(*value.stringValue() + "x");
    return APMValue(int64_t{1});
  }

  // A user attribute is a class: its parts are what it is made of.
  void walkAttribute(APMUserAttribute& attribute, const std::string& path) {
    auto remade = [&](std::string origin, std::string name, APMValue value, double setAt) {
      std::optional<APMUserAttribute> made =
          APMUserAttribute::initWithOrigin(origin, name, std::move(value), setAt);
      ASSERT_TRUE(made.has_value()) << path;
      attribute = *std::move(made);
    };
    const APMUserAttribute a = attribute;
    if (take(path + ".origin"))
      remade(a.origin() == "app" ? "auto" : "app", a.name(), a.value(), a.lastSetTimestamp());
    if (take(path + ".name")) remade(a.origin(), a.name() + "x", a.value(), a.lastSetTimestamp());
    if (take(path + ".value"))
      remade(a.origin(), a.name(), changed(a.value()), a.lastSetTimestamp());
    if (take(path + ".value's kind")) {
      remade(a.origin(), a.name(),
             a.value().isInt64() ? APMValue(static_cast<double>(a.value().int64Value()))
                                 : APMValue(int64_t{0}),
             a.lastSetTimestamp());
    }
    if (take(path + ".set time")) {
      remade(a.origin(), a.name(), a.value(),
             std::nextafter(a.lastSetTimestamp(), std::numeric_limits<double>::infinity()));
    }
  }

  template <typename T>
  void walk(T& value, const std::string& path) {
    if constexpr (std::is_same_v<T, bool>) {
      if (take(path)) value = !value;
    } else if constexpr (std::is_integral_v<T>) {
      if (take(path)) ++value;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (take(path)) value += "x";
    } else if constexpr (std::is_same_v<T, std::set<std::string>>) {
      if (take(path + " one more")) value.insert("zz");
      if (!value.empty() && take(path + " one fewer")) value.erase(value.begin());
    } else if constexpr (std::is_same_v<T, APMUserAttribute>) {
      walkAttribute(value, path);
    } else if constexpr (IsOptional<T>::value) {
      using Inner = typename T::value_type;
      if (value.has_value()) {
        if (take(path + " absent")) value.reset();
        if (value.has_value()) walk(*value, path);
      } else if constexpr (!std::is_same_v<Inner, APMUserAttribute>) {
        // Made by its own initialisation: a part nested in the inputs is not default
        // constructible in the traits' eyes (clang asked while the inputs were incomplete).
        if (take(path + " present")) value = Inner{};
      } else {
        ADD_FAILURE() << path << " is absent in the inputs the walk starts from";
      }
    } else if constexpr (IsVector<T>::value) {
      if (!value.empty() && take(path + " one fewer")) value.pop_back();
      if (!value.empty() && take(path + " one more")) value.push_back(value.back());
      for (size_t i = 0; i < value.size(); ++i)
        walk(value[i], path + "[" + std::to_string(i) + "]");
    } else if constexpr (IsArray<T>::value) {
      for (size_t i = 0; i < value.size(); ++i)
        walk(value[i], path + "[" + std::to_string(i) + "]");
    } else if constexpr (testing_support::kWalkableAggregate<T>) {
      const bool top = path == "inputs";
      size_t index = 0;
      testing_support::forEachMember(value, [&](auto& member) {
        if (top) currentTop_ = index;
        walk(member, path + "." + std::to_string(index));
        ++index;
      });
    } else {
      static_assert(std::is_void_v<T>, "teach the walk to edit this kind of input");
    }
  }

  const size_t target_;
  size_t next_ = 0;
  bool made_ = false;
  std::string where_;
  size_t currentTop_ = 0;
  size_t topMember_ = 0;
};

// The edits are not listed: every part of the inputs, at every depth, is edited in turn (each
// kind as its type allows), so an input added tomorrow is covered by this row as it stands. Each
// edit that changes a byte must change the comparison both ways; and each top-level input must
// change a byte by some edit, or the walk did not reach what the encoding reads.
TEST(RawEventMetadataTest, EveryEditOfEveryInputThatChangesTheBytesChangesTheComparison) {
  using Inputs = APMRawEventMetadataInputs;
  const Inputs base = fullInputs();
  const std::string baseBytes = bytesOf(base);
  ASSERT_FALSE(baseBytes.empty());
  std::map<size_t, int> byteChangingEdits;  // by top-level member
  size_t edits = 0;
  for (size_t target = 0;; ++target) {
    Inputs changed = fullInputs();
    InputEdit edit(target);
    if (!edit.apply(changed)) break;
    ++edits;
    SCOPED_TRACE(edit.where());
    byteChangingEdits.try_emplace(edit.topMember(), 0);
    if (bytesOf(changed) == baseBytes) continue;
    ++byteChangingEdits[edit.topMember()];
    EXPECT_FALSE(APMSameRawEventMetadataInputs(base, changed));
    EXPECT_FALSE(APMSameRawEventMetadataInputs(changed, base));
  }
  // Every member of the inputs was reached, and each changes the bytes by some edit.
  EXPECT_EQ(byteChangingEdits.size(), testing_support::kAggregateMemberCount<Inputs>);
  for (const auto& [member, count] : byteChangingEdits) {
    EXPECT_GT(count, 0) << "no edit of the inputs' member " << member << " changes the bytes";
  }
  EXPECT_GT(edits, byteChangingEdits.size());
}

}  // namespace
