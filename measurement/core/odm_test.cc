// On-device measurement on the controller, with stand-in membership clients, group client and
// conversion service registered with the host as the on-device conversion library registers its
// own: the gates and their order, the exchange against a loopback server with its URL, counts,
// retries and stored values, the session-start and group-ID exchanges, the conversion service,
// expiry at start, and every flow switched off with its reason when the registry holds nothing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "measurement/core/attribution_test_support.h"
#include "measurement/core/psm_context.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/raw_event_data.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/process_info.h"
#include "platform/host/conversion_interop.h"
#include "platform/host/membership_interop.h"
#include "platform/utilities/network.h"
#include "testing/loopback_server.h"
#include "testing/proto_reader.h"

namespace core_testing {
namespace {

using namespace std::chrono_literals;
using testing_support::RecordedRequest;
using testing_support::Reply;

// What the stand-ins were asked, and what they answer.
struct Script {
  absl::Mutex mu;
  std::string baseURL;
  std::vector<std::string> clientsMade;  // "<initialiser>:<input>:<prefix>"
  // Group client.
  std::vector<std::string> groupQueries;  // "<input>:<type>:<prefix>"
  std::optional<std::string> groupID = "group-7";
  absl::Status groupError;
  // The cached day as the group client's completion left it, before any worker item ran.
  std::vector<std::optional<platform::Value>> dayRightAfterGroupCompletion;
  std::shared_ptr<APMPersistedConfig> persistedConfig;
  // Conversion service.
  int64_t versionNumber = 30200;
  std::vector<std::optional<platform::WallTime>> firstLaunchTimes;
  int64_t measurementFetches = 0;
  int64_t measurementAnswers = 0;
  // Runs while the group client or the conversion service is asked, before either answers.
  std::function<void()> whileAsked;
};

// A membership client whose request is its input and whose "server" marks members by a reply body
// "member:<value>".
class StandInClient : public APMPrivateSetMembershipClient {
 public:
  StandInClient(std::shared_ptr<Script> script, std::string input, int64_t type, int32_t prefix)
      : script_(std::move(script)), input_(std::move(input)), type_(type), prefix_(prefix) {}
  std::string hashedInput() const override { return "hash(" + input_ + ")"; }
  std::optional<std::string> payloadWithPSMRequest() override { return "request:" + input_; }
  int32_t prefixBitLength() const override { return prefix_; }
  int64_t inputType() const override { return type_; }
  std::optional<std::string> PSMRequestURLWithRetryCount(int32_t retryCount) const override {
    absl::MutexLock lock(&script_->mu);
    return script_->baseURL + "/psm?version=1.1&retry_count=" + std::to_string(retryCount);
  }
  std::optional<std::string> parsedPSMValueFromResponse(const std::string& body) override {
    if (!absl::StartsWith(body, "member:")) return std::nullopt;
    return body.substr(7);
  }
  std::optional<std::string> debugKey() const override { return "debugkey"; }

 private:
  std::shared_ptr<Script> script_;
  std::string input_;
  int64_t type_;
  int32_t prefix_;
};

class StandInFactory : public ZIRPrivateSetMembershipClientFactory {
 public:
  explicit StandInFactory(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ClientPtr initWithEmailAddress(const std::string& e, const std::string&) override {
    return make("email", e, 1, 0);
  }
  ClientPtr initWithPhoneNumber(const std::string& p, const std::string&) override {
    return make("phone", p, 2, 0);
  }
  ClientPtr initWithEmailAddressPrefix(const std::string& e, const std::string&,
                                       int32_t prefix) override {
    return make("email", e, 1, prefix);
  }
  ClientPtr initWithPhoneNumberPrefix(const std::string& p, const std::string&,
                                      int32_t prefix) override {
    return make("phone", p, 2, prefix);
  }
  ClientPtr initWithHashedEmailAddress(const std::string& h, const std::string&,
                                       int32_t prefix) override {
    return make("hashedEmail", h, 3, prefix);
  }
  ClientPtr initWithHashedPhoneNumber(const std::string& h, const std::string&,
                                      int32_t prefix) override {
    return make("hashedPhone", h, 4, prefix);
  }
  ClientPtr initWithHashedInput(const std::string& h, int64_t type, const std::string&,
                                int32_t prefix) override {
    return make("cached", h, type, prefix);
  }

 private:
  ClientPtr make(const std::string& kind, const std::string& input, int64_t type, int32_t prefix) {
    {
      absl::MutexLock lock(&script_->mu);
      script_->clientsMade.push_back(kind + ":" + input + ":" + std::to_string(prefix));
    }
    if (input.empty()) return nullptr;  // does not normalise
    return std::make_shared<StandInClient>(script_, input, type, prefix);
  }
  std::shared_ptr<Script> script_;
};

// Answers on its own serial queue, as the real group client does.
class StandInGroupClient : public ZIRPrivateSetMembershipGroupClientProtocol {
 public:
  StandInGroupClient(std::shared_ptr<Script> script, std::string input, int64_t type,
                     int32_t prefix)
      : script_(std::move(script)),
        input_(std::move(input)),
        type_(type),
        prefix_(prefix),
        queue_(platform::dispatch::makeSerialQueue("ZIRGroupClient")) {}
  std::string hashedInput() const override { return input_; }
  int32_t prefixBitLength() const override { return prefix_; }
  int64_t inputType() const override { return type_; }
  void fetchGroupIDWithNetwork(std::shared_ptr<VUZAvavodu>, Completion completion) override {
    std::optional<std::string> groupID;
    absl::Status error;
    std::function<void()> whileAsked;
    {
      absl::MutexLock lock(&script_->mu);
      script_->groupQueries.push_back(input_ + ":" + std::to_string(type_) + ":" +
                                      std::to_string(prefix_));
      groupID = script_->groupID;
      error = script_->groupError;
      whileAsked = script_->whileAsked;
    }
    if (whileAsked) whileAsked();
    std::shared_ptr<Script> script = script_;
    queue_->async([script, completion, groupID, error] {
      completion(error.ok() ? groupID : std::nullopt, error);
      absl::MutexLock lock(&script->mu);
      script->dayRightAfterGroupCompletion.push_back(script->persistedConfig->PSMCurrentDay());
    });
  }

 private:
  std::shared_ptr<Script> script_;
  std::string input_;
  int64_t type_;
  int32_t prefix_;
  platform::dispatch::QueuePtr queue_;
};

class StandInGroupFactory : public ZIRPrivateSetMembershipGroupClientFactory {
 public:
  explicit StandInGroupFactory(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::shared_ptr<ZIRPrivateSetMembershipGroupClientProtocol> initWithHashedInput(
      const std::string& h, int64_t type, const std::string&, int32_t prefix) override {
    return std::make_shared<StandInGroupClient>(script_, h, type, prefix);
  }

 private:
  std::shared_ptr<Script> script_;
};

class StandInConversionService : public ZIRConversionServiceProtocol {
 public:
  explicit StandInConversionService(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  void setFirstLaunchTime(std::optional<platform::WallTime> date) override {
    absl::MutexLock lock(&script_->mu);
    script_->firstLaunchTimes.push_back(date);
  }
  void fetchAggregateConversionInfoForInteraction(int64_t, Completion) override {}
  void fetchMeasurementInfoForInteraction(int64_t type, Completion completion) override {
    std::function<void()> whileAsked;
    {
      absl::MutexLock lock(&script_->mu);
      ++script_->measurementFetches;
      whileAsked = script_->whileAsked;
    }
    if (type != kZIRInteractionTypeDefault) return;
    if (whileAsked) whileAsked();
    std::shared_ptr<Script> script = script_;
    platform::dispatch::globalQueue()->async([script, completion] {
      completion("measurement-info", absl::OkStatus());
      absl::MutexLock lock(&script->mu);
      ++script->measurementAnswers;
    });
  }
  std::string versionString() const override { return "3.2.0"; }
  int64_t versionNumber() const override {
    absl::MutexLock lock(&script_->mu);
    return script_->versionNumber;
  }

 private:
  std::shared_ptr<Script> script_;
};

// Registers the stand-ins as the on-device conversion library would register its own.
void registerStandIns(const std::shared_ptr<Script>& script, bool membership, bool service) {
  VURLibrary library;
  library.componentsToRegister = [script, membership, service] {
    std::vector<VEDComponent> components;
    if (membership) {
      components.push_back(
          VEDEvaderevo::componentWithProtocol(kZIRPrivateSetMembershipClientProtocol, [script] {
            return std::static_pointer_cast<void>(std::make_shared<StandInFactory>(script));
          }));
      components.push_back(VEDEvaderevo::componentWithProtocol(
          kZIRPrivateSetMembershipGroupClientProtocol, [script] {
            return std::static_pointer_cast<void>(std::make_shared<StandInGroupFactory>(script));
          }));
    }
    if (service) {
      components.push_back(
          VEDEvaderevo::componentWithProtocol(kZIRConversionServiceProtocol, [script] {
            return std::static_pointer_cast<void>(
                std::make_shared<StandInConversionService>(script));
          }));
    }
    return components;
  };
  VURApp::registerInternalLibrary(std::move(library), "stand-in-on-device-conversion", "1.0");
}

class OdmTest : public AttributionTest {
 protected:
  // Registers what the test asks for, starts the controller and switches the feature on.
  void startWith(bool membership, bool service = false) {
    script_->baseURL = server_->baseUrl();
    script_->persistedConfig = APMPersistedConfig::sharedInstance();
    registerStandIns(script_, membership, service);
    start();
    setSettings({{"measurement.odm2_enabled", "1"}});
    setFirstOpenAgo(kHourMillis);
    handled_.clear();
  }
  platform::Value::Dictionary userData(
      std::initializer_list<std::pair<const char*, const char*>> entries) {
    platform::Value::Dictionary data;
    for (const auto& [key, value] : entries) data[key] = platform::Value(std::string(value));
    return data;
  }
  void giveUserData(const platform::Value::Dictionary& data) {
    onWorker([&] { controller_->initiateODM1ProtocolWithUserData(data); });
  }
  // Waits for the exchange in flight to be answered and handled.
  void waitForExchange(size_t requests) {
    ASSERT_TRUE(waitFor([&] { return requestsTo("/psm") >= requests; }));
    ASSERT_TRUE(waitFor([&] { return !controller_->ODM1Context()->isPSMRequestInProgress(); }));
  }
  std::string stored(const char* name) {
    platform::Error error;
    auto row = controller_->database()->ODMValueWithName(name, &error);
    if (!row || !row->count("value")) return "";
    return *row->at("value").asString();
  }
  std::optional<APMUserAttribute> attribute(const char* name) {
    platform::Error error;
    return controller_->database()->userAttributeWithName(name, &error);
  }
  std::vector<std::string> clientsMade() {
    absl::MutexLock lock(&script_->mu);
    return script_->clientsMade;
  }
  std::string odmCachedInput() {
    std::optional<platform::Value> cached = controller_->persistedConfig()->PSMHashedInputData();
    if (!cached) return "";
    if (const platform::Value::Data* data = cached->asData())
      return std::string(data->begin(), data->end());
    return cached->asString() ? *cached->asString() : "";
  }
  std::vector<std::string> groupQueries() {
    absl::MutexLock lock(&script_->mu);
    return script_->groupQueries;
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

TEST_F(OdmTest, WithAnEmptyRegistryEveryFlowIsOffWithItsReason) {
  startWith(/*membership=*/false);
  EXPECT_EQ(controller_->ODM1Context(), nullptr);
  EXPECT_TRUE(monitor_.logged(23279));  // conversion service not linked (start-up)
  controller_->persistedConfig()->setPSMHashedInputData(platform::Value(std::string("cached")));
  controller_->persistedConfig()->setPSMInputType(1);
  struct Row {
    const char* name;
    std::function<void()> trigger;
    int64_t code;
  } rows[] = {
      {"e-mail",
       [&] {
         giveUserData(userData({{"email_address", "a@b.c"}}));
       },
       23233},
      {"phone",
       [&] {
         giveUserData(userData({{"phone_number", "+15551234567"}}));
       },
       23262},
      {"hashed e-mail",
       [&] {
         giveUserData(userData({{"hashed_email_address", "ff"}}));
       },
       23265},
      {"session start",
       [&] {
         onWorker([&] { controller_->initiateODMSessionStartProtocolWithTimestamp(nowSeconds()); });
       },
       23283},
      {"group ID", [&] { onWorker([&] { controller_->initiateODMGroupIDProtocol(); }); }, 23309},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    monitor_.clear();
    row.trigger();
    EXPECT_TRUE(monitor_.logged(row.code));
  }
  // The conversion service is off silently after a configuration fetch (start-up said why).
  onWorker([&] { controller_->updateAdsOnDeviceConversionMeasurement(); });
  EXPECT_EQ(controller_->conversionService(), nullptr);
  EXPECT_FALSE(controller_->isDuruziAdsOnDeviceConversionLinked());
  EXPECT_FALSE(controller_->isAlphaAppAdsOnDeviceConversionLinked());
  runtime_->advance(1h);
  EXPECT_EQ(requestsTo("/psm"), 0u);
  // Counts from an earlier install with the library present: start-up warns.
  onWorker([&] {
    controller_->setUserAttributeOnWorkerQueue("_psmcount", APMValue(int64_t{2}), nowSeconds());
    controller_->checkPSMDependencyOnWorkerQueue();
  });
  EXPECT_TRUE(monitor_.logged(23254));
}

TEST_F(OdmTest, UserDataGatesRefuseInTheirOrder) {
  startWith(/*membership=*/true);
  EXPECT_TRUE(monitor_.logged(23253));
  ASSERT_NE(controller_->ODM1Context(), nullptr);
  struct Row {
    const char* name;
    std::function<void()> arrange;
    platform::Value::Dictionary data;
    int64_t code;
  } rows[] = {
      {"empty e-mail", [] {}, userData({{"email_address", ""}}), 23234},
      {"empty phone", [] {}, userData({{"phone_number", ""}}), 23239},
      {"empty hash", [] {}, userData({{"hashed_phone_number", ""}}), 23264},
      {"ad storage denied",
       [] {
         APMConsentSettingsUtil::updateSettings({{"ad_storage", platform::Value("denied")}},
                                                kAPMConsentSourcePublicAPI);
       },
       userData({{"email_address", "a@b.c"}}), 23298},
      {"feature off", [&] { setSettings({}); }, userData({{"email_address", "a@b.c"}}), 23299},
      {"61 days after first open", [&] { setFirstOpenAgo(61 * kDayMillis); },
       userData({{"email_address", "a@b.c"}}), 23261},
      {"request on the wire", [&] { controller_->ODM1Context()->setIsPSMRequestInProgress(true); },
       userData({{"email_address", "a@b.c"}}), 23235},
      {"request waiting for an upload",
       [&] { controller_->ODM1Context()->setIsPSMRequestPostponed(true); },
       userData({{"email_address", "a@b.c"}}), 23235},
      {"start limit", [&] { controller_->ODM1Context()->setPSMStartCount(3); },
       userData({{"email_address", "a@b.c"}}), 23236},
      // Exactly 60 days (on a whole second, so the difference is exact) is still in time: the
      // next gate decides.
      {"60 days after first open, then the start limit",
       [&] {
         if (const int64_t ms = nowMillis() % 1000; ms != 0) {
           runtime_->advance(std::chrono::milliseconds(1000 - ms));
         }
         setFirstOpenAgo(60 * kDayMillis);
         controller_->ODM1Context()->setPSMStartCount(3);
       },
       userData({{"email_address", "a@b.c"}}), 23236},
      {"a match exists",
       [&] { controller_->database()->updateODMValue("v", "odm1_value", nowSeconds(), nullptr); },
       userData({{"email_address", "a@b.c"}}), 23237},
      {"retry limit", [&] { controller_->ODM1Context()->setPSMRetryCount(5); },
       userData({{"hashed_email_address", "ff"}}), 23238},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Back to a context and settings that pass.
    onWorker([&] { controller_->resetODMContextsOnWorkerQueue(); });
    setSettings({{"measurement.odm2_enabled", "1"}});
    setFirstOpenAgo(kHourMillis);
    APMConsentSettingsUtil::updateSettings({{"ad_storage", platform::Value("granted")}},
                                           kAPMConsentSourcePublicAPI);
    controller_->database()->deleteODMValueWithName("odm1_value", nullptr);
    row.arrange();
    monitor_.clear();
    giveUserData(row.data);
    EXPECT_TRUE(monitor_.logged(row.code));
    EXPECT_FALSE(monitor_.logged(23225));
  }
  runtime_->advance(1h);
  EXPECT_EQ(requestsTo("/psm"), 0u);
}

TEST_F(OdmTest, AMemberGetsItsValueStoredAndCounted) {
  startWith(/*membership=*/true);
  server_->enqueueReply("/psm", Reply(200, "member:V1"));
  const int64_t firstOpen = (nowMillis() / 60'000) * 60'000 - 3'590'000;  // 10 s past a minute
  controller_->persistedConfig()->setFirstOpenTimestampMilliseconds(firstOpen);
  // Both identifiers: the e-mail passes, so only it is used and cached.
  giveUserData(userData({{"email_address", "a@b.c"}, {"phone_number", "+15551234567"}}));
  waitForExchange(1);
  EXPECT_EQ(clientsMade(), std::vector<std::string>{"email:a@b.c:14"});
  EXPECT_EQ(controller_->persistedConfig()->PSMInputType(), 1);
  EXPECT_TRUE(monitor_.logged(23225));

  const RecordedRequest request = requestsAt("/psm").at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, "request:a@b.c");
  EXPECT_EQ(request.query, "version=1.1&retry_count=0&psm_count=0&timestamp_first_open=" +
                               std::to_string(firstOpen / 1000 / 60 * 60 + 60));

  EXPECT_TRUE(monitor_.logged(23229));
  EXPECT_EQ(stored("odm1_value"), "V1");
  EXPECT_EQ(*attribute("_psmvalue")->value().stringValue(), "V1");
  EXPECT_EQ(attribute("_psmcount")->value().int64Value(), 1);
  // The match event went straight to storage, real-time, and its metadata carries the value,
  // read back with the independent reader: on-device measurement info (tag 84), odm1_value (1),
  // value (2).
  platform::Error error;
  std::optional<APMRawEventData> fx;
  for (auto& raw : controller_->database()->allRawEventsWithError(&error).value_or(
           std::vector<APMRawEventData>{})) {
    if (raw.rawEvent()->name() == "_fx") fx = raw;
  }
  ASSERT_TRUE(fx.has_value());
  EXPECT_EQ(fx->rawEvent()->origin(), "auto");
  EXPECT_TRUE(fx->rawEvent()->isRealtime());
  EXPECT_EQ(*fx->rawEvent()->parameters().at("_fxs").stringValue(), "psm");
  EXPECT_EQ(handled("_fx"), nullptr);  // not through the event handling
  auto metadata = controller_->database()->queryRawEventsMetadataWithFingerprint(
      fx->metadataFingerprint(), &error);
  ASSERT_TRUE(metadata.has_value());
  auto bundle = testing_support::ProtoMessage::Parse(*metadata->protoBuffer());
  ASSERT_TRUE(bundle.ok());
  auto odm = bundle->message(84);
  ASSERT_TRUE(odm.ok());
  EXPECT_EQ(*odm->message(1)->string(2), "V1");
  // The next upload carries the value in its bundle's on-device measurement info.
  std::optional<std::string> body = uploadBatch();
  ASSERT_TRUE(body.has_value());
  auto batch = testing_support::ProtoMessage::Parse(*body);
  ASSERT_TRUE(batch.ok());
  std::vector<std::string> uploadedValues;
  for (const auto& uploaded :
       batch->messages(1).value_or(std::vector<testing_support::ProtoMessage>{})) {
    if (auto info = uploaded.message(84); info.ok()) {
      if (auto value = info->message(1); value.ok())
        uploadedValues.push_back(value->string(2).value_or(""));
    }
  }
  EXPECT_EQ(uploadedValues, std::vector<std::string>{"V1"});
  EXPECT_FALSE(controller_->isNetworkRequestPending());
  EXPECT_EQ(controller_->ODM1Context()->PSMClient(), nullptr);
  // The match leads to the group-ID exchange with the cached e-mail.
  ASSERT_TRUE(waitFor([&] { return monitor_.logged(23315); }));
  EXPECT_EQ(groupQueries(), std::vector<std::string>{"hash(a@b.c):1:22"});

  // A second run would find the match and refuse; the refused e-mail starts the group-ID
  // exchange only while that flow is on.
  setSettings({{"measurement.odm2_enabled", "1"}, {"measurement.psm_group_id_enabled", "0"}});
  monitor_.clear();
  giveUserData(userData({{"email_address", "x@y.z"}}));
  EXPECT_TRUE(monitor_.logged(23237));
  runtime_->runUntilIdle();
  EXPECT_EQ(groupQueries().size(), 1u);
  setSettings({{"measurement.odm2_enabled", "1"}});
  giveUserData(userData({{"email_address", "p@q.r"}}));
  ASSERT_TRUE(waitFor([&] { return groupQueries().size() == 2; }));
  EXPECT_EQ(groupQueries().back(), "hash(p@q.r):1:22");
}

// Ad storage denied while an exchange is on the wire (its request was allowed): nothing its answer
// brings is kept, whichever exchange it answers. One row per value or event that a membership,
// group or conversion answer stores; each row runs its exchange with consent granted throughout
// (the value is stored: the row sees it) and with the denial arriving on the wire. The request's
// count and the group query's day record the request, which went out while it was allowed: they
// are kept.
TEST_F(OdmTest, AReplyArrivingAfterAdStorageWasDeniedStoresNothingOfItsAnswer) {
  startWith(/*membership=*/true, /*service=*/true);
  // The group exchange runs only where a row starts it.
  setSettings({{"measurement.odm2_enabled", "1"}, {"measurement.psm_group_id_enabled", "0"}});
  onWorker([&] {
    controller_->setUserAttributeOnWorkerQueue("_sid", APMValue(int64_t{1'700'000'000}),
                                               nowSeconds());
  });
  auto setAdStorage = [](const char* state) {
    APMConsentSettingsUtil::updateSettings({{"ad_storage", platform::Value(state)}},
                                           kAPMConsentSourcePublicAPI);
  };
  std::atomic<bool> denyOnTheWire = false;
  server_->setHandler("/psm", [&](const RecordedRequest&) {
    if (denyOnTheWire) {
      controller_->scheduler().workerQueue()->async([&] { setAdStorage("denied"); });
    }
    return Reply(200, "member:V");
  });
  auto fxEvents = [&](const char* source) {
    int64_t count = 0;
    platform::Error error;
    for (auto& raw : controller_->database()->allRawEventsWithError(&error).value_or(
             std::vector<APMRawEventData>{})) {
      auto fxs = raw.rawEvent()->parameters().find("_fxs");
      if (raw.rawEvent()->name() == "_fx" && fxs != raw.rawEvent()->parameters().end() &&
          *fxs->second.stringValue() == source) {
        ++count;
      }
    }
    return count;
  };
  enum class Exchange { kUserData, kSessionStart, kGroupID, kConversion };
  struct Row {
    const char* name;
    Exchange exchange;
    std::function<bool()> stored;
    bool keptAfterDenial;
  } rows[] = {
      {"user data: odm1_value", Exchange::kUserData, [&] { return !stored("odm1_value").empty(); },
       false},
      {"user data: _psmvalue", Exchange::kUserData,
       [&] { return attribute("_psmvalue").has_value(); }, false},
      {"user data: the _fx event", Exchange::kUserData, [&] { return fxEvents("psm") > 0; }, false},
      {"user data: the request's count", Exchange::kUserData,
       [&] { return attribute("_psmcount").has_value(); }, true},
      {"session start: odm1_session_value", Exchange::kSessionStart,
       [&] { return !stored("odm1_session_value").empty(); }, false},
      {"session start: the request's count", Exchange::kSessionStart,
       [&] { return attribute("_psmcount").has_value(); }, true},
      {"group ID: odm1_group_id", Exchange::kGroupID,
       [&] { return !stored("odm1_group_id").empty(); }, false},
      {"group ID: the day's query", Exchange::kGroupID,
       [&] { return controller_->persistedConfig()->PSMCurrentDay().has_value(); }, true},
      {"conversion: odm2_value", Exchange::kConversion,
       [&] { return !stored("odm2_value").empty(); }, false},
      {"conversion: _psmvalue_zads", Exchange::kConversion,
       [&] { return attribute("_psmvalue_zads").has_value(); }, false},
      {"conversion: the _fx event", Exchange::kConversion, [&] { return fxEvents("psm_zads") > 0; },
       false},
  };
  auto run = [&](Exchange exchange, bool deny) {
    // Nothing stored, nothing on its way, consent granted.
    onWorker([&] {
      controller_->resetODMContextsOnWorkerQueue();
      for (const char* name : {"odm1_value", "odm1_session_value", "odm1_group_id", "odm2_value"}) {
        controller_->database()->deleteODMValueWithName(name, nullptr);
      }
      for (const char* name : {"_psmvalue", "_psmvalue_zads", "_psmcount"}) {
        if (auto found = attribute(name)) controller_->removeUserAttributeOnWorkerQueue(*found);
      }
      controller_->database()->deleteRawEventsWithMaxRowID(std::numeric_limits<int64_t>::max(),
                                                           nullptr);
    });
    setAdStorage("granted");
    auto config = controller_->persistedConfig();
    config->setPSMHashedInputData(platform::Value(std::string("hash(a@b.c)")));
    config->setPSMInputType(1);
    config->setPSMCurrentDay(std::nullopt);
    denyOnTheWire = deny;
    {
      absl::MutexLock lock(&script_->mu);
      script_->whileAsked = deny ? std::function<void()>([&] { setAdStorage("denied"); }) : nullptr;
    }
    const size_t requests = requestsTo("/psm");
    switch (exchange) {
      case Exchange::kUserData:
        giveUserData(userData({{"email_address", "a@b.c"}}));
        waitForExchange(requests + 1);
        break;
      case Exchange::kSessionStart:
        onWorker([&] { controller_->initiateODMSessionStartProtocolWithTimestamp(nowSeconds()); });
        waitForExchange(requests + 1);
        break;
      case Exchange::kGroupID: {
        const size_t queries = groupQueries().size();
        onWorker([&] { controller_->initiateODMGroupIDProtocol(); });
        ASSERT_EQ(groupQueries().size(), queries + 1);
        ASSERT_TRUE(waitFor(
            [&] { return !controller_->ODM1GroupContext()->isGroupIDRequestInProgress(); }));
        break;
      }
      case Exchange::kConversion: {
        int64_t answers = 0;
        {
          absl::MutexLock lock(&script_->mu);
          answers = script_->measurementAnswers;
        }
        onWorker([&] { controller_->updateAdsOnDeviceConversionMeasurement(); });
        ASSERT_TRUE(waitFor([&] {
          absl::MutexLock lock(&script_->mu);
          return script_->measurementAnswers > answers;
        }));
        break;
      }
    }
    runtime_->runUntilIdle();
    EXPECT_EQ(APMConsentSettingsUtil::isAdStorageDenied(), deny);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    run(row.exchange, /*deny=*/false);
    EXPECT_TRUE(row.stored());
    run(row.exchange, /*deny=*/true);
    EXPECT_EQ(row.stored(), row.keptAfterDenial);
  }
  // No answer went through the event handling either.
  EXPECT_EQ(handled("_fx"), nullptr);
  {
    absl::MutexLock lock(&script_->mu);
    script_->whileAsked = nullptr;
  }
  setAdStorage("granted");
}

TEST_F(OdmTest, NewUserDataRefusedByItsGateStillEndsTheOldExchangesRetry) {
  startWith(/*membership=*/true);
  setSettings({{"measurement.odm2_enabled", "1"}, {"measurement.psm_start_count", "1"}});
  server_->setReply("/psm", Reply(500));
  giveUserData(userData({{"email_address", "old@b.c"}}));
  waitForExchange(1);
  auto context = controller_->ODM1Context();
  ASSERT_TRUE(context->PSMRetryAlarm()->hasActiveTimer());
  // The new address is refused (this run's one exchange is used), but the old one's retry ends.
  monitor_.clear();
  giveUserData(userData({{"email_address", "new@b.c"}}));
  EXPECT_TRUE(monitor_.logged(23236));
  EXPECT_FALSE(context->PSMRetryAlarm()->hasActiveTimer());
  EXPECT_EQ(context->PSMClient(), nullptr);
  runtime_->advance(1h);
  runtime_->runUntilIdle();
  EXPECT_EQ(requestsTo("/psm"), 1u);
}

// The membership network takes a reply of 1 MiB and refuses one byte more as it arrives: that
// reply fails (and is retried), whatever it holds.
TEST_F(OdmTest, TheMembershipNetworkRefusesAReplyPastOneMebibyte) {
  startWith(/*membership=*/true);
  const std::string prefix = "member:";
  struct Row {
    size_t size;
    bool refused;
  } rows[] = {{kZIRMaxResponseBytes + 1, true}, {kZIRMaxResponseBytes, false}};
  size_t requests = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    onWorker([&] { controller_->resetODMContextsOnWorkerQueue(); });
    // The stand-in client's value is what follows "member:": blanks pad the reply to its size.
    std::string body = prefix + "M";
    body += std::string(row.size - body.size(), ' ');
    server_->setReply("/psm", Reply(200, body));
    monitor_.clear();
    giveUserData(userData({{"email_address", "a@b.c"}}));
    waitForExchange(++requests);
    EXPECT_EQ(monitor_.logged(23228), row.refused);
    EXPECT_EQ(stored("odm1_value").empty(), row.refused);
  }
}

// An error page past the membership network's cap, read as the server sends it (its status with a
// body of 8 MiB, announced or chunked), is the failed request its status says: logged with that
// status and the size refusal, retried, nothing stored and nothing already stored lost; a success
// past the cap without its length fails the same way. The server counts what it sent before the
// network stopped reading: no more than the cap and what a tight link's buffers hold.
TEST_F(OdmTest, AnErrorPagePastTheCapFailsAsItsStatusSaysAndIsReadNoFurther) {
  struct RestoreBuffer {
    ~RestoreBuffer() { VUZAvavodu::setReceiveBufferForTesting(std::nullopt); }
  } restore;
  VUZAvavodu::setReceiveBufferForTesting(testing_support::kTightLinkBufferBytes);
  testing_support::LoopbackServer::Options tight;
  tight.send_buffer_bytes = testing_support::kTightLinkBufferBytes;
  auto link = testing_support::LoopbackServer::start(tight).value();
  startWith(/*membership=*/true);
  script_->baseURL = link->baseUrl();
  using Length = Reply::Length;
  constexpr size_t kBody = 8 << 20;
  struct Row {
    int status;
    Length length;
  } rows[] = {{500, Length::kAnnounced},
              {500, Length::kUnannounced},
              {404, Length::kAnnounced},
              {404, Length::kUnannounced},
              {200, Length::kUnannounced}};
  auto fxEvents = [&] {
    size_t count = 0;
    platform::Error error;
    for (auto& raw : controller_->database()->allRawEventsWithError(&error).value_or(
             std::vector<APMRawEventData>{})) {
      if (raw.rawEvent()->name() == "_fx") ++count;
    }
    return count;
  };
  onWorker([&] {
    controller_->database()->updateODMValue("S0", "odm1_session_value", nowSeconds(), nullptr);
    controller_->database()->updateODMValue("G0", "odm1_group_id", nowSeconds(), nullptr);
  });
  size_t requests = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(absl::StrCat(row.status, row.length == Length::kAnnounced ? " with" : " without",
                              " its length"));
    onWorker([&] { controller_->resetODMContextsOnWorkerQueue(); });
    auto sent = std::make_shared<testing_support::SentBytes>();
    link->enqueueReply("/psm", Reply::made(row.status, kBody, row.length).countingSent(sent));
    monitor_.clear();
    giveUserData(userData({{"email_address", "a@b.c"}}));
    ASSERT_TRUE(link->waitForRequests(++requests));
    ASSERT_TRUE(waitFor([&] { return !controller_->ODM1Context()->isPSMRequestInProgress(); }));
    ASSERT_TRUE(sent->ended.WaitForNotificationWithTimeout(absl::Seconds(30)));
    EXPECT_LE(sent->bytes.load(), kZIRMaxResponseBytes + testing_support::kTightLinkInFlightBytes);
    std::unique_ptr<APMScopedMonitor::Record> failed = monitor_.find(23228);
    ASSERT_NE(failed, nullptr);
    ASSERT_EQ(failed->contexts.size(), 2u);
    EXPECT_EQ(failed->contexts[0].integerValue(), row.status);
    EXPECT_EQ(failed->contexts[1].text(), absl::StrCat("RESOURCE_EXHAUSTED: response body exceeds ",
                                                       kZIRMaxResponseBytes, " bytes"));
    EXPECT_TRUE(controller_->ODM1Context()->PSMRetryAlarm()->hasActiveTimer());
    EXPECT_EQ(stored("odm1_value"), "");
    EXPECT_FALSE(attribute("_psmvalue").has_value());
    EXPECT_EQ(fxEvents(), 0u);
    EXPECT_EQ(stored("odm1_session_value"), "S0");
    EXPECT_EQ(stored("odm1_group_id"), "G0");
    EXPECT_EQ(attribute("_psmcount")->value().int64Value(), static_cast<int64_t>(requests));
  }
  EXPECT_EQ(requestsTo("/psm"), 0u);
}

TEST_F(OdmTest, RequestURLCarriesCountFirstOpenSessionAndDebugKey) {
  startWith(/*membership=*/true);
  auto context = std::make_shared<APMPSMContext>();
  context->setPSMClient(controller_->PSMClientWithPhoneNumber("+15551234567"));
  context->setPSMRetryCount(2);
  onWorker([&] {
    controller_->setUserAttributeOnWorkerQueue("_psmcountph", APMValue(int64_t{4}), nowSeconds());
    controller_->setUserAttributeOnWorkerQueue("_sid", APMValue(int64_t{1'700'000'120}),
                                               nowSeconds());
  });
  struct Row {
    const char* name;
    int64_t firstOpenMillis;
    double sessionStart;
    bool debug;
    std::string expectedTail;
  } rows[] = {
      {"30 s past a minute", 1'700'000'010'000, 0, false,
       "&psm_phone_count=4&timestamp_first_open=1700000040"},
      {"on a whole minute", 1'700'000'040'000, 0, false,
       "&psm_phone_count=4&timestamp_first_open=1700000100"},
      {"no first open", 0, 0, false, "&psm_phone_count=4"},
      {"session start", 1'700'000'010'000, 1'700'000'200, false,
       "&psm_phone_count=4&tss=1700000160"},
      {"debug", 0, 0, true, "&psm_phone_count=4&debug_psm_key=debugkey"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    controller_->persistedConfig()->setFirstOpenTimestampMilliseconds(row.firstOpenMillis);
    context->setSessionStartTimestamp(row.sessionStart);
    platform::ProcessInfo info = platform::ProcessInfo::current();
    info.arguments = {"vault"};
    if (row.debug) info.arguments.push_back("-DebugOnDeviceConversionMeasurement");
    platform::ProcessInfo::setCurrentForTesting(info);
    APMMonitor::shared()->setDebugModeEnabled(row.debug);
    EXPECT_EQ(controller_->PSMRequestURL(*context),
              server_->baseUrl() + "/psm?version=1.1&retry_count=2" + row.expectedTail);
  }
  // The debug key needs both the argument and debug (or verbose) logging.
  APMMonitor::shared()->setDebugModeEnabled(false);
  EXPECT_EQ(controller_->PSMRequestURL(*context),
            server_->baseUrl() + "/psm?version=1.1&retry_count=2&psm_phone_count=4");
  platform::ProcessInfo::setCurrentForTesting(std::nullopt);
}

TEST_F(OdmTest, FailuresRetryWithDoublingDelaysUpToTheLimit) {
  startWith(/*membership=*/true);
  // An error status is a failure even when its body looks like a match.
  server_->setReply("/psm", Reply(500, "member:not-a-match"));
  giveUserData(userData({{"email_address", "a@b.c"}}));
  waitForExchange(1);
  for (int64_t delay : {300, 600, 1200, 2400}) {
    SCOPED_TRACE(delay);
    const size_t before = requestsTo("/psm");
    runtime_->advance(std::chrono::seconds(delay - 1));
    EXPECT_EQ(requestsTo("/psm"), before);
    runtime_->advance(1s);
    waitForExchange(before + 1);
  }
  EXPECT_EQ(requestsTo("/psm"), 5u);
  EXPECT_EQ(monitor_.count(23228), 5u);
  EXPECT_TRUE(monitor_.logged(23231));
  EXPECT_FALSE(controller_->ODM1Context()->PSMRetryAlarm()->hasActiveTimer());
  EXPECT_EQ(stored("odm1_value"), "");
  EXPECT_EQ(attribute("_psmcount")->value().int64Value(), 5);
  // Each retry carries its count.
  EXPECT_TRUE(absl::StrContains(requestsAt("/psm").at(4).query, "retry_count=4"));
  EXPECT_FALSE(controller_->isNetworkRequestPending());
}

TEST_F(OdmTest, AResetCancelsTheOldContextsRetry) {
  startWith(/*membership=*/true);
  server_->setReply("/psm", Reply(503));
  giveUserData(userData({{"email_address", "a@b.c"}}));
  waitForExchange(1);
  std::shared_ptr<APMPSMContext> old = controller_->ODM1Context();
  ASSERT_TRUE(old->PSMRetryAlarm()->hasActiveTimer());
  onWorker([&] { controller_->resetODMContextsOnWorkerQueue(); });
  EXPECT_NE(controller_->ODM1Context(), old);
  EXPECT_FALSE(old->PSMRetryAlarm()->hasActiveTimer());
  // Even a retry handed the old context sends nothing.
  onWorker([&] { controller_->retrievePSMResponse(old); });
  runtime_->advance(1h);
  EXPECT_EQ(requestsTo("/psm"), 1u);
}

// A controller torn down while a retry waits takes the exchange with it: the alarm's block must
// not keep the context that owns the alarm alive.
TEST_F(OdmTest, AControllerGoneWhileARetryWaitsLeavesNoExchangeBehind) {
  startWith(/*membership=*/true);
  server_->setReply("/psm", Reply(503));
  giveUserData(userData({{"email_address", "a@b.c"}}));
  waitForExchange(1);
  // The first retry fails too, so the alarm waiting now is one armed again.
  runtime_->advance(300s);
  waitForExchange(2);
  std::weak_ptr<APMPSMContext> context = controller_->ODM1Context();
  ASSERT_TRUE(controller_->ODM1Context()->PSMRetryAlarm()->hasActiveTimer());
  ASSERT_EQ(controller_->ODM1Context()->PSMRetryCount(), 2);
  std::weak_ptr<APMMeasurement> controller = controller_;
  controller_.reset();
  APMMeasurement::resetSharedInstanceForTesting();
  runtime_->runUntilIdle();
  ASSERT_TRUE(controller.expired());
  EXPECT_TRUE(context.expired());
  runtime_->advance(1h);
  runtime_->runUntilIdle();
  EXPECT_EQ(requestsTo("/psm"), 2u);
}

TEST_F(OdmTest, ARetryPassesTheFirstTrysGatesOrTheExchangeEnds) {
  startWith(/*membership=*/true);
  onWorker([&] {
    controller_->setUserAttributeOnWorkerQueue("_sid", APMValue(int64_t{1'700'000'000}),
                                               nowSeconds());
  });
  server_->setReply("/psm", Reply(500));
  auto fromUserData = [&] { giveUserData(userData({{"email_address", "a@b.c"}})); };
  auto fromSessionStart = [&] {
    controller_->persistedConfig()->setPSMHashedInputData(
        platform::Value(std::string("hash(a@b.c)")));
    controller_->persistedConfig()->setPSMInputType(1);
    onWorker([&] { controller_->initiateODMSessionStartProtocolWithTimestamp(nowSeconds()); });
  };
  struct Row {
    const char* name;
    std::function<void()> start;
    std::vector<std::pair<std::string, std::string>> settingsBeforeRetry;
    bool denyAdStorage;
    int64_t code;  // 0: ends without a line of its own
  } rows[] = {
      {"ad storage denied", fromUserData, {{"measurement.odm2_enabled", "1"}}, true, 23298},
      {"feature switched off", fromUserData, {}, false, 23299},
      {"session start: ad storage denied",
       fromSessionStart,
       {{"measurement.odm2_enabled", "1"}},
       true,
       23298},
      {"session start: that flow switched off",
       fromSessionStart,
       {{"measurement.odm2_enabled", "1"}, {"measurement.psm_session_start_enabled", "0"}},
       false,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    onWorker([&] { controller_->resetODMContextsOnWorkerQueue(); });
    setSettings({{"measurement.odm2_enabled", "1"}});
    APMConsentSettingsUtil::updateSettings({{"ad_storage", platform::Value("granted")}},
                                           kAPMConsentSourcePublicAPI);
    const size_t before = requestsTo("/psm");
    row.start();
    waitForExchange(before + 1);
    auto context = controller_->ODM1Context();
    ASSERT_TRUE(context->PSMRetryAlarm()->hasActiveTimer());
    setSettings(row.settingsBeforeRetry);
    if (row.denyAdStorage) {
      APMConsentSettingsUtil::updateSettings({{"ad_storage", platform::Value("denied")}},
                                             kAPMConsentSourcePublicAPI);
    }
    monitor_.clear();
    runtime_->advance(1h);
    runtime_->runUntilIdle();
    EXPECT_EQ(requestsTo("/psm"), before + 1);
    if (row.code != 0) {
      EXPECT_TRUE(monitor_.logged(row.code));
    }
    // The exchange is over: no client kept, nothing armed.
    EXPECT_EQ(context->PSMClient(), nullptr);
    EXPECT_FALSE(context->PSMRetryAlarm()->hasActiveTimer());
    EXPECT_FALSE(controller_->isNetworkRequestPending());
  }
  APMConsentSettingsUtil::updateSettings({{"ad_storage", platform::Value("granted")}},
                                         kAPMConsentSourcePublicAPI);
}

TEST_F(OdmTest, ANewAddressAfterAFailureSendsTheNewAddress) {
  startWith(/*membership=*/true);
  server_->enqueueReply("/psm", Reply(500));
  server_->enqueueReply("/psm", Reply(200, "member:N"));
  giveUserData(userData({{"email_address", "old@b.c"}}));
  waitForExchange(1);
  ASSERT_TRUE(controller_->ODM1Context()->PSMRetryAlarm()->hasActiveTimer());

  giveUserData(userData({{"email_address", "new@b.c"}}));
  waitForExchange(2);
  EXPECT_EQ(requestsAt("/psm").at(1).body, "request:new@b.c");
  EXPECT_EQ(stored("odm1_value"), "N");
  EXPECT_EQ(odmCachedInput(), "hash(new@b.c)");
  // The old exchange's retry went with it.
  EXPECT_FALSE(controller_->ODM1Context()->PSMRetryAlarm()->hasActiveTimer());
  runtime_->advance(1h);
  runtime_->runUntilIdle();
  EXPECT_EQ(requestsTo("/psm"), 2u);
  EXPECT_EQ(requestsAt("/psm").at(0).body, "request:old@b.c");
}

TEST_F(OdmTest, NewUserDataWhileARequestIsOnTheWireWinsAndTheOldFailureIsNotRetried) {
  startWith(/*membership=*/true);
  // The server holds the first request until the new user's data is handed to the worker queue,
  // then answers 500: the hand-over runs while the request is on the wire, before its answer.
  struct Seen {
    bool inProgress = false;
    std::string cached;
  } seen;
  // The hand-over holds an e-mail and a phone: only the first is cached, as when no request is on
  // the wire.
  server_->setHandler("/psm", [&](const RecordedRequest&) {
    controller_->scheduler().workerQueue()->async([&] {
      controller_->initiateODM1ProtocolWithUserData(
          userData({{"email_address", "new@b.c"}, {"phone_number", "+15551234567"}}));
      seen.inProgress = controller_->ODM1Context()->isPSMRequestInProgress();
      seen.cached = odmCachedInput();
    });
    return Reply(500);
  });
  giveUserData(userData({{"email_address", "old@b.c"}}));
  waitForExchange(1);
  auto context = controller_->ODM1Context();
  // The new identifier was kept at once; no second request went out beside the first.
  EXPECT_TRUE(seen.inProgress);
  EXPECT_EQ(seen.cached, "hash(new@b.c)");
  EXPECT_EQ(controller_->persistedConfig()->PSMInputType(), 1);
  EXPECT_EQ(clientsMade(), (std::vector<std::string>{"email:old@b.c:14", "email:new@b.c:14"}));
  EXPECT_TRUE(monitor_.logged(23235));
  EXPECT_TRUE(monitor_.logged(23228));
  // The old user's exchange ended with its failure: nothing armed, nothing sent again.
  EXPECT_EQ(context->PSMClient(), nullptr);
  EXPECT_TRUE(context->PSMRetryAlarm() == nullptr || !context->PSMRetryAlarm()->hasActiveTimer());
  runtime_->advance(1h);
  runtime_->runUntilIdle();
  EXPECT_EQ(requestsTo("/psm"), 1u);
  EXPECT_EQ(requestsAt("/psm").at(0).body, "request:old@b.c");

  // Later queries, from the saved identifier, are the new user's; the mark went with the old
  // request, so the next exchange's failure is retried.
  server_->setHandler("/psm", nullptr);
  server_->enqueueReply("/psm", Reply(500));
  server_->enqueueReply("/psm", Reply(200, "member:S"));
  onWorker([&] { controller_->initiateODMSessionStartProtocolWithTimestamp(nowSeconds()); });
  waitForExchange(2);
  EXPECT_EQ(clientsMade().back(), "cached:hash(new@b.c):13");
  EXPECT_EQ(requestsAt("/psm").at(1).body, "request:hash(new@b.c)");
  runtime_->advance(300s);
  waitForExchange(3);
  EXPECT_EQ(requestsAt("/psm").at(2).body, "request:hash(new@b.c)");
  EXPECT_EQ(stored("odm1_session_value"), "S");
  onWorker([&] { controller_->initiateODMGroupIDProtocol(); });
  ASSERT_TRUE(waitFor([&] { return !groupQueries().empty(); }));
  EXPECT_EQ(groupQueries().back(), "hash(new@b.c):1:22");
}

// The same hand-over while the old user's request is on the wire, and the request then finds a
// match: the answer is the old user's and is not stored as the new user's; the new user's queries
// (from the saved identifier) store their own.
TEST_F(OdmTest, NewUserDataWhileARequestIsOnTheWireSupersedesTheOldMatch) {
  startWith(/*membership=*/true);
  server_->setHandler("/psm", [&](const RecordedRequest&) {
    controller_->scheduler().workerQueue()->async([&] {
      controller_->initiateODM1ProtocolWithUserData(userData({{"email_address", "new@b.c"}}));
    });
    return Reply(200, "member:OLD");
  });
  giveUserData(userData({{"email_address", "old@b.c"}}));
  waitForExchange(1);
  runtime_->runUntilIdle();
  EXPECT_EQ(requestsAt("/psm").at(0).body, "request:old@b.c");
  EXPECT_EQ(stored("odm1_value"), "");
  EXPECT_EQ(odmCachedInput(), "hash(new@b.c)");
  EXPECT_EQ(controller_->ODM1Context()->PSMClient(), nullptr);

  server_->setHandler("/psm", nullptr);
  server_->enqueueReply("/psm", Reply(200, "member:S"));
  onWorker([&] { controller_->initiateODMSessionStartProtocolWithTimestamp(nowSeconds()); });
  waitForExchange(2);
  EXPECT_EQ(requestsAt("/psm").at(1).body, "request:hash(new@b.c)");
  EXPECT_EQ(stored("odm1_session_value"), "S");
  EXPECT_EQ(stored("odm1_value"), "");
}

// An app may hand its user's address over at every launch: the same hashed identifier of the same
// type leaves an exchange begun from user data alone while it is on its way (its request on the
// wire, waiting for its retry, or waiting for an upload to end), with its request and its retries.
// The same hash of another type is another input, and an exchange begun by a session start asks
// for the session value only: either gives way to the user's own exchange at once, whose match is
// stored as the user's. A session start's request on the wire keeps its retry (the user's exchange
// could not start beside it).
TEST_F(OdmTest, TheSameAddressHandedOverAgainKeepsItsRetries) {
  startWith(/*membership=*/true);
  onWorker([&] {
    controller_->setUserAttributeOnWorkerQueue("_sid", APMValue(int64_t{1'700'000'000}),
                                               nowSeconds());
  });
  const platform::Value::Dictionary same = userData({{"email_address", "a@b.c"}});
  enum class Waiting { kOnTheWire, kForItsRetry, kForAnUpload };
  struct Row {
    const char* name;
    bool sessionStart;  // the exchange on its way began with a session start
    Waiting waiting;
    platform::Value::Dictionary again;
    bool kept;
    int64_t newType;  // of the exchange that takes the place of one not kept
  } rows[] = {
      {"same address while its request is on the wire", false, Waiting::kOnTheWire, same, true, 0},
      {"same address while its retry waits", false, Waiting::kForItsRetry, same, true, 0},
      {"same address while its retry waits for an upload to end", false, Waiting::kForAnUpload,
       same, true, 0},
      {"same hash as a hashed address while the retry waits", false, Waiting::kForItsRetry,
       userData({{"hashed_email_address", "a@b.c"}}), false, 3},
      {"same address while a session start's retry waits", true, Waiting::kForItsRetry, same, false,
       1},
      {"same address while a session start's request is on the wire", true, Waiting::kOnTheWire,
       same, true, 0},
  };
  size_t before = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    onWorker([&] {
      controller_->resetODMContextsOnWorkerQueue();
      controller_->database()->deleteODMValueWithName("odm1_value", nullptr);
      if (auto found = attribute("_psmvalue"))
        controller_->removeUserAttributeOnWorkerQueue(*found);
    });
    monitor_.clear();
    if (row.waiting == Waiting::kOnTheWire) {
      // The server holds the request until the same address is handed over on the worker queue.
      server_->setHandler("/psm", [&](const RecordedRequest&) {
        controller_->scheduler().workerQueue()->async(
            [&] { controller_->initiateODM1ProtocolWithUserData(row.again); });
        return Reply(500);
      });
    } else {
      server_->setReply("/psm", Reply(500));
    }
    if (row.sessionStart) {
      // The cached input whose client reports the same hash and type as the address's.
      controller_->persistedConfig()->setPSMHashedInputData(platform::Value(std::string("a@b.c")));
      controller_->persistedConfig()->setPSMInputType(1);
      onWorker([&] { controller_->initiateODMSessionStartProtocolWithTimestamp(nowSeconds()); });
    } else {
      giveUserData(same);
    }
    waitForExchange(before + 1);
    server_->setHandler("/psm", nullptr);
    auto context = controller_->ODM1Context();
    if (row.waiting == Waiting::kForAnUpload) {
      // The retry fell due while an upload was in progress: the state that check leaves is its
      // alarm spent and the request waiting for the upload's completion to resume it.
      onWorker([&] {
        context->PSMRetryAlarm()->cancel();
        context->setIsPSMRequestPostponed(true);
      });
    }
    // A kept exchange fails again; one that takes its place finds a match.
    server_->setReply("/psm", row.kept ? Reply(500) : Reply(200, "member:U"));
    if (row.waiting != Waiting::kOnTheWire) giveUserData(row.again);
    if (row.kept) {
      // Nothing sent at once; the same exchange goes on, with its count.
      runtime_->runUntilIdle();
      EXPECT_EQ(requestsTo("/psm"), before + 1);
      EXPECT_EQ(context->PSMRetryCount(), 1);
      EXPECT_EQ(context->PSMStartCount(), 1);
      if (row.waiting == Waiting::kForAnUpload) {
        // The upload ends; its completion resumes the request that waited.
        onWorker([&] {
          context->setIsPSMRequestPostponed(false);
          controller_->retrievePSMResponse(context);
        });
      } else {
        // The retry goes out after its delay.
        runtime_->advance(299s);
        EXPECT_EQ(requestsTo("/psm"), before + 1);
        runtime_->advance(1s);
      }
      waitForExchange(before + 2);
      EXPECT_TRUE(absl::StrContains(requestsAt("/psm").at(before + 1).query, "retry_count=1"));
      EXPECT_EQ(requestsAt("/psm").at(before + 1).body, "request:a@b.c");
    } else {
      // The new input starts its own exchange at once, and its match is the user's.
      waitForExchange(before + 2);
      EXPECT_EQ(requestsAt("/psm").at(before + 1).body, "request:a@b.c");
      EXPECT_TRUE(absl::StrContains(requestsAt("/psm").at(before + 1).query, "retry_count=0"));
      EXPECT_EQ(context->PSMStartCount(), 2);
      EXPECT_EQ(controller_->persistedConfig()->PSMInputType(), row.newType);
      EXPECT_EQ(stored("odm1_value"), "U");
      EXPECT_TRUE(attribute("_psmvalue").has_value());
    }
    before = requestsTo("/psm");
  }
  // The last exchange's retry is armed still when the fixture tears the controller down.
}

// Hand-overs while a request is on the wire: the last user named is the one cached, taken from the
// first key with a non-empty value, and the request's failure is retried only when that user is
// the request's own.
TEST_F(OdmTest, HandOversWhileARequestIsOnTheWireLeaveTheLastUserCached) {
  startWith(/*membership=*/true);
  const platform::Value::Dictionary old = userData({{"email_address", "old@b.c"}});
  struct Row {
    const char* name;
    std::vector<platform::Value::Dictionary> handOvers;
    const char* cached;
    int64_t type;
    bool retried;
  } rows[] = {
      {"another user", {userData({{"email_address", "new@b.c"}})}, "hash(new@b.c)", 1, false},
      {"another user, then the request's own again",
       {userData({{"email_address", "new@b.c"}}), old},
       "hash(old@b.c)",
       1,
       true},
      {"an empty address before a phone number",
       {userData({{"email_address", ""}, {"phone_number", "+15551234567"}})},
       "hash(+15551234567)",
       2,
       false},
  };
  size_t before = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    onWorker([&] { controller_->resetODMContextsOnWorkerQueue(); });
    // The server holds the request until the hand-overs ran on the worker queue.
    server_->setHandler("/psm", [&](const RecordedRequest&) {
      controller_->scheduler().workerQueue()->async([&] {
        for (const auto& data : row.handOvers) controller_->initiateODM1ProtocolWithUserData(data);
      });
      return Reply(500);
    });
    giveUserData(old);
    waitForExchange(before + 1);
    server_->setHandler("/psm", nullptr);
    server_->setReply("/psm", Reply(500));
    EXPECT_EQ(odmCachedInput(), row.cached);
    EXPECT_EQ(controller_->persistedConfig()->PSMInputType(), row.type);
    auto context = controller_->ODM1Context();
    runtime_->advance(300s);
    runtime_->runUntilIdle();
    if (row.retried) {
      waitForExchange(before + 2);
      EXPECT_EQ(requestsAt("/psm").at(before + 1).body, "request:old@b.c");
      EXPECT_TRUE(absl::StrContains(requestsAt("/psm").at(before + 1).query, "retry_count=1"));
    } else {
      EXPECT_EQ(requestsTo("/psm"), before + 1);
      EXPECT_EQ(context->PSMClient(), nullptr);
    }
    before = requestsTo("/psm");
  }
}

TEST_F(OdmTest, AnExhaustedExchangeDropsItsClientAndLaterQueriesUseTheNewUser) {
  startWith(/*membership=*/true);
  setSettings({{"measurement.odm2_enabled", "1"}, {"measurement.psm_retry_count", "1"}});
  server_->setReply("/psm", Reply(500));
  giveUserData(userData({{"email_address", "old@b.c"}}));
  waitForExchange(1);
  EXPECT_TRUE(monitor_.logged(23231));
  EXPECT_EQ(controller_->ODM1Context()->PSMClient(), nullptr);

  // This run's retries are used up, so the new address is refused, but it is the one kept: the
  // session-start and group-ID queries that follow ask for the new user, never the old one.
  monitor_.clear();
  giveUserData(userData({{"email_address", "new@b.c"}}));
  EXPECT_TRUE(monitor_.logged(23238));
  EXPECT_EQ(odmCachedInput(), "hash(new@b.c)");
  EXPECT_EQ(requestsTo("/psm"), 1u);
  server_->setReply("/psm", Reply(200, "member:S"));
  onWorker([&] { controller_->initiateODMSessionStartProtocolWithTimestamp(nowSeconds()); });
  waitForExchange(2);
  EXPECT_EQ(clientsMade().back(), "cached:hash(new@b.c):13");
  onWorker([&] { controller_->initiateODMGroupIDProtocol(); });
  ASSERT_TRUE(waitFor([&] { return !groupQueries().empty(); }));
  EXPECT_EQ(groupQueries().back(), "hash(new@b.c):1:22");
}

TEST_F(OdmTest, SessionStartSendsTssAndNeverReplacesAnExchangeOnItsWay) {
  startWith(/*membership=*/true);
  onWorker([&] {
    controller_->setUserAttributeOnWorkerQueue("_sid", APMValue(int64_t{1'700'000'000}),
                                               nowSeconds());
  });
  server_->enqueueReply("/psm", Reply(200, "member:U"));
  server_->enqueueReply("/psm", Reply(200, "member:S"));
  giveUserData(userData({{"email_address", "a@b.c"}}));
  waitForExchange(1);
  EXPECT_EQ(stored("odm1_value"), "U");

  // While an exchange is on its way (here: marked so), a session start leaves it alone.
  auto context = controller_->ODM1Context();
  auto client = controller_->PSMClientWithEmailAddress("other@b.c");
  context->setPSMClient(client);
  context->setIsPSMRequestInProgress(true);
  monitor_.clear();
  onWorker([&] { controller_->initiateODMSessionStartProtocolWithTimestamp(nowSeconds()); });
  EXPECT_TRUE(monitor_.logged(23235));
  EXPECT_EQ(context->PSMClient(), client);
  EXPECT_EQ(requestsTo("/psm"), 1u);
  context->setIsPSMRequestInProgress(false);

  // Now the session start runs from the cached input, with its own prefix and query.
  handled_.clear();
  onWorker([&] { controller_->initiateODMSessionStartProtocolWithTimestamp(nowSeconds()); });
  EXPECT_TRUE(monitor_.logged(23285));
  waitForExchange(2);
  EXPECT_EQ(clientsMade().back(), "cached:hash(a@b.c):13");
  const std::string query = requestsAt("/psm").at(1).query;
  EXPECT_TRUE(absl::StrContains(query, "&tss=1700000040"));
  EXPECT_FALSE(absl::StrContains(query, "timestamp_first_open"));
  EXPECT_EQ(stored("odm1_session_value"), "S");
  EXPECT_EQ(stored("odm1_value"), "U");
  EXPECT_EQ(handled("_fx"), nullptr);
}

TEST_F(OdmTest, GroupIDOnceADayHandledOnTheWorkerQueue) {
  startWith(/*membership=*/true);
  auto config = controller_->persistedConfig();
  struct Row {
    const char* name;
    std::function<void()> arrange;
    int64_t code;
  } refusals[] = {
      {"ad storage denied",
       [] {
         APMConsentSettingsUtil::updateSettings({{"ad_storage", platform::Value("denied")}},
                                                kAPMConsentSourcePublicAPI);
       },
       23307},
      {"feature off", [&] { setSettings({}); }, 23308},
      {"no cached input", [&] { config->setPSMInputType(0); }, 23310},
      {"phone number", [&] { config->setPSMInputType(2); }, 23311},
  };
  for (const Row& row : refusals) {
    SCOPED_TRACE(row.name);
    setSettings({{"measurement.odm2_enabled", "1"}});
    APMConsentSettingsUtil::updateSettings({{"ad_storage", platform::Value("granted")}},
                                           kAPMConsentSourcePublicAPI);
    config->setPSMHashedInputData(platform::Value(std::string("hash(a@b.c)")));
    config->setPSMInputType(1);
    row.arrange();
    monitor_.clear();
    onWorker([&] { controller_->initiateODMGroupIDProtocol(); });
    EXPECT_TRUE(monitor_.logged(row.code));
  }
  EXPECT_TRUE(groupQueries().empty());

  setSettings({{"measurement.odm2_enabled", "1"}});
  APMConsentSettingsUtil::updateSettings({{"ad_storage", platform::Value("granted")}},
                                         kAPMConsentSourcePublicAPI);
  config->setPSMInputType(3);
  // A failure (an error status included) leaves the day open: the next trigger tries again.
  script_->groupError = absl::UnavailableError("HTTP status 500");
  onWorker([&] { controller_->initiateODMGroupIDProtocol(); });
  ASSERT_TRUE(waitFor([&] { return monitor_.logged(23313); }));
  EXPECT_FALSE(monitor_.logged(23314));
  EXPECT_FALSE(config->PSMCurrentDay().has_value());

  // This installation's day starts at 01:00:00.5 UTC. At 01:00:00 on 15 November 2023 it is
  // still day 19675 (days since 1 January 1970, counted from that boundary); a second later it
  // is day 19676.
  config->setDouble(3600.5, APMPersistedConfig::keyFor("midnight_offset"));
  auto clock = runtime_->manualClock();
  clock->setWallTime(platform::WallTime(std::chrono::seconds(1'700'010'000)));
  script_->groupError = absl::OkStatus();
  onWorker([&] { controller_->initiateODMGroupIDProtocol(); });
  ASSERT_TRUE(waitFor([&] { return monitor_.logged(23315); }));
  EXPECT_EQ(stored("odm1_group_id"), "group-7");
  // The client's completion only handed over: the day was written later, on the worker queue.
  {
    absl::MutexLock lock(&script_->mu);
    ASSERT_EQ(script_->dayRightAfterGroupCompletion.size(), 2u);
    EXPECT_FALSE(script_->dayRightAfterGroupCompletion[1].has_value());
  }
  ASSERT_TRUE(config->PSMCurrentDay().has_value());
  EXPECT_EQ(config->PSMCurrentDay()->toInt64(), 19675);
  monitor_.clear();
  onWorker([&] { controller_->initiateODMGroupIDProtocol(); });
  EXPECT_TRUE(monitor_.logged(23312));
  EXPECT_EQ(groupQueries().size(), 2u);

  // The next day of this installation: asked again, and that day is kept.
  clock->setWallTime(clock->now() + std::chrono::seconds(1));
  monitor_.clear();
  onWorker([&] { controller_->initiateODMGroupIDProtocol(); });
  ASSERT_TRUE(waitFor([&] { return monitor_.logged(23315); }));
  EXPECT_FALSE(monitor_.logged(23312));
  EXPECT_EQ(groupQueries().size(), 3u);
  EXPECT_EQ(config->PSMCurrentDay()->toInt64(), 19676);
}

TEST_F(OdmTest, ConversionServiceIsAskedWhenEnabledAndAnswersOnTheWorkerQueue) {
  startWith(/*membership=*/false, /*service=*/true);
  EXPECT_TRUE(monitor_.logged(23278));
  EXPECT_TRUE(controller_->isDuruziAdsOnDeviceConversionLinked());
  EXPECT_FALSE(controller_->isAlphaAppAdsOnDeviceConversionLinked());
  struct Row {
    const char* name;
    std::function<void()> arrange;
    int64_t code;
    bool asked;
  } rows[] = {
      {"switched off in the app's property list",
       [&] {
         setMainBundle(
             {{"DURUZI_ADS_ON_DEVICE_CONVERSION_EVENT_DATA_ENABLED", platform::Value(false)}});
       },
       23295, false},
      {"feature off", [&] { setSettings({}); }, 23275, false},
      {"ad storage denied",
       [] {
         APMConsentSettingsUtil::updateSettings({{"ad_storage", platform::Value("denied")}},
                                                kAPMConsentSourcePublicAPI);
       },
       23276, false},
      {"enabled", [] {}, 23277, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setMainBundle({});
    setSettings({{"measurement.odm2_enabled", "1"}});
    APMConsentSettingsUtil::updateSettings({{"ad_storage", platform::Value("granted")}},
                                           kAPMConsentSourcePublicAPI);
    row.arrange();
    monitor_.clear();
    const int64_t before = script_->measurementFetches;
    onWorker([&] { controller_->updateAdsOnDeviceConversionMeasurement(); });
    EXPECT_TRUE(monitor_.logged(row.code));
    EXPECT_EQ(script_->measurementFetches - before, row.asked ? 1 : 0);
  }
  setMainBundle({});
  const int64_t firstOpen = controller_->persistedConfig()->firstOpenTimestampMilliseconds();
  EXPECT_EQ(script_->firstLaunchTimes.back(),
            platform::WallTime(std::chrono::milliseconds(firstOpen)));
  EXPECT_NE(controller_->conversionService(), nullptr);
  script_->versionNumber = 10000;
  EXPECT_TRUE(controller_->isAlphaAppAdsOnDeviceConversionLinked());
  EXPECT_FALSE(controller_->isDuruziAdsOnDeviceConversionLinked());
}

TEST_F(OdmTest, AConfigurationFetchAsksTheServiceAndStartsTheGroupExchange) {
  startWith(/*membership=*/true, /*service=*/true);
  controller_->persistedConfig()->setPSMHashedInputData(
      platform::Value(std::string("hash(a@b.c)")));
  controller_->persistedConfig()->setPSMInputType(1);
  server_->setFallback([](const RecordedRequest&) { return Reply(304); });
  const int64_t before = script_->measurementFetches;
  onWorker([&] { controller_->fetchRemoteConfig(); });
  ASSERT_TRUE(waitFor([&] { return monitor_.logged(23315); }));
  EXPECT_EQ(script_->measurementFetches - before, 1);
  EXPECT_EQ(groupQueries(), std::vector<std::string>{"hash(a@b.c):1:22"});
}

TEST_F(OdmTest, ValuesExpireNinetyDaysAfterTheyWereSet) {
  startWith(/*membership=*/true);
  auto database = controller_->database();
  const double day = 86'400;
  database->updateODMValue("old", "odm1_value", nowSeconds() - 90 * day, nullptr);
  database->updateODMValue("young", "odm1_session_value", nowSeconds() - 89 * day, nullptr);
  database->updateODMValue("g", "odm1_group_id", nowSeconds() + 90 * day, nullptr);
  onWorker([&] {
    controller_->setUserAttributeOnWorkerQueue("_psmvalue", APMValue("legacy"),
                                               nowSeconds() - 89 * day);
    controller_->maybeDeleteExpiredPSMValueOnWorkerQueue();
  });
  EXPECT_EQ(stored("odm1_session_value"), "young");
  EXPECT_EQ(stored("odm1_group_id"), "");  // 90 days in the future is as far as 90 in the past
  // The expired row went; the legacy attribute, 89 days old, took its place with its own time.
  EXPECT_EQ(stored("odm1_value"), "legacy");
  auto row = database->ODMValueWithName("odm1_value", nullptr);
  EXPECT_EQ(row->at("set_timestamp").toDouble(), nowSeconds() - 89 * day);

  onWorker([&] {
    controller_->setUserAttributeOnWorkerQueue("_psmvalue", APMValue("legacy"),
                                               nowSeconds() - 90 * day);
    controller_->setUserAttributeOnWorkerQueue("_psmcount", APMValue(int64_t{3}), nowSeconds());
    controller_->setUserAttributeOnWorkerQueue("_psmcounthph", APMValue(int64_t{1}), nowSeconds());
    controller_->maybeDeleteExpiredPSMValueOnWorkerQueue();
  });
  EXPECT_FALSE(attribute("_psmvalue").has_value());
  EXPECT_FALSE(attribute("_psmcount").has_value());
  EXPECT_FALSE(attribute("_psmcounthph").has_value());
}

}  // namespace
}  // namespace core_testing
