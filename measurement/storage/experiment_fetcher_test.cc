/*
 * Tests the experiment fetch cycle against a loopback HTTP server, plus the reading of replies and
 * the building of requests. The fixture points every service endpoint at the server and installs a
 * shared diversion key before each test, then clears both afterwards. Most tests register a
 * client, queue replies for the fetch path and move fake time forward, then check three things:
 * the success, failure and back-off timestamps in the defaults, the pending snapshots kept in the
 * database and in memory, and the time the alarm is armed for. The last two fixtures call the
 * static response readers and the request builder directly, with no server.
 */
#include "measurement/storage/experiment_fetcher.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "measurement/foundation/diversion_key.h"
#include "measurement/foundation/service_endpoints.h"
#include "measurement/foundation/testing/monitor_fixture.h"
#include "measurement/storage/experiment_test_support.h"
#include "platform/utilities/gzip.h"
#include "testing/bytes.h"
#include "testing/loopback_server.h"

namespace {

using experiment_test::experiment;
using experiment_test::experimentIDsOf;
using experiment_test::intFlag;
using experiment_test::snapshot;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::delimitedBytes;
using testing_support::LoopbackServer;
using testing_support::Reply;

// Schedule values throughout are seconds since the epoch held as doubles, so an hour is 3600 of
// them.
constexpr double kHour = 3600;

// Unwraps the compression result with value(), so a failed compression stops the test instead of
// passing an empty body along.
std::string gzipped(std::string_view bytes) { return doz_dataByGzippingData(bytes).value(); }

// A count of zero gives an empty string.
std::string repeatedText(const std::string& unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// A response with the given direct snapshots and per-client responses.
APMPBExperimentResponse response(const std::vector<APMESnapshot>& direct,
                                 const std::vector<APMPBSdkResponse>& perClient = {}) {
  // Direct snapshots are converted to their protos, while per-client responses go in unchanged.
  APMPBExperimentResponse message;
  std::vector<APMPBSnapshot> protos;
  for (const APMESnapshot& s : direct) protos.push_back(s.proto());
  APMPBMessageSetArray(message, APMPBExperimentResponse::kSnapshots, protos);
  APMPBMessageSetArray(message, APMPBExperimentResponse::kSdkResponses, perClient);
  return message;
}

// The error code and the snapshot are written only when given, so nullopt leaves the field absent.
// The response test relies on this to tell an absent code apart from a code of 0.
APMPBSdkResponse sdkResponse(std::string_view name, std::optional<int32_t> status,
                             std::optional<APMESnapshot> snapshot) {
  APMPBSdkResponse message;
  APMPBMessageSetString(message, APMPBSdkResponse::kSdkName, name);
  if (status) APMPBMessageSetInt32(message, APMPBSdkResponse::kErrorCode, *status);
  if (snapshot) APMPBMessageSetMessage(message, APMPBSdkResponse::kSnapshot, snapshot->proto());
  return message;
}

class ExperimentFetcherTest : public experiment_test::ExperimentFixture {
 protected:
  // The storage getter always answers "KEY01" and the setter discards its argument. That is why
  // the request's diversion id comes out as "KEY01-sdk".
  void SetUp() override {
    server_ = LoopbackServer::start().value();
    APMServiceEndpoints::setCurrent(APMServiceEndpoints::allAt(server_->baseUrl()));
    APMDiversionKey::setShared(std::make_shared<APMDiversionKey>(APMDiversionKey::Storage{
        [] { return std::optional<std::string>("KEY01"); }, [](const std::string&) {}}));
  }
  // Clearing the shared key matters to other fixtures: ExperimentRequestTest expects no
  // installation key, so a client without its own key is left out.
  void TearDown() override {
    APMServiceEndpoints::setCurrent(std::nullopt);
    APMDiversionKey::setShared(nullptr);
  }

  // Gives 0 when no alarm is armed, which matches the 0 the schedule table uses for "no further
  // fetch".
  double scheduledAt() const {
    std::optional<platform::WallTime> at = alarm_->scheduledTimestamp();
    return at ? std::chrono::duration<double>(at->time_since_epoch()).count() : 0;
  }
  double storedTimestamp(std::string_view key) const { return defaults_->doubleForKey(key); }
  // Tests presence instead of reading a double, so a removed key is not confused with a stored 0.
  bool hasStored(std::string_view key) const { return !defaults_->objectForKey(key).isNull(); }

  // Each queued reply answers one request to the experiment path. A test therefore queues one
  // reply before every fetch it expects.
  void replyWith(Reply reply) { server_->enqueueReply("/sdk-exp", std::move(reply)); }
  // A good reply is status 200 with the serialized message gzipped, which is the form the fetcher
  // decodes.
  static Reply good(const APMPBExperimentResponse& message) {
    return Reply(200, gzipped(message.protoBuffer().value()));
  }

  std::unique_ptr<LoopbackServer> server_;
};

// The table covers the whole schedule. A fetch is due 4 hours after a success. The first retry
// comes 1800 s after that, and each later retry doubles the gap. After the sixth retry (1800·63 =
// 113400 s past the due time) there is no further fetch, shown as 0. A success an hour in the
// future gives t+3h, the same result as a success an hour ago. With no success at all, retries
// count from the initialization timestamp instead: a failure at init+5 gives init+1800.
TEST_F(ExperimentFetcherTest, FetchTimesFollowTheScheduleOfSuccessesAndRetries) {
  const double t = now();
  const double init = taskManager_->initializationTimestamp();
  struct Case {
    const char* what;
    bool initialFetchMade;
    double success;
    double failure;
    double expected;
  };
  const double s = t - kHour;
  const Case cases[] = {
      {"first of a fresh install", false, 0, 0, t + 10},
      {"first, success an hour ago", false, s, 0, s + 4 * kHour},
      {"first, success 30 hours ago", false, t - 30 * kHour, 0, t + 10},
      {"after a success", true, s, 0, s + 4 * kHour},
      {"success in the future counts back", true, t + kHour, 0, t + 3 * kHour},
      {"failure before the first retry", true, s, s + 4 * kHour + 100, s + 4 * kHour + 1800},
      {"failure at the first retry", true, s, s + 4 * kHour + 1800, s + 4 * kHour + 1800 + 3600},
      {"failure after the first retry", true, s, s + 4 * kHour + 1801, s + 4 * kHour + 1800 + 3600},
      {"failure after the sixth retry", true, s, s + 4 * kHour + 1800 * 63 + 1, 0},
      {"never a success", true, 0, init + 5, init + 1800},
  };
  for (const Case& c : cases) {
    // Cases that start with the flag false check the first-fetch branch: a fresh install, or a
    // success too old to wait for, is fetched at now+10.
    taskManager_->setHasMadeInitialFetch(c.initialFetchMade);
    EXPECT_DOUBLE_EQ(taskManager_->fetchTimeFromLastSuccessfulTimestamp(c.success, c.failure),
                     c.expected)
        << c.what;
    // Computing a fetch time marks the initial fetch as made, even in cases that began with the
    // flag false.
    EXPECT_TRUE(taskManager_->hasMadeInitialFetch());
  }
}

TEST_F(ExperimentFetcherTest, AGoodReplyIsStoredAndAppliedAfterTheNextStart) {
  std::shared_ptr<APMEClient> client = registerClient("sdk", {{"f", platform::Value(int64_t{1})}});
  replyWith(good(response(
      {snapshot("sdk", {experiment(0, {intFlag("f", 2)}), experiment(31, {intFlag("f", 3)})})})));
  // On a first start the alarm is armed 10 s ahead, so advancing 10 s makes exactly one request.
  startTaskManager();
  EXPECT_DOUBLE_EQ(scheduledAt(), now() + 10);
  advance(10);
  ASSERT_EQ(server_->requestCount(), 1u);

  // The request names the app and the client with the installation's diversion key.
  testing_support::RecordedRequest sent = server_->requests()[0];
  EXPECT_EQ(sent.method, "POST");
  // The body is decoded under the limits for bytes this code produced itself, not the limits for
  // server replies.
  std::optional<APMPBExperimentRequest> request = APMPBExperimentRequest::initWithBuffer(
      sent.body, measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(request.has_value());
  std::vector<APMPBClientProperty> clients = *APMPBMessageGetArray<APMPBClientProperty>(
      *request, APMPBExperimentRequest::kClientProperties);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(APMPBMessageGetString(clients[0], APMPBClientProperty::kDiversionId), "KEY01-sdk");

  // Stored as pending (no delegate waits for it) and kept in memory; the schedule moved on.
  EXPECT_THAT(experimentIDsOf(stored(APMEDatabase::kPendingTable)->at(0)), ElementsAre(0, 31));
  EXPECT_TRUE(manager_->pendingSnapshotForTesting("sdk").has_value());
  EXPECT_DOUBLE_EQ(storedTimestamp(APMETaskManager::kSuccessTimestampKey), now());
  EXPECT_DOUBLE_EQ(scheduledAt(), now() + 4 * kHour);
  // The client still answers its default of 1, because a fetched snapshot stays pending until it
  // is activated.
  EXPECT_EQ(client->valueForFlag("f"), APMPBFlagValue(int64_t{1}));

  // The next start activates it, and the flags answer from it.
  auto restarted =
      APMETaskManager::initWithQueue(queue_, std::make_shared<APMAlarm>(queue_, "b"),
                                     VUZAvavodu::init(), defaults_, databasePath().string(), now());
  taskManager_.reset();
  manager_ = APMEManager::initWithTaskManager(restarted);
  taskManager_ = restarted;
  client = registerClient("sdk", {{"f", platform::Value(int64_t{1})}});
  startTaskManager();
  // The answer is 3: activation moves experiment 0 into the launched snapshot and keeps experiment
  // 31 as activated, and flag lookup consults the activated snapshot before the launched one.
  EXPECT_EQ(client->valueForFlag("f"), APMPBFlagValue(int64_t{3}));
  // Only experiment 31 is listed, because experiment 0 lives in the launched snapshot, which
  // experimentIDs does not read.
  EXPECT_THAT(manager_->experimentIDs(), ElementsAre(31));
}

TEST_F(ExperimentFetcherTest, AFailedReplyKeepsTheStoredSnapshotAndRetries) {
  registerClient("sdk");
  replyWith(good(response({snapshot("sdk", {experiment(5)})})));
  startTaskManager();
  advance(10);
  ASSERT_THAT(*stored(APMEDatabase::kPendingTable), testing::SizeIs(1));
  const double success = now();

  // backsOff marks the statuses whose failure also stores a back-off timestamp. In the cases below
  // these are 503 and 429, with or without an oversized body.
  struct Case {
    int status;
    bool backsOff;
    bool pastTheCap = false;  // the body is a byte past the reply's cap
  };
  // A body refused for its size keeps its status: an error page past the cap backs off as its
  // status says, and a success past it is no success.
  for (const Case& c : {Case{304, false}, Case{500, false}, Case{503, true}, Case{429, true},
                        Case{503, true, true}, Case{429, true, true}, Case{200, false, true}}) {
    // Each case restarts from the same recent success with no failure or back-off, so the cases
    // cannot affect one another.
    defaults_->setDouble(success, APMETaskManager::kSuccessTimestampKey);
    defaults_->removeObjectForKey(APMETaskManager::kFailureTimestampKey);
    defaults_->removeObjectForKey(APMETaskManager::kBackoffTimestampKey);
    replyWith(Reply(c.status, c.pastTheCap
                                  ? std::string(APMETaskManager::kMaxResponseBytes + 1, 'x')
                                  : gzipped("not a response")));
    // The fetch is started directly on the worker queue, and runUntilIdle lets the request and its
    // completion finish before the checks.
    taskManager_->dispatchSyncOnWorkerQueue([&] { taskManager_->fetchExperiments(); });
    runtime_->runUntilIdle();
    SCOPED_TRACE(testing::Message() << c.status << (c.pastTheCap ? " past the cap" : ""));
    EXPECT_DOUBLE_EQ(storedTimestamp(APMETaskManager::kFailureTimestampKey), now());
    EXPECT_EQ(hasStored(APMETaskManager::kBackoffTimestampKey), c.backsOff);
    EXPECT_THAT(experimentIDsOf(stored(APMEDatabase::kPendingTable)->at(0)), ElementsAre(5));
    // An armed alarm that is due sooner stays; a back-off holds every fetch for twelve hours.
    alarm_->cancel();
    taskManager_->dispatchSyncOnWorkerQueue(
        [&] { taskManager_->scheduleFetchingExperimentsOnWorkerQueue(); });
    // Without back-off, the failure at now falls before the first retry of a fetch due at
    // success+4h, so the next attempt is success+4h+1800.
    EXPECT_DOUBLE_EQ(scheduledAt(), c.backsOff ? now() + 12 * kHour : success + 4 * kHour + 1800);
  }
  EXPECT_TRUE(monitor_.logged(820002));
}

// The cycle as it runs by itself: each failed fetch arms the alarm for the next retry.
TEST_F(ExperimentFetcherTest, AFailedFetchArmsTheNextRetryByItself) {
  registerClient("sdk");
  replyWith(good(response({snapshot("sdk", {experiment(5)})})));
  startTaskManager();
  advance(10);
  const double success = now();
  ASSERT_EQ(server_->requestCount(), 1u);

  // The retry gaps double, 1800, 3600 and 7200 s, each counted on from the previous retry.
  const double retries[] = {success + 4 * kHour + 1800, success + 4 * kHour + 1800 + 3600,
                            success + 4 * kHour + 1800 + 3600 + 7200};
  double due = success + 4 * kHour;
  for (size_t i = 0; i < std::size(retries); ++i) {
    SCOPED_TRACE(i);
    replyWith(Reply(500, "busy"));
    // Moving to exactly the due time fires the armed alarm. The 500 reply then records a failure
    // and re-arms the alarm for the next gap.
    advance(due - now());
    ASSERT_EQ(server_->requestCount(), i + 2);
    EXPECT_DOUBLE_EQ(storedTimestamp(APMETaskManager::kFailureTimestampKey), now());
    ASSERT_TRUE(alarm_->hasActiveTimer());
    EXPECT_DOUBLE_EQ(scheduledAt(), retries[i]);
    due = retries[i];
  }
}

// Each body below still gets the 200 path. The fetch counts as a success but yields no snapshots,
// so whatever is already pending survives.
TEST_F(ExperimentFetcherTest, AGarbageBodyIsASuccessWithoutSnapshotsAndLosesNothing) {
  registerClient("sdk");
  replyWith(good(response({snapshot("sdk", {experiment(5)})})));
  startTaskManager();
  advance(10);
  ASSERT_THAT(*stored(APMEDatabase::kPendingTable), testing::SizeIs(1));

  const std::pair<const char*, std::string> bodies[] = {
      {"not gzip", "plain bytes, no gzip header"},
      {"gzip of no response", gzipped("\xff\xff\xff\xff")},
      {"gzip bomb", gzipped(std::string(APMETaskManager::kMaxResponseBytes + 1, 'x'))},
      // Small once inflated, but more fields than a reply may become: one snapshot (its key and
      // name), one experiment (its key) and empty flags, one field past the limit.
      {"more fields than a reply may hold",
       gzipped(delimitedBytes(
           1,
           delimitedBytes(1, "sdk") +
               delimitedBytes(2, repeatedText(delimitedBytes(2, ""),
                                              APMETaskManager::kResponseLimits.maxFields - 2))))},
  };
  for (const auto& [what, body] : bodies) {
    SCOPED_TRACE(what);
    // Clearing the monitor makes each body prove its own log entry.
    monitor_.clear();
    replyWith(Reply(200, body));
    // Every success schedules the next fetch 4 hours later, so this advance makes exactly one more
    // request.
    advance(4 * kHour);
    EXPECT_DOUBLE_EQ(storedTimestamp(APMETaskManager::kSuccessTimestampKey), now());
    EXPECT_FALSE(hasStored(APMETaskManager::kFailureTimestampKey));
    EXPECT_THAT(experimentIDsOf(stored(APMEDatabase::kPendingTable)->at(0)), ElementsAre(5));
    EXPECT_THAT(experimentIDsOf(*manager_->pendingSnapshotForTesting("sdk")), ElementsAre(5));
    // This is the code the manager logs when a fetch finishes with neither snapshots nor errors.
    // It shows that each body reached completion empty.
    EXPECT_TRUE(monitor_.logged(800020));
  }
  // One initial fetch plus one for each of the four bodies.
  EXPECT_EQ(server_->requestCount(), 5u);

  // A reply without a body is a success without snapshots as well.
  replyWith(Reply(204));
  advance(4 * kHour);
  EXPECT_DOUBLE_EQ(storedTimestamp(APMETaskManager::kSuccessTimestampKey), now());
}

// A reply holding one good snapshot (experiment 7 of "sdk"), then unknown fields (field 15, a
// varint 0) and empty per-client responses (which name no client) to `fields` fields as the
// decoder counts them.
std::string snapshotReplyOfFields(size_t fields) {
  // Starts at one field and raises the budget until the base message decodes, which gives the
  // least field count the decoder charges for it.
  const std::string base = response({snapshot("sdk", {experiment(7)})}).protoBuffer().value();
  size_t baseFields = 1;
  while (!APMPBExperimentResponse::initWithBuffer(
      base, {.maxFields = baseFields, .maxTextBytes = base.size()})) {
    ++baseFields;
  }
  constexpr size_t kUnknown = measurement_messages::kDecodeFieldsPerUnknownField;
  constexpr size_t kItem = measurement_messages::kDecodeFieldsPerItem;
  // Because an empty item costs one more field than a multiple of an unknown field, taking rest %
  // kUnknown items leaves a remainder that unknown fields divide exactly. With hypothetical costs
  // of 2 and 3, rest 7 becomes 1 item (3) plus 2 unknown fields (4).
  static_assert(kItem % kUnknown == 1);
  const size_t rest = fields - baseFields;
  const size_t items = rest % kUnknown;
  return base + repeatedText(std::string("\x12\x00", 2), items) +
         repeatedText(std::string("\x78\x00", 2), (rest - items * kItem) / kUnknown);
}

// The reply's field limit is the reader's: a reply with a good snapshot is taken at the limit and
// refused one field past it, through the fetch's completion and through the reader of stored
// data alike.
TEST_F(ExperimentFetcherTest, AReplyIsTakenAtItsFieldLimitAndRefusedPastIt) {
  registerClient("sdk");
  replyWith(good(response({snapshot("sdk", {experiment(5)})})));
  startTaskManager();
  advance(10);
  const size_t limit = APMETaskManager::kResponseLimits.maxFields;
  // One field past the limit is refused, so the pending snapshot stays on experiment 5.
  replyWith(Reply(200, gzipped(snapshotReplyOfFields(limit + 1))));
  advance(4 * kHour);
  EXPECT_THAT(experimentIDsOf(*manager_->pendingSnapshotForTesting("sdk")), ElementsAre(5));
  // At exactly the limit the reply is taken, and experiment 7 replaces the pending snapshot.
  replyWith(Reply(200, gzipped(snapshotReplyOfFields(limit))));
  advance(4 * kHour);
  EXPECT_THAT(experimentIDsOf(*manager_->pendingSnapshotForTesting("sdk")), ElementsAre(7));

  // The static reader takes data that is not compressed, and it applies the same field limit as
  // the fetch path.
  std::optional<std::vector<APMESnapshot>> taken =
      APMETaskManager::experimentSnapshotsFromData(snapshotReplyOfFields(limit));
  ASSERT_TRUE(taken.has_value());
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_THAT(experimentIDsOf(taken->at(0)), ElementsAre(7));
  EXPECT_FALSE(
      APMETaskManager::experimentSnapshotsFromData(snapshotReplyOfFields(limit + 1)).has_value());
}

// The manager skips the fetch only when every registered client's delegate answers false. Here the
// single client does.
TEST_F(ExperimentFetcherTest, ADelegateThatSaysNoPostponesTheFetchByFourHours) {
  std::shared_ptr<APMEClient> client = registerClient("sdk");
  struct No : APMEExperimentObserverDelegate {
    std::optional<bool> shouldFetchExperimentsForClient(APMEClient&) override { return false; }
  };
  auto delegate = std::make_shared<No>();
  client->setDelegate(delegate);
  startTaskManager();
  advance(10);
  EXPECT_EQ(server_->requestCount(), 0u);
  // A skipped fetch is recorded as a success at now, so the next attempt is due 4 hours later, not
  // at the next retry.
  EXPECT_DOUBLE_EQ(storedTimestamp(APMETaskManager::kSuccessTimestampKey), now());
  EXPECT_DOUBLE_EQ(scheduledAt(), now() + 4 * kHour);
}

TEST_F(ExperimentFetcherTest, TheCycleStopsAfterTheLastRetry) {
  startTaskManager();
  alarm_->cancel();
  // A success 100 hours ago puts a failure now past the last retry (4h + 113400 s ≈ 35.5 h), so
  // the cycle ends.
  defaults_->setDouble(now() - 100 * kHour, APMETaskManager::kSuccessTimestampKey);
  defaults_->setDouble(now(), APMETaskManager::kFailureTimestampKey);
  taskManager_->dispatchSyncOnWorkerQueue(
      [&] { taskManager_->scheduleFetchingExperimentsOnWorkerQueue(); });
  EXPECT_TRUE(monitor_.logged(820024));
  EXPECT_FALSE(alarm_->hasActiveTimer());
  // Ending the cycle removes the success timestamp as well as leaving the alarm disarmed.
  EXPECT_FALSE(hasStored(APMETaskManager::kSuccessTimestampKey));
}

class ExperimentResponseTest : public APMMonitorFixture {};

// In this response, status 0 and an empty client name produce no error. The codes that do appear
// map 1→-2, 2→-3, 3→-4 and 7→-1, all in the experimentation error domain.
TEST_F(ExperimentResponseTest, DirectSnapshotsWinAndPerClientStatusesBecomeErrors) {
  APMPBExperimentResponse both =
      response({snapshot("direct", {experiment(1)})},
               {sdkResponse("x", 2, snapshot("inner", {experiment(2)})), sdkResponse("y", 0, {}),
                sdkResponse("z", 7, {}), sdkResponse("", 1, {}), sdkResponse("w", 1, {}),
                sdkResponse("v", 3, {})});
  std::vector<APMESnapshot> snapshots =
      *APMETaskManager::experimentSnapshotsFromExperimentResponse(&both);
  // When direct snapshots are present, the snapshot nested in a per-client response is ignored.
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].SDKName(), "direct");
  std::map<std::string, platform::Error> errors =
      *APMETaskManager::errorsFromExperimentResponse(&both);
  std::map<std::string, int64_t> codes;
  for (const auto& [name, error] : errors) {
    EXPECT_EQ(error.domain(), kAPMEExperimentationErrorDomain);
    codes[name] = error.code();
  }
  EXPECT_EQ(codes, (std::map<std::string, int64_t>{{"v", -4}, {"w", -2}, {"x", -3}, {"z", -1}}));

  // Without direct snapshots, each client's snapshot, named after the client.
  APMPBExperimentResponse perClient =
      response({}, {sdkResponse("named", std::nullopt, snapshot("other", {experiment(4)})),
                    sdkResponse("", std::nullopt, snapshot("kept", {experiment(6)})),
                    sdkResponse("empty", std::nullopt, std::nullopt)});
  std::vector<std::string> names;
  std::vector<APMESnapshot> fromClients =
      *APMETaskManager::experimentSnapshotsFromExperimentResponse(&perClient);
  for (const APMESnapshot& s : fromClients) {
    names.push_back(s.SDKName());
  }
  // The client named "named" renames its snapshot. The one with an empty name keeps the snapshot's
  // own name, and a response without a snapshot adds nothing.
  EXPECT_THAT(names, ElementsAre("named", "kept"));
  EXPECT_EQ(APMETaskManager::errorsFromExperimentResponse(&perClient)->size(), 0u);
  // A null response gives nullopt and logs its code. Empty data also fails to parse and logs a
  // separate code.
  EXPECT_FALSE(APMETaskManager::experimentSnapshotsFromExperimentResponse(nullptr).has_value());
  EXPECT_TRUE(monitor_.logged(820015));
  EXPECT_FALSE(APMETaskManager::experimentSnapshotsFromData("").has_value());
  EXPECT_TRUE(monitor_.logged(820025));
}

// Answers the same custom properties for any property. Its "shared" entry collides with a static
// one, so the test can see which side wins.
class DynamicProperties : public APMESDKPropertyProviderDelegate {
 public:
  std::optional<std::map<std::string, std::string>> dynamicCustomPropertiesForSDKProperty(
      const APMESDKProperty&) override {
    return std::map<std::string, std::string>{{"shared", "dynamic"}, {"extra", "e"}};
  }
};

class ExperimentRequestTest : public APMMonitorFixture {};

TEST_F(ExperimentRequestTest, ClientPropertiesUseTheirKeyOrTheInstallationsAndMergeCustomOnes) {
  APMEExperimentRequestBuilder builder;
  auto own = APMESDKProperty::initWithName("own");
  // A property with its own diversion key gets a diversion id of that key, a dash and the name.
  own->setDiversionKey("OWN01");
  own->setVersion(7);
  own->setAppID("1:app");
  own->setCustomProperties({{"shared", "static"}, {"static", "s"}});
  auto dynamic = std::make_shared<DynamicProperties>();
  own->setDelegate(dynamic);
  builder.addSDKProperty(own);
  auto borrowing = APMESDKProperty::initWithName("borrowing");
  builder.addSDKProperty(borrowing);
  // A null property is logged and not added.
  builder.addSDKProperty(nullptr);
  EXPECT_TRUE(monitor_.logged(880000));

  // Without an installation key the borrowing client is left out.
  APMPBExperimentRequest request = builder.request();
  std::vector<APMPBClientProperty> clients = *APMPBMessageGetArray<APMPBClientProperty>(
      request, APMPBExperimentRequest::kClientProperties);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_TRUE(monitor_.logged(860001));
  const APMPBClientProperty& client = clients[0];
  EXPECT_EQ(APMPBMessageGetString(client, APMPBClientProperty::kName), "own");
  EXPECT_EQ(APMPBMessageGetString(client, APMPBClientProperty::kDiversionId), "OWN01-own");
  EXPECT_EQ(APMPBMessageGetInt64(client, APMPBClientProperty::kVersion), 7);
  EXPECT_EQ(APMPBMessageGetString(client, APMPBClientProperty::kAppId), "1:app");
  std::map<std::string, std::string> custom;
  std::vector<APMPBCustomProperty> properties =
      *APMPBMessageGetArray<APMPBCustomProperty>(client, APMPBClientProperty::kCustomProperties);
  for (const APMPBCustomProperty& p : properties) {
    custom[*APMPBMessageGetString(p, APMPBCustomProperty::kName)] =
        *APMPBMessageGetString(p, APMPBCustomProperty::kValue);
  }
  // The dynamic "shared" value replaces the static one, and the keys found on only one side are
  // all kept.
  EXPECT_EQ(custom, (std::map<std::string, std::string>{
                        {"extra", "e"}, {"shared", "dynamic"}, {"static", "s"}}));

  std::optional<APMPBAppProperty> app =
      APMPBMessageGetMessage<APMPBAppProperty>(request, APMPBExperimentRequest::kAppProperty);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(APMPBMessageGetString(*app, APMPBAppProperty::kPlatform), "ios");
  EXPECT_EQ(APMPBMessageGetInt64(*app, APMPBAppProperty::kClientVersion), 10000);
  EXPECT_TRUE(APMPBMessageHasField(*app, APMPBAppProperty::kIsFromAppStore));

  // With neither key, the request carries no client properties at all.
  APMEExperimentRequestBuilder lonely;
  // A builder holding only a keyless client sends an empty client list.
  lonely.addSDKProperty(borrowing);
  EXPECT_FALSE(APMPBMessageGetArray<APMPBClientProperty>(lonely.request(),
                                                         APMPBExperimentRequest::kClientProperties)
                   ->size());
}

}  // namespace
