// The on-device conversion service over a real loopback conversion-measurement server, on the
// manual clock: a whole run and what it persists, the requests' queries and bodies, retries and
// their counters, the first-launch window and the 90-day expiry, the order in which waiting callers
// are answered, and the registration through which the controller finds the service.
#include "measurement/zir/conversion_service.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "ads/conversion_tracking/app_conversion/odm/conversion_store.h"
#include "ads/conversion_tracking/app_conversion/odm/membership_registration.h"
#include "ads/conversion_tracking/app_conversion/odm/odm_util.h"
#include "ads/conversion_tracking/app_conversion/odm/psm_serialization.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "measurement/zir/candidate_fetcher.h"
#include "measurement/zir/config_fetcher.h"
#include "measurement/zir/conversion_registration.h"
#include "measurement/zir/installation_conversion_service.h"
#include "measurement/zir/match_validator.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/container.h"
#include "platform/foundation/url.h"
#include "platform/host/host_app.h"
#include "platform/host/membership_interop.h"
#include "platform/utilities/app_environment.h"
#include "platform/utilities/logging.h"
#include "platform/utilities/network.h"
#include "testing/conversion_peer.h"
#include "testing/loopback_server.h"
#include "testing/membership_peer.h"
#include "testing/proto_reader.h"
#include "testing/scoped_env.h"
#include "testing/scoped_main_bundle.h"
#include "testing/temp_container.h"

namespace {

using std::chrono::seconds;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::ConversionConfig;
using testing_support::ConversionPeer;
using testing_support::RecordedRequest;
using testing_support::Reply;

// As the main bundle's id it appears in every query, and the tests expect it there encoded as
// com.example.vault%26x%3D1.
constexpr char kBundleID[] = "com.example.vault&x=1";  // a character that must not split the query
// Raw matching-id bytes given to the peer; CandidateReplies web-safe-Base64-encodes them itself to
// build a configuration body.
constexpr char kMatchingID[] = "match-id??";

// The default configuration has prefix length 8 and extension "ext/1", which the full run finds
// again in the request and in both bodies; passing nullopt sends no extension.
ConversionConfig Config(std::optional<std::string> extension = "ext/1") {
  return {.matching_id_bytes = kMatchingID,
          .bucketed_date = "2026-12-01",
          .prefix_length = 8,
          .extension_data = std::move(extension)};
}

// One completion call as recorded by fetch; kind says which fetch it answered.
struct Answer {
  std::string kind;  // "aggregate" or "measurement"
  std::optional<std::string> value;
  absl::Status error;
};

// A query as a map from name to value. A name without a value maps to "", a repeated name keeps
// its last value, and an unparsable query fails the test.
std::map<std::string, std::string> QueryOf(const RecordedRequest& request) {
  std::map<std::string, std::string> out;
  auto items = platform::parseQueryItems(request.query);
  EXPECT_TRUE(items.ok()) << request.query;
  if (items.ok()) {
    for (const auto& item : *items) out[item.name] = item.value.value_or("");
  }
  return out;
}

// Names in sent order with duplicates kept, for checking the order of a query.
std::vector<std::string> QueryNames(const RecordedRequest& request) {
  std::vector<std::string> out;
  auto items = platform::parseQueryItems(request.query);
  if (items.ok()) {
    for (const auto& item : *items) out.push_back(item.name);
  }
  return out;
}

std::vector<std::string> RetryCounts(const std::vector<RecordedRequest>& requests) {
  std::vector<std::string> out;
  // operator[] yields "" for a request without retry_count.
  for (const RecordedRequest& request : requests) out.push_back(QueryOf(request)["retry_count"]);
  return out;
}

nlohmann::json BodyOf(const RecordedRequest& request) {
  // Parsing without exceptions gives a discarded value for a bad body, so later comparisons fail
  // instead of throwing.
  return nlohmann::json::parse(request.body, nullptr, /*allow_exceptions=*/false);
}

class ConversionServiceTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  void SetUp() override {
    // Debug level so that debug messages such as the skip notices reach capture_.
    DOZSetLoggerLevel(DOZLoggerLevel::kDebug);
    startPeer({});
    // The comma and the space in these values exercise the query encoding that the full run
    // checks.
    DOZAppEnvironmentUtil::setOverrides({.deviceModel = "iPhone14,2", .systemVersion = "17.1 b"});
  }
  // The conversion server, with the configuration and one conversion of this app.
  void startPeer(testing_support::MembershipPeer::Options options) {
    peer_ = ConversionPeer::start(options).value();
    peer_->setConfig(Config());
    peer_->addConversion(kBundleID, {.value = "v1", .first = 1, .grouping_key = "campaign"});
    // Every request of the module goes to this peer until TearDown clears the base URL.
    ZIRSetConversionServiceBaseURL(peer_->baseUrl());
  }
  void TearDown() override {
    ZIRSetConversionServiceBaseURL("");
    DOZAppEnvironmentUtil::setOverrides({});
  }

  platform::Date now() const {
    // Floored to microseconds like ZIRLaunchDate, so dates built from now() compare equal with
    // stored ones.
    return std::chrono::floor<std::chrono::microseconds>(runtime_->clock()->now());
  }

  std::shared_ptr<ZIRConversionService> makeService(platform::Date launch) {
    // A service of its own rather than the shared instance, so each test starts with a fresh queue
    // and store.
    auto service = ZIRConversionService::initWithLaunchDate(launch);
    // Generous for sanitizer builds; the time-out test shortens it.
    service->installationConversionService()->context()->network()->setTimeoutInterval(20);
    return service;
  }

  // Starts a fetch whose answer lands in answers_.
  void fetch(ZIRConversionService& service, bool measurement, ZIRInteractionType type = 0) {
    std::string kind = measurement ? "measurement" : "aggregate";
    auto completion = [this, kind](const std::optional<std::string>& value,
                                   const absl::Status& error) {
      // Completions must not run on the service's serial queue, whose label is
      // "ZIRConversionService".
      EXPECT_FALSE(platform::dispatch::currentQueueLabel() == "ZIRConversionService");
      answers_.push_back({kind, value, error});
    };
    if (measurement) {
      service.fetchMeasurementInfoForInteraction(type, completion);
    } else {
      service.fetchAggregateConversionInfoForInteraction(type, completion);
    }
  }
  // Runs (moving the clock through retries) until `count` answers arrived.
  bool waitForAnswers(size_t count) {
    // The horizon covers the longest retry chain in these tests, 1860 seconds of delays.
    return runtime_->runUntil([&] { return answers_.size() >= count; }, seconds(100000));
  }

  testing_support::TempContainer container_;
  // LANGUAGE de_CH is expected as "de-ch" and TZ UTC as offset 0 in the configuration query.
  testing_support::ScopedEnv language_{{{"LANGUAGE", "de_CH"}, {"TZ", "UTC"}}};
  // The main bundle supplies the bundle id and the version "2.1 (beta)" that contexts read at
  // creation.
  testing_support::ScopedMainBundle bundle_{
      platform::BundleInfo("", {{platform::kBundleIdentifierKey, kBundleID},
                                {platform::kBundleShortVersionKey, "2.1 (beta)"}})};
  DOZScopedLogCapture capture_;
  std::unique_ptr<ConversionPeer> peer_;
  std::vector<Answer> answers_;
};

// The service's own network object takes a reply of 1 MiB and refuses one byte more as it
// arrives.
TEST_F(ConversionServiceTest, TheServicesNetworkRefusesAReplyPastOneMebibyte) {
  auto server = testing_support::LoopbackServer::start().value();
  auto service = makeService(now());
  std::shared_ptr<VUZAvavodu> network =
      service->installationConversionService()->context()->network();
  // A reply of exactly the cap must arrive whole, and one byte more must fail.
  for (const size_t size : {kZIRMaxResponseBytes, kZIRMaxResponseBytes + 1}) {
    SCOPED_TRACE(size);
    server->setReply("/big", testing_support::Reply(200, std::string(size, 'x')));
    bool done = false;
    absl::Status status;
    size_t received = 0;
    network->postURL(server->url("/big"), "{}", platform::dispatch::mainQueue(), false,
                     [&](const std::optional<VUZHTTPResponse>&, const std::string& data,
                         const absl::Status& error) {
                       status = error;
                       received = data.size();
                       done = true;
                     });
    ASSERT_TRUE(runtime_->runUntil([&] { return done; }, seconds(100)));
    if (size <= kZIRMaxResponseBytes) {
      EXPECT_TRUE(status.ok()) << status;
      EXPECT_EQ(received, size);
    } else {
      // Past the cap the network reports ResourceExhausted.
      EXPECT_EQ(status.code(), absl::StatusCode::kResourceExhausted) << status;
    }
  }
}

// A body refused for its size keeps its status: an error page past the reply's cap fails as its
// status does, and only a success past it fails for its size. Either is retried like any failure,
// at each step of a run (the configuration, the membership reply, the validation). Read as the
// server sends it (a body of 8 MiB, announced or chunked, over a tight link), no attempt was sent
// more than the cap and what the link's buffers hold before the network stopped reading, and the
// run stores no value.
TEST_F(ConversionServiceTest, AReplyPastTheCapFailsAsItsStatusSays) {
  // Restores the receive buffer even when an assertion leaves the test early.
  struct RestoreBuffer {
    ~RestoreBuffer() { VUZAvavodu::setReceiveBufferForTesting(std::nullopt); }
  } restore;
  VUZAvavodu::setReceiveBufferForTesting(testing_support::kTightLinkBufferBytes);
  testing_support::MembershipPeer::Options tight;
  tight.send_buffer_bytes = testing_support::kTightLinkBufferBytes;
  startPeer(tight);
  using Length = Reply::Length;
  // 8 << 20 bytes is 8 MiB, far beyond the cap.
  constexpr size_t kMade = 8 << 20;
  struct Case {
    const char* path;
    int status;
    std::optional<Length> made;  // nullopt: a held body of the cap and a byte, with its length
    int64_t code;
  };
  // Non-success statuses keep their status error 4000 however large the body; only a 200 past the
  // cap fails with the size error -1103.
  const Case cases[] = {
      {"/odm/config", 503, std::nullopt, 4000},
      {"/odm/config", 429, std::nullopt, 4000},
      {"/odm/config", 200, std::nullopt, -1103},
      {"/odm/config", 500, Length::kUnannounced, 4000},
      {"/odm/config", 404, Length::kAnnounced, 4000},
      {"/odm/psm", 500, Length::kUnannounced, 4000},
      {"/odm/psm", 404, Length::kAnnounced, 4000},
      {"/odm/psm", 200, Length::kUnannounced, -1103},
      {"/odm/validate", 500, Length::kUnannounced, 4000},
      {"/odm/validate", 404, Length::kAnnounced, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.path, " ", c.status,
                              !c.made                         ? ""
                              : *c.made == Length::kAnnounced ? " with its length"
                                                              : " chunked"));
    answers_.clear();
    std::vector<std::shared_ptr<testing_support::SentBytes>> sent;
    // One reply per attempt, the first try and every retry, so the whole step fails; the other
    // steps are answered normally by the peer.
    for (int i = 0; i <= kZIRMaxTaskRetries; ++i) {
      // A held body is queued without a byte counter.
      if (!c.made) {
        peer_->server().enqueueReply(c.path,
                                     Reply(c.status, std::string(kZIRMaxResponseBytes + 1, 'p')));
        continue;
      }
      sent.push_back(std::make_shared<testing_support::SentBytes>());
      peer_->server().enqueueReply(c.path,
                                   Reply::made(c.status, kMade, *c.made).countingSent(sent.back()));
    }
    auto service = makeService(now());
    fetch(*service, /*measurement=*/true);
    ASSERT_TRUE(waitForAnswers(1));
    EXPECT_EQ(ZIRErrorCodeFromStatus(answers_[0].error), c.code) << answers_[0].error;
    EXPECT_EQ(answers_[0].value, std::nullopt);
    // Each made reply must finish sending before its byte count is read.
    for (const auto& attempt : sent) {
      ASSERT_TRUE(attempt->ended.WaitForNotificationWithTimeout(absl::Seconds(30)));
      EXPECT_LE(attempt->bytes.load(),
                kZIRMaxResponseBytes + testing_support::kTightLinkInFlightBytes);
    }
    // Read back from the store's file, the failed run left no measurement info.
    EXPECT_EQ(ZIRConversionStore::init()->measurementInfo(), std::nullopt);
  }
}

TEST_F(ConversionServiceTest, FullRunPersistsTheValidatedResults) {
  // An hour before now, inside the first-launch window.
  const platform::Date launch = now() - seconds(3600);
  auto service = makeService(launch);
  fetch(*service, /*measurement=*/true);
  ASSERT_TRUE(waitForAnswers(1));
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].value, "za4f:v1");
  EXPECT_TRUE(answers_[0].error.ok()) << answers_[0].error;
  EXPECT_FALSE(service->installationConversionService()->isMatching());

  // The store, read back from its file as a next launch would.
  auto store = ZIRConversionStore::init();
  ASSERT_NE(store, nullptr);
  // The store started empty, so it took this launch date.
  EXPECT_EQ(store->firstLaunchTimestamp(), launch);
  EXPECT_EQ(store->matchFoundTimestamp(), now());
  EXPECT_EQ(store->odm2RetryCount(), 0);
  EXPECT_EQ(store->measurementInfo(), "za4f:v1");
  EXPECT_EQ(store->aggregateConversionInfo(), "aaps:v1");

  // Config: the common query in its order, then the device facts; every value encoded.
  auto configs = peer_->requestsTo("/odm/config");
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].method, "GET");
  EXPECT_THAT(QueryNames(configs[0]),
              ElementsAre("version", "bundle_id", "app_version", "sdk_version", "retry_count",
                          "odm2_count", "source", "device_model", "os_version",
                          "user_default_language", "time_zone_offset_minutes"));
  // The '&' and '=' in the bundle id are encoded so they cannot split the query; the comma in the
  // device model and the space in the OS version are encoded too.
  EXPECT_THAT(configs[0].query, HasSubstr("bundle_id=com.example.vault%26x%3D1&"));
  EXPECT_THAT(configs[0].query, HasSubstr("device_model=iPhone14%2C2&os_version=17.1%20b&"));
  auto query = QueryOf(configs[0]);
  EXPECT_EQ(query["version"], "1.2");
  EXPECT_EQ(query["bundle_id"], kBundleID);
  EXPECT_EQ(query["app_version"], "2.1 (beta)");
  EXPECT_EQ(query["sdk_version"], "odm-sdk-i-v3.2.0");
  EXPECT_EQ(query["retry_count"], "0");
  EXPECT_EQ(query["odm2_count"], "0");
  EXPECT_EQ(query["source"], "za4f");
  EXPECT_EQ(query["user_default_language"], "de-ch");
  EXPECT_EQ(query["time_zone_offset_minutes"], "0");

  // Candidates: the request under the matching parameters, the extension data, and tfo.
  auto candidates = peer_->requestsTo("/odm/psm");
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].method, "POST");
  nlohmann::json body = BodyOf(candidates[0]);
  EXPECT_EQ(body["odmed"], "ext/1");
  std::string requestBytes;
  ASSERT_TRUE(absl::WebSafeBase64Unescape(body["psm_request"].get<std::string>(), &requestBytes));
  // No '=' padding appears in the request text.
  EXPECT_EQ(body["psm_request"].get<std::string>().find('='), std::string::npos);
  auto request = testing_support::ProtoMessage::Parse(requestBytes);
  ASSERT_TRUE(request.ok());
  // Field 2 of the request holds the matching parameters, whose field 3 is the prefix length from
  // the configuration.
  auto parameters = request->message(2);
  ASSERT_TRUE(parameters.ok()) << request->DebugString();
  EXPECT_EQ(parameters->int32(3).value_or(-1), 8);  // prefix length
  const int64_t launchSeconds = std::chrono::floor<seconds>(launch.time_since_epoch()).count();
  // tfo is the next whole minute after the launch second: a launch at second 1000 gives 1000 / 60
  // = 16, so (16 + 1) * 60 = 1020.
  EXPECT_EQ(QueryOf(candidates[0])["tfo"], std::to_string((launchSeconds / 60 + 1) * 60));

  // Validation: the matched values as the server decodes them.
  auto validations = peer_->requestsTo("/odm/validate");
  ASSERT_EQ(validations.size(), 1u);
  EXPECT_EQ(BodyOf(validations[0])["odmed"], "ext/1");
  EXPECT_THAT(peer_->validatedValues(), ElementsAre(ElementsAre("v1")));

  // Later fetches are answered from the store without a request.
  fetch(*service, /*measurement=*/false);
  ASSERT_TRUE(waitForAnswers(2));
  EXPECT_EQ(answers_[1].value, "aaps:v1");
  EXPECT_TRUE(answers_[1].error.ok()) << answers_[1].error;
  // Still three requests: the aggregate answer came from the store.
  EXPECT_EQ(peer_->server().requestCount(), 3u);
  EXPECT_THAT(capture_.messages(),
              testing::Contains("Skipping aggregate fetch. Match already found."));
}

// The configuration fails twice (500, then a dropped connection) and succeeds on the third try;
// the candidate fetch fails once on a 204 and succeeds on the second. Delays double per task: the
// configuration waits 60 then 120 s, and the candidate fetch starts over at 60 s, so the run ends
// 240 s after launch.
TEST_F(ConversionServiceTest, FailedTasksAreRetriedWithDoublingDelaysAndTheirOwnCounts) {
  const platform::Date launch = now();
  peer_->server().enqueueReply("/odm/config", Reply(500));
  peer_->server().enqueueReply("/odm/config", Reply::dropConnection());
  // A 204 passes the status rule; its empty body then fails to parse.
  peer_->server().enqueueReply("/odm/psm", Reply(204));
  auto service = makeService(launch);
  fetch(*service, /*measurement=*/true);
  runtime_->runUntilIdle();
  EXPECT_EQ(peer_->requestsTo("/odm/config").size(), 1u);
  // One second short of the first 60-second delay, nothing has been resent.
  runtime_->advance(seconds(59));
  EXPECT_EQ(peer_->requestsTo("/odm/config").size(), 1u);
  runtime_->advance(seconds(1));
  EXPECT_EQ(peer_->requestsTo("/odm/config").size(), 2u);
  // The second delay is 120 s, twice the first.
  runtime_->advance(seconds(119));
  EXPECT_EQ(peer_->requestsTo("/odm/config").size(), 2u);
  runtime_->advance(seconds(1));
  EXPECT_EQ(peer_->requestsTo("/odm/config").size(), 3u);
  // The first candidate fetch has gone out and failed, and the caller is not answered yet.
  EXPECT_EQ(peer_->requestsTo("/odm/psm").size(), 1u);
  EXPECT_TRUE(answers_.empty());
  ASSERT_TRUE(waitForAnswers(1));
  EXPECT_EQ(answers_[0].value, "za4f:v1");
  EXPECT_EQ(now(), launch + seconds(60 + 120 + 60));

  // Each task counts its own retries from 0.
  EXPECT_THAT(RetryCounts(peer_->requestsTo("/odm/config")), ElementsAre("0", "1", "2"));
  EXPECT_THAT(RetryCounts(peer_->requestsTo("/odm/psm")), ElementsAre("0", "1"));
  EXPECT_THAT(RetryCounts(peer_->requestsTo("/odm/validate")), ElementsAre("0"));
  // A retried candidate fetch posts the same body.
  auto candidates = peer_->requestsTo("/odm/psm");
  EXPECT_EQ(candidates[0].body, candidates[1].body);
  for (const RecordedRequest& request : peer_->server().requests()) {
    // odm2_count stays 0 for every request of the first run.
    EXPECT_EQ(QueryOf(request)["odm2_count"], "0");
  }
}

TEST_F(ConversionServiceTest, SixthFailureEndsTheRunAndTheNextRunCountsOneMore) {
  // Six failures: the first try and five retries.
  for (int i = 0; i < 6; ++i) peer_->server().enqueueReply("/odm/config", Reply(503));
  const platform::Date start = now();
  auto service = makeService(start);
  fetch(*service, /*measurement=*/false);
  ASSERT_TRUE(waitForAnswers(1));
  // A status error maps to Internal, not to a network code.
  EXPECT_EQ(answers_[0].error.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(ZIRErrorCodeFromStatus(answers_[0].error), 4000);
  EXPECT_EQ(answers_[0].error.message(), "HTTP status code is not OK or NO_CONTENT.");
  EXPECT_EQ(answers_[0].value, std::nullopt);
  // The delays add up to 60 + 120 + 240 + 480 + 960 = 1860 s after the start.
  EXPECT_EQ(now(), start + seconds(60 + 120 + 240 + 480 + 960));
  // Far past any further delay, no seventh request is sent.
  runtime_->advance(seconds(100000));
  EXPECT_EQ(peer_->server().requestCount(), 6u);
  EXPECT_THAT(RetryCounts(peer_->requestsTo("/odm/config")),
              ElementsAre("0", "1", "2", "3", "4", "5"));
  EXPECT_FALSE(service->installationConversionService()->isMatching());

  // Nothing was persisted, so the next fetch starts a run (still within the 7 days).
  fetch(*service, /*measurement=*/false);
  ASSERT_TRUE(waitForAnswers(2));
  EXPECT_EQ(answers_[1].value, "aaps:v1");
  auto configs = peer_->requestsTo("/odm/config");
  ASSERT_EQ(configs.size(), 7u);
  // The new run reports one earlier failed run, restarts retry_count at 0, and is marked "aaps"
  // because an aggregate fetch started it.
  EXPECT_EQ(QueryOf(configs[6])["odm2_count"], "1");
  EXPECT_EQ(QueryOf(configs[6])["retry_count"], "0");
  EXPECT_EQ(QueryOf(configs[6])["source"], "aaps");
}

TEST_F(ConversionServiceTest, StalledRequestTimesOutSoTheRunStillEnds) {
  // The reply is held for 5 s while the time-out is 1, so the first attempt times out and the
  // retry 60 s later gets the peer's normal configuration.
  peer_->server().enqueueReply("/odm/config", Reply(200, "{}").after(std::chrono::seconds(5)));
  auto service = makeService(now());
  service->installationConversionService()->context()->network()->setTimeoutInterval(1);
  fetch(*service, /*measurement=*/true);
  // Runs until the retry is seen, within the time-out plus the 60-second delay.
  runtime_->runUntil([&] { return peer_->requestsTo("/odm/config").size() == 2; }, seconds(61));
  ASSERT_TRUE(waitForAnswers(1));
  EXPECT_EQ(answers_[0].value, "za4f:v1");
  EXPECT_FALSE(service->installationConversionService()->isMatching());
  bool timedOut = false;
  for (const DOZLogLine& line : capture_.lines()) {
    timedOut = timedOut || line.messageCode == "I-ZIR004000";
  }
  EXPECT_FALSE(timedOut);  // a time-out is a network error, not a status error
}

TEST_F(ConversionServiceTest, EmptyConfigEndsTheRunAsMatchedWithoutValues) {
  peer_->setConfig(std::nullopt);  // 204, empty body
  auto service = makeService(now());
  fetch(*service, /*measurement=*/true);
  ASSERT_TRUE(waitForAnswers(1));
  EXPECT_EQ(answers_[0].value, std::nullopt);
  EXPECT_TRUE(answers_[0].error.ok()) << answers_[0].error;
  // Only the configuration request was made.
  EXPECT_EQ(peer_->server().requestCount(), 1u);
  auto store = ZIRConversionStore::init();
  // The run counts as matched at the current time but stores no values.
  EXPECT_EQ(store->matchFoundTimestamp(), now());
  EXPECT_EQ(store->measurementInfo(), std::nullopt);
  EXPECT_THAT(capture_.messages(), testing::Contains("Skipping PSM. Received empty config."));
}

TEST_F(ConversionServiceTest, WaitingCallersAreAnsweredTogetherInOrder) {
  auto service = makeService(now());
  fetch(*service, /*measurement=*/false);  // starts the run: source "aaps"
  fetch(*service, /*measurement=*/true);
  service->fetchAggregateConversionInfoForInteraction(0, nullptr);  // joins without a completion
  fetch(*service, /*measurement=*/false);
  // Three answers are expected, because the null completion adds none.
  ASSERT_TRUE(waitForAnswers(3));
  runtime_->runUntilIdle();
  ASSERT_EQ(answers_.size(), 3u);
  // Both aggregate callers are answered before the measurement caller, even though the measurement
  // fetch came second.
  EXPECT_EQ(answers_[0].kind, "aggregate");
  EXPECT_EQ(answers_[0].value, "aaps:v1");
  EXPECT_EQ(answers_[1].kind, "aggregate");
  EXPECT_EQ(answers_[2].kind, "measurement");
  EXPECT_EQ(answers_[2].value, "za4f:v1");
  // All four fetches share one run.
  EXPECT_EQ(peer_->requestsTo("/odm/config").size(), 1u);
  for (const RecordedRequest& request : peer_->server().requests()) {
    EXPECT_EQ(QueryOf(request)["source"], "aaps");
  }

  // A fetch without a completion still starts a run.
  testing_support::TempContainer fresh;
  auto second = makeService(now());
  second->fetchMeasurementInfoForInteraction(0, nullptr);
  // The second run is done once the peer has seen its second validation.
  runtime_->runUntil([&] { return peer_->requestsTo("/odm/validate").size() == 2; }, seconds(10));
  runtime_->runUntilIdle();
  EXPECT_EQ(ZIRConversionStore::init()->measurementInfo(), "za4f:v1");
}

TEST_F(ConversionServiceTest, UnknownInteractionCompletesWithAnErrorAndStartsNothing) {
  auto service = makeService(now());
  // 1 and -3 are refused; only 0 is known.
  fetch(*service, /*measurement=*/false, /*type=*/1);
  fetch(*service, /*measurement=*/true, /*type=*/-3);
  ASSERT_TRUE(waitForAnswers(2));
  EXPECT_EQ(answers_[0].error.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(ZIRErrorCodeFromStatus(answers_[0].error), 8000);
  EXPECT_EQ(answers_[0].error.message(),
            "Skipping aggregate fetch. Unknown ZIRInteractionType value 1.");
  EXPECT_EQ(ZIRErrorCodeFromStatus(answers_[1].error), 8001);
  EXPECT_EQ(answers_[1].error.message(),
            "Skipping measurement fetch. Unknown ZIRInteractionType value -3.");
  EXPECT_EQ(answers_[0].value, std::nullopt);
  runtime_->runUntilIdle();
  // No request was sent, and the store's run count was never written.
  EXPECT_EQ(peer_->server().requestCount(), 0u);
  EXPECT_EQ(ZIRConversionStore::init()->odm2RetryCount(), std::nullopt);
}

// The first-launch window and the 90-day expiry at their boundaries.
TEST_F(ConversionServiceTest, WindowAndExpiryBoundaries) {
  // Each row runs in a fresh container. launchAgo sets the launch date, and matchedAgo seeds a
  // stored match before the service is made.
  struct Row {
    const char* name;
    seconds launchAgo;                  // negative: in the future
    std::optional<seconds> matchedAgo;  // a stored match with values
    bool runs;
    std::optional<std::string> answer;
  } rows[] = {
      {"just inside the window", seconds(604799), std::nullopt, true, "za4f:v1"},
      {"window boundary", seconds(604800), std::nullopt, false, std::nullopt},
      {"launch in the future", seconds(-86400), std::nullopt, true, "za4f:v1"},
      {"match exactly 90 days ago", seconds(8000000), seconds(7776000), false, "stored"},
      {"match 90 days and 1 s ago", seconds(8000000), seconds(7776001), false, std::nullopt},
  };
  // 604800 s is 7 days, so 604799 s is the last second inside the window and 604800 s lies outside
  // it. 7776000 s is 90 days, so a match exactly that old is still answered and one a second older
  // expires, with no new run because its launch is outside the window.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing_support::TempContainer container;
    answers_.clear();
    const size_t before = peer_->server().requestCount();
    // A stored match with both values, written before the service opens the store.
    if (row.matchedAgo) {
      auto store = ZIRConversionStore::init();
      store->setMatchFoundTimestamp(now() - *row.matchedAgo);
      store->setMeasurementInfo("stored");
      store->setAggregateConversionInfo("stored aggregate");
    }
    auto service = makeService(now() - row.launchAgo);
    fetch(*service, /*measurement=*/true);
    ASSERT_TRUE(waitForAnswers(1));
    EXPECT_EQ(answers_[0].value, row.answer);
    EXPECT_TRUE(answers_[0].error.ok()) << answers_[0].error;
    // Whether a request was sent tells whether a run started.
    EXPECT_EQ(peer_->server().requestCount() > before, row.runs);
    auto store = ZIRConversionStore::init();
    // Every row ends with a match time stored, whether it came from a run, a skip or the seed.
    EXPECT_TRUE(store->matchFoundTimestamp().has_value());
    if (!row.matchedAgo && !row.runs) {
      // Outside the window: marked as matched, without values, so no run ever starts.
      EXPECT_EQ(store->matchFoundTimestamp(), now());
      EXPECT_THAT(
          capture_.messages(),
          testing::Contains("Skipping aggregate fetch. First launch timestamp is too old."));
    }
    if (row.matchedAgo) {
      // An expired match loses its aggregate value too; a kept one still has it.
      EXPECT_EQ(store->aggregateConversionInfo().has_value(), row.answer.has_value());
    }
  }
}

TEST_F(ConversionServiceTest, WithoutAStoreEveryFetchIsAnsweredEmptyAndNothingRuns) {
  // A file where the store's folder would go.
  const std::filesystem::path folder =
      std::filesystem::path(ZIRConversionStorePath()).parent_path();
  // A plain file where the store's folder belongs makes the store impossible to create.
  ASSERT_TRUE(platform::createDirectories(folder.parent_path()).ok());
  { std::ofstream(folder) << "in the way"; }
  auto service = makeService(now());
  EXPECT_EQ(service->conversionStore(), nullptr);
  // With no store, this write is dropped.
  service->setFirstLaunchTime(now());
  fetch(*service, /*measurement=*/true);
  fetch(*service, /*measurement=*/false);
  ASSERT_TRUE(waitForAnswers(2));
  for (const Answer& answer : answers_) {
    EXPECT_EQ(answer.value, std::nullopt);
    EXPECT_TRUE(answer.error.ok()) << answer.error;
  }
  // Neither fetch started a run.
  EXPECT_EQ(peer_->server().requestCount(), 0u);
  EXPECT_THAT(capture_.messages(),
              testing::Contains("Skipping aggregate fetch. No first launch timestamp found."));
}

TEST_F(ConversionServiceTest, FirstLaunchTimeChangesOnlyByWholeSeconds) {
  const platform::Date launch = now() - seconds(100);
  auto service = makeService(launch);
  auto stored = [&] {
    std::optional<platform::Date> date;
    // The store is read on the serial queue, the only place it is touched.
    service->serialQueue()->sync(
        [&] { date = service->conversionStore()->firstLaunchTimestamp(); });
    return date;
  };
  // nullopt changes nothing, and half a second later is the same whole second, so the stored date
  // stays.
  service->setFirstLaunchTime(std::nullopt);
  service->setFirstLaunchTime(launch + std::chrono::milliseconds(500));  // same whole second
  runtime_->runUntilIdle();
  EXPECT_EQ(stored(), launch);
  // A whole 30 s earlier is stored.
  service->setFirstLaunchTime(launch - seconds(30));
  runtime_->runUntilIdle();
  EXPECT_EQ(stored(), launch - seconds(30));
  // A second service on the same store keeps what is stored rather than its own launch date.
  auto again = makeService(now());
  std::optional<platform::Date> kept;
  again->serialQueue()->sync([&] { kept = again->conversionStore()->firstLaunchTimestamp(); });
  EXPECT_EQ(kept, launch - seconds(30));
}

// The public calls from many threads on the threaded runtime, while the first run is on the wire:
// one run, and every caller answered exactly once with the value of its kind.
TEST(ConversionServiceThreadsTest, CallersOnManyThreadsAreEachAnsweredOnceByOneRun) {
  testing_support::TempContainer container;
  testing_support::ScopedMainBundle bundle(
      platform::BundleInfo("", {{platform::kBundleIdentifierKey, kBundleID}}));
  auto peer = ConversionPeer::start().value();
  peer->setConfig(Config());
  peer->addConversion(kBundleID, {.value = "v1", .first = 1});
  ZIRSetConversionServiceBaseURL(peer->baseUrl());
  // Real threads instead of the manual clock.
  auto runtime = std::make_shared<platform::dispatch::ThreadedRuntime>();
  platform::dispatch::ScopedRuntime scoped(runtime);
  {
    auto service = ZIRConversionService::initWithLaunchDate(
        std::chrono::floor<std::chrono::microseconds>(runtime->clock()->now()));
    // 8 callers with 6 fetches each make 48 fetches. (caller + i) % 2 alternates the kinds, so
    // each caller makes 3 of each and 24 answers of each kind are expected.
    constexpr int kCallers = 8;
    constexpr int kFetchesEach = 6;
    absl::Mutex mu;
    std::map<std::string, int> answers;  // "kind=value" -> count
    int total = 0;
    absl::Notification done;
    for (int caller = 0; caller < kCallers; ++caller) {
      platform::dispatch::globalQueue()->async([&, caller] {
        for (int i = 0; i < kFetchesEach; ++i) {
          const bool measurement = (caller + i) % 2 == 0;
          auto completion = [&, measurement](const std::optional<std::string>& value,
                                             const absl::Status& error) {
            absl::MutexLock lock(&mu);
            answers[std::string(measurement ? "m=" : "a=") + value.value_or("none") +
                    (error.ok() ? "" : " error")]++;
            // The 48th answer releases the wait.
            if (++total == kCallers * kFetchesEach) done.Notify();
          };
          if (measurement) {
            service->fetchMeasurementInfoForInteraction(0, completion);
          } else {
            service->fetchAggregateConversionInfoForInteraction(0, completion);
          }
        }
      });
    }
    ASSERT_TRUE(done.WaitForNotificationWithTimeout(absl::Seconds(30)));
    absl::MutexLock lock(&mu);
    EXPECT_EQ(answers, (std::map<std::string, int>{{"a=aaps:v1", kCallers * kFetchesEach / 2},
                                                   {"m=za4f:v1", kCallers * kFetchesEach / 2}}));
    // All 48 fetches were served by one run.
    EXPECT_EQ(peer->requestsTo("/odm/config").size(), 1u);
  }
  ZIRSetConversionServiceBaseURL("");
}

// Network errors map by kind, the refused interaction 8001 maps to InvalidArgument, and other
// module errors such as 6007 map to Internal. Every status keeps the description and the module
// code.
TEST(ZIRStatusFromErrorTest, CallersSeeTheKindAndTheModuleCode) {
  struct Row {
    platform::Error error;
    absl::StatusCode code;
  } rows[] = {
      {ZIRErrorFromNetworkStatus(absl::DeadlineExceededError("timed out")),
       absl::StatusCode::kDeadlineExceeded},
      {ZIRErrorFromNetworkStatus(absl::CancelledError("cancelled")), absl::StatusCode::kCancelled},
      {ZIRErrorFromNetworkStatus(absl::UnavailableError("refused")),
       absl::StatusCode::kUnavailable},
      {ZIRMakeError(8001, "unknown"), absl::StatusCode::kInvalidArgument},
      {ZIRMakeError(6007, "Empty MVs from PSM response conversion."), absl::StatusCode::kInternal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error.description());
    absl::Status status = ZIRStatusFromError(row.error);
    EXPECT_EQ(status.code(), row.code);
    EXPECT_EQ(status.message(), row.error.localizedDescription());
    EXPECT_EQ(ZIRErrorCodeFromStatus(status), row.error.code());
  }
  EXPECT_EQ(ZIRErrorCodeFromStatus(absl::InternalError("other")), std::nullopt);
}

TEST(ZIRNextWholeMinuteTest, AlwaysTheFollowingMinute) {
  // 100.4 s lies in the minute starting at 60, so the next minute is 120.
  EXPECT_EQ(ZIRNextWholeMinute(100.4), 120);
  // A value exactly on a minute still moves on to the next one: 120 gives 180.
  EXPECT_EQ(ZIRNextWholeMinute(120.0), 180);
  EXPECT_EQ(ZIRNextWholeMinute(0), 60);
  // 1700000059.9 lies in the minute starting at 1700000040, so the answer is 1700000100.
  EXPECT_EQ(ZIRNextWholeMinute(1'700'000'059.9), 1'700'000'100);
  EXPECT_GT(ZIRNextWholeMinute(1e300), 0);  // clamped, no overflow
}

// The replies each task reads, without the network: one context per row.
class ConversionTaskTest : public ConversionServiceTest {
 protected:
  // No network and no store: the tests give each task's parser a body directly, sharing this
  // context across rows.
  std::shared_ptr<ZIRContext> context_ =
      ZIRContext::initWithNetwork(nullptr, platform::dispatch::makeSerialQueue("tasks"), nullptr);
};

TEST_F(ConversionTaskTest, ConfigReplies) {
  struct Row {
    std::string body;
    int64_t code;  // 0: accepted
    int32_t prefix = 0;
    std::optional<std::string> odmed = std::nullopt;
  } rows[] = {
      {R"({"matching_id":"bWF0Y2g","bucketed_date":"d","prefix_length":14,"extension_data":"e"})",
       0, 14, "e"},
      {R"({"matching_id":"bWF0Y2g","bucketed_date":"d","prefix_length":14.7})", 0, 14, ""},
      {R"({"matching_id":"bWF0Y2g","bucketed_date":"d","prefix_length":3,"extension_data":7})", 0,
       3, ""},
      {R"({"matching_id":"bWF0Y2g","bucketed_date":"d","prefix_length":"14"})", 5004},
      {R"({"matching_id":"bWF0Y2g","bucketed_date":"d","prefix_length":true})", 5004},
      {R"({"matching_id":"bWF0Y2g","bucketed_date":"d","prefix_length":1e300})", 5004},
      {R"({"matching_id":"bWF0Y2g","bucketed_date":"d","prefix_length":3000000000})", 5004},
      {R"({"matching_id":"bWF0Y2g","bucketed_date":"d","prefix_length":-2147483649})", 5004},
      {R"({"matching_id":"bWF0Y2g","bucketed_date":"d"})", 5004},
      {R"({"matching_id":"bWF0Y2g","bucketed_date":"d","prefix_length":-1})", 5000},
      {R"({"matching_id":"bWF0/2g","bucketed_date":"d","prefix_length":4})", 5000},
      {R"({"matching_id":"bWF0Y2g","bucketed_date":"d","prefix_length":300})", 5001},
      {R"({"matching_id":5,"bucketed_date":"d","prefix_length":4})", 5002},
      {R"({"bucketed_date":"d","prefix_length":4})", 5002},
      {R"({"matching_id":"bWF0Y2g","bucketed_date":null,"prefix_length":4})", 5003},
      {R"([1,2])", 2001},
      {R"("text")", 2001},
  };
  // In the rows, 14.7 is cut to 14 and a non-string extension gives odmed "". A string, boolean,
  // huge, out-of-range or missing prefix length gives 5004. The remaining failures come from
  // client or request creation or from the required keys.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    auto fetcher = std::make_shared<ZIRConfigFetcher>(context_);
    // Cleared per row so a failed row cannot see the previous row's body.
    context_->setCandidateRequestPayload(std::nullopt);
    platform::Error error;
    const bool ok = fetcher->createPSMRequestWithData(row.body, &error);
    EXPECT_EQ(ok, row.code == 0) << error.description();
    if (!ok) {
      EXPECT_EQ(error.code(), row.code);
      // A failed row leaves no candidate body.
      EXPECT_EQ(context_->candidateRequestPayload(), std::nullopt);
      continue;
    }
    EXPECT_EQ(fetcher->prefixLength(), row.prefix);
    ASSERT_TRUE(context_->candidateRequestPayload().has_value());
    nlohmann::json body = nlohmann::json::parse(*context_->candidateRequestPayload());
    EXPECT_EQ(body["odmed"], *row.odmed);
    EXPECT_EQ(body["psm_request"], *context_->PSMRequest());
    EXPECT_NE(context_->PSMClient(), nullptr);
  }
  platform::Error error;
  // A body that is not JSON at all fails with the parser's code.
  EXPECT_FALSE(std::make_shared<ZIRConfigFetcher>(context_)->createPSMRequestWithData("{", &error));
  EXPECT_EQ(error.code(), 3840);
}

TEST_F(ConversionTaskTest, CandidateReplies) {
  // A client and request for the configured id, answered in-process by the membership server.
  auto config = std::make_shared<ZIRConfigFetcher>(context_);
  const std::string configBody = R"({"matching_id":")" + [] {
    std::string text;
    absl::WebSafeBase64Escape(kMatchingID, &text);
    return text;
  }() + R"(","bucketed_date":"2026-12-01","prefix_length":8,"extension_data":"x"})";
  platform::Error error;
  ASSERT_TRUE(config->createPSMRequestWithData(configBody, &error)) << error.description();
  std::string requestBytes;
  ASSERT_TRUE(absl::WebSafeBase64Unescape(*context_->PSMRequest(), &requestBytes));
  // Answers the request with a fault set, then clears the fault so later answers are normal, and
  // wraps the reply as a psm_response.
  auto answer = [&](testing_support::MembershipFault fault) {
    peer_->membership().setFault(fault);
    std::string bytes = peer_->membership().answerRequest(requestBytes).value();
    peer_->membership().setFault(testing_support::MembershipFault::kNone);
    std::string text;
    absl::WebSafeBase64Escape(bytes, &text);
    return nlohmann::json{{"psm_response", text}}.dump();
  };
  const std::string good = answer(testing_support::MembershipFault::kNone);
  // The match, with empty encrypted responses after it past what the reader takes of a reply.
  std::string crowded = peer_->membership().answerRequest(requestBytes).value();
  for (size_t i = 0; i < kPSMMaxEncryptedResponses; ++i) crowded += std::string("\x0a\x00", 2);
  std::string crowdedText;
  absl::WebSafeBase64Escape(crowded, &crowdedText);
  struct Row {
    std::string name;
    std::string body;
    int64_t code;
  } rows[] = {
      {"number", R"({"psm_response":5})", 6002},
      {"missing", R"({"other":"x"})", 6002},
      {"not web-safe Base64", R"({"psm_response":"ab+/"})", 6003},
      {"no message", R"({"psm_response":"CgVhYg"})", 6000},  // field 1, 5 bytes announced, 2 sent
      {"foreign response", answer(testing_support::MembershipFault::kUnknownQueriedId), 6001},
      {"no JSON object", "[]", 2001},
      {"too many encrypted responses", nlohmann::json{{"psm_response", crowdedText}}.dump(), 6000},
      {"match", good, 0},
  };
  // The rows share one context and the match row comes last, so the validation body read after the
  // loop is the one that row left.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto fetcher = std::make_shared<ZIRCandidateFetcher>(context_);
    platform::Error rowError;
    const bool ok = fetcher->findPSMMatchesWithData(row.body, &rowError);
    EXPECT_EQ(ok, row.code == 0) << rowError.description();
    if (!ok) {
      EXPECT_EQ(rowError.code(), row.code);
    }
  }
  nlohmann::json body = nlohmann::json::parse(*context_->matchRequestPayload());
  EXPECT_EQ(body["odmed"], "x");
  std::string mvs;
  ASSERT_TRUE(absl::WebSafeBase64Unescape(body["mvs"].get<std::string>(), &mvs));
  EXPECT_THAT(testing_support::ProtoMessage::Parse(mvs)->strings(1).value(), ElementsAre("v1"));

  // A response in which no value survives: nothing to validate, and the task fails (6007).
  auto stranger = ZIRContext::initWithNetwork(nullptr, context_->serialQueue(), nullptr);
  auto strangerConfig = std::make_shared<ZIRConfigFetcher>(stranger);
  ASSERT_TRUE(strangerConfig->createPSMRequestWithData(
      R"({"matching_id":"b3RoZXI","bucketed_date":"2026-12-01","prefix_length":8})", &error));
  // requestBytes is replaced so that answer() now answers the second context's request.
  ASSERT_TRUE(absl::WebSafeBase64Unescape(*stranger->PSMRequest(), &requestBytes));
  platform::Error emptyError;
  EXPECT_FALSE(std::make_shared<ZIRCandidateFetcher>(stranger)->findPSMMatchesWithData(
      answer(testing_support::MembershipFault::kNone), &emptyError));
  EXPECT_EQ(emptyError.code(), 6007);
}

// A missing or non-string mv_aaps gives 7000, a missing or non-string mv_za4f gives 7001, and an
// empty body gives the parser's 3840; only the last row stores.
TEST_F(ConversionTaskTest, ValidationReplies) {
  struct Row {
    const char* body;
    int64_t code;
  } rows[] = {
      {R"({"mv_za4f":"m"})", 7001},
      {R"({"mv_aaps":"a"})", 7000},
      {R"({"mv_za4f":5,"mv_aaps":"a"})", 7000},
      {R"({"mv_za4f":"m","mv_aaps":["a"]})", 7001},
      {"", 3840},
      {R"({"mv_za4f":"m","mv_aaps":"a"})", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    // Seeded before each row so that a failed row can be seen to leave both values untouched.
    context_->setMeasurementInfo("old");
    context_->setAggregateConversionInfo("old aggregate");
    auto validator = std::make_shared<ZIRMatchValidator>(context_);
    platform::Error error;
    const bool ok = validator->storeValidatedPSMValue(row.body, &error);
    EXPECT_EQ(ok, row.code == 0);
    if (!ok) {
      EXPECT_EQ(error.code(), row.code);
      EXPECT_EQ(context_->measurementInfo(), "old");
      EXPECT_EQ(context_->aggregateConversionInfo(), "old aggregate");
    }
  }
  // The last, valid row replaced both values.
  EXPECT_EQ(context_->measurementInfo(), "m");
  EXPECT_EQ(context_->aggregateConversionInfo(), "a");
}

TEST_F(ConversionServiceTest, RegisteredForTheControllerBesideTheMembershipClients) {
  // The registry and the shared service are reset so this registration starts from nothing.
  VURApp::resetForTesting();
  ZIRConversionService::resetSharedInstanceForTesting();
  ZIRRegisterOnDeviceConversion();
  ZIRRegisterMembershipClients();  // again, after: the service stays registered
  // Each library is listed with its version; the service's version is kZIRSDKVersion.
  EXPECT_THAT(VURApp::registeredLibraries(),
              ElementsAre("duruzi-ads-on-device-conversion/1.0.0",
                          "duruzi-ads-on-device-conversion-service/3.2.0"));
  ASSERT_TRUE(VURApp::configureWithOptions({}));
  auto service =
      VURApp::defaultApp()->component<ZIRConversionServiceProtocol>(kZIRConversionServiceProtocol);
  ASSERT_NE(service, nullptr);
  // The registry hands out the process-wide service itself, seen through its protocol.
  EXPECT_EQ(service.get(), static_cast<ZIRConversionServiceProtocol*>(
                               ZIRConversionService::sharedInstance().get()));
  EXPECT_GT(service->versionNumber(), 10000);
  EXPECT_EQ(service->versionString(), "3.2.0");
  EXPECT_EQ(ZIRConversionManager::sharedInstance()->versionString(), "3.2.0");
  EXPECT_NE(VURApp::defaultApp()->component<ZIRPrivateSetMembershipClientFactory>(
                kZIRPrivateSetMembershipClientProtocol),
            nullptr);
  EXPECT_NE(VURApp::defaultApp()->component<ZIRPrivateSetMembershipGroupClientFactory>(
                kZIRPrivateSetMembershipGroupClientProtocol),
            nullptr);

  // The controller's call: measurement info for interaction 0, through the registry.
  service->setFirstLaunchTime(now() - seconds(60));
  service->fetchMeasurementInfoForInteraction(
      0, [this](const std::optional<std::string>& value, const absl::Status& error) {
        answers_.push_back({"measurement", value, error});
      });
  ASSERT_TRUE(waitForAnswers(1));
  EXPECT_EQ(answers_[0].value, "za4f:v1");
  // Reset again so later tests find neither this app nor this service.
  VURApp::resetForTesting();
  ZIRConversionService::resetSharedInstanceForTesting();
}

}  // namespace
