// The ad-network conversion values: the postback windows and the gate on the manual clock, the
// fetch against a loopback server (request checked with the independent reader, replies written
// by hand), every outcome of a reply, the retry schedule and its limits, the ad network's answer
// and the "_skan" event it leads to.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/core/attribution_test_support.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/raw_event_data.h"
#include "measurement/storage/remote_config.h"
#include "platform/foundation/notification_center.h"
#include "platform/storekit/scripted_ad_network.h"
#include "platform/uikit/application.h"
#include "platform/utilities/gzip.h"
#include "platform/utilities/network.h"
#include "testing/loopback_server.h"
#include "testing/proto_reader.h"

namespace core_testing {
namespace {

using namespace std::chrono_literals;
using platform::storekit::ScriptedAdNetwork;
using platform::storekit::SKAdNetworkCoarseConversionValueHigh;
using platform::storekit::SKAdNetworkCoarseConversionValueLow;
using platform::storekit::SKAdNetworkCoarseConversionValueMedium;
using platform::storekit::SKANErrorDomain;
using platform::storekit::SKANErrorInvalidConversionValue;
using platform::storekit::SKANErrorNotUpdated;
using testing_support::ProtoMessage;
using testing_support::Reply;

// A conversion-value reply, written tag by tag: 1 status (varint), 2 echo (bytes), 3 fine
// (varint), 4 coarse (varint), 5 lock (varint), 6 result time, 7 event time, 8 back-off (varints).
class SkanReply {
 public:
  // Builds a reply in protobuf wire format: each setter appends one field and returns *this for
  // chaining. Fields are appended in call order, so SkanReply(base()).fine(64) holds two fine
  // fields. The "fine 64" and "fine -1" rows expect the later one to be the one read.
  SkanReply& status(uint64_t v) { return varint(1, v); }
  // A length-delimited field is a key with wire type 2, then the byte count as a varint, then the
  // bytes. For example, echo("m") appends 18 ((2 << 3) | 2), then 1, then 'm'.
  SkanReply& echo(const std::string& v) {
    key(2, 2);
    raw(v.size());
    out_ += v;
    return *this;
  }
  // Negative values are cast to uint64, so fine(-1) becomes 2^64 - 1, a ten-byte varint. That lets
  // the reply carry a value below the valid range.
  SkanReply& fine(int64_t v) { return varint(3, static_cast<uint64_t>(v)); }
  SkanReply& coarse(uint64_t v) { return varint(4, v); }
  SkanReply& lock(bool v) { return varint(5, v ? 1 : 0); }
  SkanReply& resultTime(int64_t v) { return varint(6, static_cast<uint64_t>(v)); }
  SkanReply& eventTime(int64_t v) { return varint(7, static_cast<uint64_t>(v)); }
  SkanReply& backoff(int64_t v) { return varint(8, static_cast<uint64_t>(v)); }
  const std::string& bytes() const { return out_; }

 private:
  SkanReply& varint(uint32_t tag, uint64_t v) {
    key(tag, 0);
    raw(v);
    return *this;
  }
  // The key is the tag shifted left three bits, with the wire type in the low bits. For example,
  // tag 3 as a varint gives 24.
  void key(uint32_t tag, uint32_t wire) { raw((tag << 3) | wire); }
  // Writes a base-128 varint, low seven bits first, with the high bit set on every byte but the
  // last. For example, 300 becomes 0xAC 0x02.
  void raw(uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  std::string out_;
};

// The constructor leaves the gate open: updates enabled, and first open an hour ago, which is
// inside the first postback window. It then clears handled events and monitor lines, so each test
// sees only what it causes itself.
class SkanTest : public AttributionTest {
 protected:
  SkanTest() {
    start();
    setSettings({{"measurement.skan.update_conversion_value_enabled", "1"}});
    setFirstOpenAgo(kHourMillis);
    handled_.clear();
    monitor_.clear();
  }

  // One fetch, from the worker queue to the handled reply.
  void fetch() {
    // The request count is taken first, so the wait below notices this fetch's request rather than
    // an earlier one.
    const size_t before = requestsTo("/skan");
    onWorker([&] { controller_->fetchSKANCV(); });
    // The wait needs both a new request and the in-progress flag cleared. runUntilIdle then
    // finishes the reply's follow-up work before anything is asserted.
    ASSERT_TRUE(waitFor(
        [&] { return requestsTo("/skan") > before && !controller_->isSKANRequestInProgress(); }));
    runtime_->runUntilIdle();
  }
  // Skips the network: a hand-made response goes straight to handleSKANFetchResponse on the worker
  // queue with an OK status. The tests that go through the server use fetch() instead.
  void handle(int status, const std::string& body, VUZHeaderFields headers = {}) {
    VUZHTTPResponse response;
    response.statusCode = status;
    response.allHeaderFields = std::move(headers);
    onWorker([&] { controller_->handleSKANFetchResponse(response, body, absl::OkStatus()); });
  }
  std::shared_ptr<APMEvent> handledSkan() const { return handled("_skan"); }
  // A reply that is applied: a value, still fresh, about data newer than the last upload.
  SkanReply goodReply() {
    SkanReply r;
    r.status(1)
        .echo("m")
        .fine(42)
        .coarse(2)
        .lock(true)
        .resultTime(nowMillis() + kHourMillis)
        .eventTime(nowMillis() - 1000)
        .backoff(5000);
    return r;
  }

  ScriptedAdNetwork adNetwork_;
};

// Both window bounds are inclusive. Exactly 48 h after first open is still the first window, and 1
// ms later is not. Exactly 35 days is still inside a window, and 1 ms later is past them all. With
// no first open, the time counts as past every window.
TEST_F(SkanTest, PostbackWindowsAndValueRangesFollowTheirBounds) {
  struct Row {
    const char* name;
    std::optional<int64_t> firstOpenAgo;  // nullopt: no first-open time
    bool inFirstWindow;
    bool pastAllWindows;
  } rows[] = {
      {"no first open", std::nullopt, false, true},
      {"an hour after", kHourMillis, true, false},
      {"exactly 48 hours after", 48 * kHourMillis, true, false},
      {"48 hours and 1 ms after", 48 * kHourMillis + 1, false, false},
      {"exactly 35 days after", 35 * kDayMillis, false, false},
      {"35 days and 1 ms after", 35 * kDayMillis + 1, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.firstOpenAgo) {
      setFirstOpenAgo(*row.firstOpenAgo);
    } else {
      // A stored first-open time of 0 stands for no first open.
      controller_->persistedConfig()->setFirstOpenTimestampMilliseconds(0);
    }
    EXPECT_EQ(controller_->isInFirstSKANPostbackWindow(), row.inFirstWindow);
    EXPECT_EQ(controller_->isPastAllSKANPostbackWindows(), row.pastAllWindows);
  }
  // Valid fine values run from 0 to 63 inclusive, so -1 and 64 fall just outside.
  for (int64_t fine : {-1, 64, 1000})
    EXPECT_FALSE(APMMeasurement::isValidFineConversionValue(fine));
  for (int64_t fine : {0, 63}) EXPECT_TRUE(APMMeasurement::isValidFineConversionValue(fine));
  // Only 3 and 2 map to high and medium. Every other number, including 0 and the out-of-range 4,
  // maps to low.
  const std::vector<std::pair<int64_t, std::string>> coarse = {
      {3, SKAdNetworkCoarseConversionValueHigh},
      {2, SKAdNetworkCoarseConversionValueMedium},
      {1, SKAdNetworkCoarseConversionValueLow},
      {0, SKAdNetworkCoarseConversionValueLow},
      {4, SKAdNetworkCoarseConversionValueLow}};
  for (const auto& [number, constant] : coarse) {
    EXPECT_EQ(APMMeasurement::convertCoarseConversionValueFromProtoValue(number), constant);
  }
  // The version depends on the ad network's availability: "4.0" while it is available, "3.0" once
  // it is not.
  EXPECT_EQ(controller_->SKANVersion(), "4.0");
  adNetwork_.setAvailable(false);
  EXPECT_EQ(controller_->SKANVersion(), "3.0");
}

// Each row starts from a baseline that passes the gate and then breaks exactly one condition. So
// each refusal is caused by that condition alone.
TEST_F(SkanTest, TheGateRefusesEachConditionAndNothingIsSent) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
  } rows[] = {
      {"no postback update on this system", [&] { adNetwork_.setAvailable(false); }},
      {"switched off by the configuration",
       [&] {
         setSettings({{"measurement.skan.update_conversion_value_enabled", "0"}});
       }},
      {"past all postback windows", [&] { setFirstOpenAgo(35 * kDayMillis + 1); }},
      {"no app instance ID",
       [&] {
         APMConsentSettingsUtil::updateSettings({{"analytics_storage", platform::Value("denied")}},
                                                kAPMConsentSourcePublicAPI);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The baseline is restored on every row, because the previous row's arrange() would otherwise
    // still be in force.
    adNetwork_.setAvailable(true);
    setSettings({{"measurement.skan.update_conversion_value_enabled", "1"}});
    setFirstOpenAgo(kHourMillis);
    APMConsentSettingsUtil::updateSettings({{"analytics_storage", platform::Value("granted")}},
                                           kAPMConsentSourcePublicAPI);
    EXPECT_TRUE(controller_->shouldFetchSKANConversionValue());
    row.arrange();
    EXPECT_FALSE(controller_->shouldFetchSKANConversionValue());
    onWorker([&] {
      controller_->fetchSKANCV();
      // When the gate refuses, neither a direct fetch nor scheduling after an upload arms the
      // delay alarm.
      controller_->scheduleSKANCVFetchAfterDataUpload();
    });
    EXPECT_EQ(controller_->SKANDelayAlarm(), nullptr);
  }
  // An hour later nothing has been sent, so nothing was queued for later either.
  runtime_->advance(std::chrono::hours(1));
  EXPECT_EQ(requestsTo("/skan"), 0u);
}

// Walks the whole path: the become-active notification, the fetch, the reply, the ad-network
// update, the "_skan" event, and finally storage.
TEST_F(SkanTest, BecomingActiveFetchesTheValueAndAppliesIt) {
  server_->setHandler("/skan", [&](const testing_support::RecordedRequest&) {
    return Reply(200, goodReply().bytes());
  });
  // These two stored values come back as request fields 6 and 5. The last upload, 5 s ago, is
  // older than the reply's event time of now - 1000, so the reply is applied.
  controller_->persistedConfig()->setLastUploadedEventTimestampMillis(nowMillis() - 5000);
  controller_->persistedConfig()->setSKANEvaluationEventTimeMillis(777);
  platform::NotificationCenter::defaultCenter()->postNotificationName(
      platform::uikit::UIApplicationDidBecomeActiveNotification, nullptr);
  ASSERT_TRUE(waitFor([&] { return handledSkan() != nullptr; }));

  // The request, read back with the independent reader.
  const auto requests = requestsAt("/skan");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "gzip");
  auto request = ProtoMessage::Parse(requests[0].body);
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(*request->int64(1), APMIdentity::rudAvidereruziLibraryVersion());
  EXPECT_EQ(*request->string(2), APMIdentity::sharedInstance()->appID());
  EXPECT_EQ(*request->string(3), APMIdentity::sharedInstance()->appInstanceID().value());
  EXPECT_EQ(*request->string(4), "4.0");
  EXPECT_EQ(*request->int64(5), 777);
  EXPECT_EQ(*request->int64(6), nowMillis() - 5000);

  // The value went to the ad network, is remembered, and the event says what was reported.
  const auto updates = adNetwork_.updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].fineValue, 42);
  EXPECT_EQ(updates[0].coarseValue, SKAdNetworkCoarseConversionValueMedium);
  EXPECT_TRUE(updates[0].lockWindow);
  // Applying the reply replaces the stored evaluation event time and back-off with the reply's own
  // values. The next request therefore sends now - 1000 in field 5.
  EXPECT_EQ(controller_->persistedConfig()->SKANEvaluationEventTimeMillis(), nowMillis() - 1000);
  EXPECT_EQ(controller_->persistedConfig()->SKANEvaluationUpdateBackoffMillis(), 5000);
  EXPECT_TRUE(monitor_.logged(23248));
  auto event = handledSkan();
  EXPECT_EQ(event->origin(), "auto");
  // The event is stamped with the manual clock in seconds, not with the reply's result time.
  EXPECT_EQ(event->timestamp(), runtime_->manualClock()->nowSeconds());
  EXPECT_EQ(*event->parameters().at("_skanm").stringValue(), "m");
  EXPECT_EQ(event->parameters().at("_skanf").int64Value(), 42);
  EXPECT_EQ(event->parameters().at("_skanc").int64Value(), 2);
  EXPECT_EQ(event->parameters().at("_skanl").int64Value(), 1);
  EXPECT_EQ(event->parameters().at("_skane").int64Value(), nowMillis() - 1000);
  // After a reply is applied, no request is left pending and the retry count is back to 0.
  EXPECT_FALSE(controller_->isNetworkRequestPending());
  EXPECT_EQ(controller_->SKANRetryCount(), 0);
  // The event went down the event road into storage.
  platform::Error error;
  bool stored = false;
  // value_or turns a failed read into an empty list, so a database error shows up as "not stored".
  for (const auto& raw : controller_->database()->allRawEventsWithError(&error).value_or(
           std::vector<APMRawEventData>{})) {
    stored = stored || raw.rawEvent()->name() == "_skan";
  }
  EXPECT_TRUE(stored);
}

// Every row ends in exactly one of three outcomes. Applied means one ad-network update. Retry
// means a retry count of 1 and an armed alarm. Reset means a count of 0 and no active timer.
TEST_F(SkanTest, EveryReplyEndsInOneOutcome) {
  enum Outcome { kApplied, kRetry, kReset };
  const int64_t now = nowMillis();
  // A last upload at now - 1000 sets the age bound for the rows. An event time of now - 1001 is
  // older and retries; now - 1000 is equal and applies.
  controller_->persistedConfig()->setLastUploadedEventTimestampMillis(now - 1000);
  // base() is the smallest reply that applies: status 1, fine 5, fresh, event time now. It has no
  // coarse field, and rows append fields to it to vary a single thing.
  auto base = [&] {
    return SkanReply().status(1).fine(5).resultTime(now + kHourMillis).eventTime(now);
  };
  std::string gzipped = doz_dataByGzippingData(goodReply().bytes()).value();
  // `count` fields no reply names (field 15, a varint 0).
  const auto unknownFields = [](size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += std::string("\x78\x00", 2);
    return out;
  };
  const size_t fieldLimit = APMMeasurement::kSKANResponseLimits.maxFields;
  // Each counts as several known ones.
  constexpr size_t kUnknown = measurement_messages::kDecodeFieldsPerUnknownField;
  // The limit must divide evenly, or the "at the limit" row would sit below the limit instead of
  // on it.
  static_assert(APMMeasurement::kSKANResponseLimits.maxFields % kUnknown == 0);
  // 304 and the empty or undecodable bodies reset. Any other non-200 status retries, even a 404
  // with a good body. Unknown fields at the limit still decode, but without a status they retry,
  // just like "no status". The header name and value are matched regardless of case.
  struct Row {
    const char* name;
    int status;
    std::string body;
    VUZHeaderFields headers;
    int64_t code;  // 0: none expected
    // The 2038 row uses a result time of 3,000,000,000,000 ms. That is 3,000,000,000 s, which is
    // above the 2,147,483,647 that a signed 32-bit count of seconds can hold.
    Outcome outcome;
  } rows[] = {
      {"not modified", 304, "", {}, 0, kReset},
      {"server error", 500, "", {}, 23241, kRetry},
      {"not found", 404, goodReply().bytes(), {}, 23241, kRetry},
      {"empty body", 200, "", {}, 23242, kReset},
      {"body that does not decode", 200, std::string("\x0A\xFF", 2), {}, 23243, kReset},
      {"nothing to apply", 200, SkanReply().status(2).bytes(), {}, 0, kReset},
      {"no status", 200, SkanReply().fine(1).bytes(), {}, 0, kRetry},
      {"unknown status", 200, SkanReply().status(9).bytes(), {}, 0, kRetry},
      {"gzip body", 200, gzipped, {{"content-encoding", "GZIP"}}, 23248, kApplied},
      // What a reply may become is bounded before it is built: fields the reader does not name
      // count as well, and a gzipped body is measured by what it inflates to.
      {"unknown fields at the limit", 200, unknownFields(fieldLimit / kUnknown), {}, 0, kRetry},
      {"unknown fields past the limit",
       200,
       unknownFields(fieldLimit / kUnknown + 1),
       {},
       23243,
       kReset},
      {"gzip inflating past its cap",
       200,
       doz_dataByGzippingData(goodReply().bytes() +
                              unknownFields(APMMeasurement::kSKANMaxInflatedResponseBytes))
           .value(),
       {{"Content-Encoding", "gzip"}},
       23243,
       kReset},
      {"no event time",
       200,
       SkanReply().status(1).fine(5).resultTime(now + kHourMillis).bytes(),
       {},
       23244,
       kRetry},
      {"neither fine nor coarse",
       200,
       SkanReply().status(1).resultTime(now + kHourMillis).eventTime(now).bytes(),
       {},
       23251,
       kReset},
      {"fine 64", 200, SkanReply(base()).fine(64).bytes(), {}, 23245, kReset},
      {"fine -1", 200, SkanReply(base()).fine(-1).bytes(), {}, 23245, kReset},
      {"fine 63", 200, SkanReply(base()).fine(63).bytes(), {}, 23248, kApplied},
      {"coarse only",
       200,
       SkanReply().status(1).coarse(3).resultTime(now + kHourMillis).eventTime(now).bytes(),
       {},
       23248,
       kApplied},
      {"no result time",
       200,
       SkanReply().status(1).fine(5).eventTime(now).bytes(),
       {},
       23255,
       kRetry},
      {"expired", 200, SkanReply(base()).resultTime(now - 2000).bytes(), {}, 23246, kRetry},
      // Past 2038 in whole seconds: still in the future, not wrapped into the past.
      {"result time after 2038",
       200,
       SkanReply(base()).resultTime(int64_t{3'000'000'000'000}).bytes(),
       {},
       23248,
       kApplied},
      {"older than the last upload",
       200,
       SkanReply(base()).eventTime(now - 1001).bytes(),
       {},
       23247,
       kRetry},
      {"as old as the last upload",
       200,
       SkanReply(base()).eventTime(now - 1000).bytes(),
       {},
       23248,
       kApplied},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    monitor_.clear();
    // Clearing the retry count before each row means the count checked below comes from this row
    // alone.
    onWorker([&] { controller_->stopProcessingSKANResponseAndResetRetryCount(); });
    const size_t updatesBefore = adNetwork_.updates().size();
    handle(row.status, row.body, row.headers);
    if (row.code != 0) {
      EXPECT_TRUE(monitor_.logged(row.code));
    }
    // Only this row's updates are counted, by subtracting the number taken before the reply.
    EXPECT_EQ(adNetwork_.updates().size() - updatesBefore, row.outcome == kApplied ? 1u : 0u);
    EXPECT_EQ(controller_->SKANRetryCount(), row.outcome == kRetry ? 1 : 0);
    if (row.outcome == kRetry) {
      ASSERT_NE(controller_->SKANRetryAlarm(), nullptr);
      EXPECT_TRUE(controller_->SKANRetryAlarm()->hasActiveTimer());
      // The armed retry is cancelled so it cannot fire during a later row.
      controller_->SKANRetryAlarm()->cancel();
    } else if (controller_->SKANRetryAlarm() != nullptr) {
      EXPECT_FALSE(controller_->SKANRetryAlarm()->hasActiveTimer());
    }
  }
  // A coarse value missing from the reply is reported as low, and the event leaves it out.
  handled_.clear();
  handle(200, SkanReply(base()).bytes());
  EXPECT_EQ(adNetwork_.updates().back().coarseValue, SKAdNetworkCoarseConversionValueLow);
  ASSERT_NE(handledSkan(), nullptr);
  EXPECT_FALSE(handledSkan()->parameters().contains("_skanc"));
}

// The reader inflates a gzipped body to at most its cap: a body inflating to the cap is read, one
// byte more is not inflated at all (and is then read as it came, which fails).
TEST_F(SkanTest, AGzippedBodyInflatesWithinItsCap) {
  const size_t cap = APMMeasurement::kSKANMaxInflatedResponseBytes;
  const std::string reply = goodReply().bytes();
  // The good reply padded to the cap (the reader only inflates here), and one byte more.
  const std::string atCap = reply + std::string(cap - reply.size() - 1, '\x78') + '\x00';
  ASSERT_EQ(atCap.size(), cap);
  VUZHTTPResponse response;
  response.statusCode = 200;
  response.allHeaderFields["Content-Encoding"] = "gzip";
  const std::optional<std::string> inflated =
      APMMeasurement::SKANInflatedResponseBody(response, doz_dataByGzippingData(atCap).value());
  ASSERT_TRUE(inflated.has_value());
  EXPECT_EQ(*inflated, atCap);
  // Inflating to a single byte past the cap gives no body at all, not a truncated one.
  EXPECT_FALSE(APMMeasurement::SKANInflatedResponseBody(
                   response, doz_dataByGzippingData(atCap + '\x00').value())
                   .has_value());
}

// On the wire, the request's own cap is the same: a reply arriving or inflating past it ends on
// the network thread, and is an invalid reply (no retry), its error naming the request's cap.
TEST_F(SkanTest, AReplyPastItsCapEndsAsItArrivesOrInflates) {
  const size_t cap = APMMeasurement::kSKANMaxInflatedResponseBytes;
  // There are two ways past the cap. The first is a body already too large as sent. The second is
  // a gzip of 40 MiB (41,943,040 bytes) of zeros, which is small on the wire but inflates far past
  // the cap.
  const Reply replies[] = {
      Reply(200, goodReply().bytes() + std::string(cap, '\0')),
      Reply(200, doz_dataByGzippingData(std::string(size_t{40} << 20, '\0')).value())
          .header("Content-Encoding", "gzip"),
  };
  for (const Reply& reply : replies) {
    server_->setReply("/skan", reply);
    monitor_.clear();
    fetch();
    std::unique_ptr<APMScopedMonitor::Record> line = monitor_.find(23243);
    ASSERT_NE(line, nullptr);
    ASSERT_FALSE(line->contexts.empty());
    EXPECT_EQ(line->contexts.back().text(), "response body exceeds 65536 bytes");
    // A body past the cap counts as an invalid reply, not a failed request. Nothing is logged as a
    // failed request, and no retry is armed.
    EXPECT_FALSE(monitor_.logged(23241));
    EXPECT_EQ(controller_->SKANRetryCount(), 0);
  }
}

// A refusal for size refuses the body, not what the server said: an error page past the cap (a
// proxy's or a CDN's) is a failed request, retried like any other.
TEST_F(SkanTest, AnErrorPagePastTheCapIsRetried) {
  // Three error pages: 70,000 bytes, 100,000 bytes of HTML, and a 503 built with Reply::cutOff
  // from 1 MiB and 1000. Each is logged as a failed request and retried once, and none as an
  // invalid body.
  const Reply replies[] = {
      Reply(503, std::string(70'000, 'u')),
      Reply(429, std::string(100'000, 'h')).header("Content-Type", "text/html"),
      Reply::cutOff(503, std::string(1 << 20, 'c'), 1000),
  };
  for (const Reply& reply : replies) {
    SCOPED_TRACE(reply.status);
    server_->setReply("/skan", reply);
    monitor_.clear();
    onWorker([&] { controller_->stopProcessingSKANResponseAndResetRetryCount(); });
    fetch();
    EXPECT_TRUE(monitor_.logged(23241));
    EXPECT_FALSE(monitor_.logged(23243));
    EXPECT_EQ(controller_->SKANRetryCount(), 1);
    ASSERT_NE(controller_->SKANRetryAlarm(), nullptr);
    EXPECT_TRUE(controller_->SKANRetryAlarm()->hasActiveTimer());
    controller_->SKANRetryAlarm()->cancel();
  }
}

// In the first window the retry interval is 120 s: nothing is sent at 119 s, and one request goes
// at 120 s. The first failure plus four retries makes five requests. Then 23250 is logged and the
// alarm stays idle.
TEST_F(SkanTest, FailuresRetryOnTheWindowsIntervalUpToTheLimit) {
  server_->setReply("/skan", Reply(503));
  // Default limit 4: the fifth failure in a row stops, with nothing armed.
  fetch();
  // At the start of iteration n, exactly n requests have been made.
  for (int failure = 1; failure <= 4; ++failure) {
    SCOPED_TRACE(failure);
    ASSERT_TRUE(controller_->SKANRetryAlarm()->hasActiveTimer());
    runtime_->advance(119s);
    EXPECT_EQ(requestsTo("/skan"), static_cast<size_t>(failure));
    runtime_->advance(1s);
    ASSERT_TRUE(waitFor([&] {
      return requestsTo("/skan") == static_cast<size_t>(failure + 1) &&
             !controller_->isSKANRequestInProgress();
    }));
  }
  EXPECT_TRUE(monitor_.logged(23250));
  EXPECT_FALSE(controller_->SKANRetryAlarm()->hasActiveTimer());

  // Outside the first window the interval is the general one; during the server's back-off one
  // retry only.
  setFirstOpenAgo(3 * kDayMillis);
  setSettings({{"measurement.skan.update_conversion_value_enabled", "1"},
               {"measurement.skan.cv_fetch_retry_interval_sec", "300000"}});
  // The back-off holds while now is at most the event time plus the back-off. With the event time
  // at now - 1000, a back-off of 1000 ends exactly now, so the limit is still 1. A back-off of 999
  // has ended, and the remote limit applies.
  controller_->persistedConfig()->setSKANEvaluationEventTimeMillis(nowMillis() - 1000);
  controller_->persistedConfig()->setSKANEvaluationUpdateBackoffMillis(kHourMillis);
  EXPECT_EQ(controller_->SKANFetchRetryLimit(), 1);
  // The back-off still holds at its last millisecond, and not after it.
  controller_->persistedConfig()->setSKANEvaluationUpdateBackoffMillis(1000);
  EXPECT_EQ(controller_->SKANFetchRetryLimit(), 1);
  controller_->persistedConfig()->setSKANEvaluationUpdateBackoffMillis(999);
  EXPECT_EQ(controller_->SKANFetchRetryLimit(),
            controller_->remoteConfigInstance()->SKANCVFetchRetryLimit());
  EXPECT_NE(controller_->remoteConfigInstance()->SKANCVFetchRetryLimit(), 1);
  controller_->persistedConfig()->setSKANEvaluationUpdateBackoffMillis(kHourMillis);
  monitor_.clear();
  onWorker([&] { controller_->stopProcessingSKANResponseAndResetRetryCount(); });
  // This fetch is request 6. With a limit of 1, a single retry (request 7) goes 300 s later, and
  // then the limit is reached.
  fetch();
  runtime_->advance(299s);
  EXPECT_EQ(requestsTo("/skan"), 6u);
  runtime_->advance(1s);
  ASSERT_TRUE(waitFor(
      [&] { return requestsTo("/skan") == 7u && !controller_->isSKANRequestInProgress(); }));
  EXPECT_TRUE(monitor_.logged(23250));
  EXPECT_FALSE(controller_->SKANRetryAlarm()->hasActiveTimer());
}

TEST_F(SkanTest, AnUploadDelaysTheFetchAndAPendingRequestPostponesIt) {
  // The status-2 reply has nothing to apply, which ends each fetch without a retry, so only
  // scheduled fetches add requests.
  server_->setReply("/skan", Reply(200, SkanReply().status(2).bytes()));
  onWorker([&] { controller_->scheduleSKANCVFetchAfterDataUpload(); });
  // Inside the first window, the fetch runs 20 s after the upload: nothing at 19 s, one request at
  // 20 s.
  runtime_->advance(19s);
  EXPECT_EQ(requestsTo("/skan"), 0u);
  runtime_->advance(1s);
  ASSERT_TRUE(waitFor([&] { return requestsTo("/skan") >= 1; }));

  // Later than 48 hours after first open the delay is the initial one; re-arming replaces.
  ASSERT_TRUE(waitFor([&] { return !controller_->isSKANRequestInProgress(); }));
  setFirstOpenAgo(3 * kDayMillis);
  onWorker([&] { controller_->scheduleSKANCVFetchAfterDataUpload(); });
  runtime_->advance(60s);
  // Re-arming at 60 s replaces the first alarm, which would have fired at 120 s. The request goes
  // 120 s after the re-arm instead, 180 s after the first.
  onWorker([&] { controller_->scheduleSKANCVFetchAfterDataUpload(); });
  runtime_->advance(119s);
  EXPECT_EQ(requestsTo("/skan"), 1u);
  runtime_->advance(1s);
  ASSERT_TRUE(waitFor([&] { return requestsTo("/skan") >= 2; }));
  ASSERT_TRUE(waitFor([&] { return !controller_->isSKANRequestInProgress(); }));

  // Another request of the controller on the wire: postponed, nothing armed.
  onWorker([&] {
    controller_->setIsNetworkRequestPending(true);
    controller_->fetchSKANCV();
    controller_->setIsNetworkRequestPending(false);
  });
  EXPECT_TRUE(monitor_.logged(23240));
  runtime_->advance(1h);
  EXPECT_EQ(requestsTo("/skan"), 2u);
}

TEST_F(SkanTest, AnOfflineFetchRunsWhenTheConnectionReturns) {
  server_->setReply("/skan", Reply(200, SkanReply().status(2).bytes()));
  // Offline, the fetch only sets the wait-for-network flag. The reachability check below sends
  // nothing while the override still says disconnected.
  VUZAvavodu::setNetworkConnectedOverride(false);
  onWorker([&] { controller_->fetchSKANCV(); });
  EXPECT_TRUE(controller_->fetchSKANWhenNetworkConnected());
  onWorker([&] { controller_->maybeFetchSKANCVAfterReachabilityChange(); });
  EXPECT_EQ(requestsTo("/skan"), 0u);
  // The network object tells the controller, which fetches.
  VUZAvavodu::setNetworkConnectedOverride(true);
  ASSERT_TRUE(waitFor([&] { return requestsTo("/skan") == 1u; }));
  ASSERT_TRUE(waitFor([&] { return !controller_->isSKANRequestInProgress(); }));
  EXPECT_FALSE(controller_->fetchSKANWhenNetworkConnected());
}

TEST_F(SkanTest, TheSkanEventTravelsInTheNextUploadedBatch) {
  handle(200, goodReply().bytes());
  std::optional<std::string> body = uploadBatch();
  ASSERT_TRUE(body.has_value());
  // Batch: bundles (tag 1); bundle: events (2); event: name (2), parameters (1) with name (1) and
  // integer value (3).
  auto batch = ProtoMessage::Parse(*body);
  ASSERT_TRUE(batch.ok());
  std::optional<ProtoMessage> skan;
  const std::vector<ProtoMessage> none;
  for (const auto& bundle : batch->messages(1).value_or(none)) {
    for (const auto& event : bundle.messages(2).value_or(none)) {
      if (event.string(2).value_or("") == "_skan") skan = event;
    }
  }
  ASSERT_TRUE(skan.has_value());
  std::map<std::string, int64_t> integers;
  for (const auto& parameter : skan->messages(1).value_or(none)) {
    // Only parameters with an integer value (field 3) are collected, so string parameters such as
    // "_skanm" are left out of the map.
    if (parameter.has(3))
      integers[parameter.string(1).value_or("")] = parameter.int64(3).value_or(0);
  }
  EXPECT_EQ(integers["_skanf"], 42);
  EXPECT_EQ(integers["_skanc"], 2);
  EXPECT_EQ(integers["_skanl"], 1);
}

// A success, or the system keeping its postback, still leads to the event. An invalid value, or
// any error from another domain, suppresses the event and logs 23249 instead.
TEST_F(SkanTest, TheAdNetworksAnswerDecidesTheEvent) {
  struct Row {
    const char* name;
    std::optional<platform::Error> error;
    bool event;
  } rows[] = {
      {"success", std::nullopt, true},
      {"postback kept by the system", platform::Error(SKANErrorDomain, SKANErrorNotUpdated), true},
      {"invalid value", platform::Error(SKANErrorDomain, SKANErrorInvalidConversionValue), false},
      {"code 10 of another domain", platform::Error("OtherDomain", 10), false},
  };
  // A last upload at 0 means goodReply's event time is never older, so every row reaches the ad
  // network.
  controller_->persistedConfig()->setLastUploadedEventTimestampMillis(0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    handled_.clear();
    monitor_.clear();
    adNetwork_.setError(row.error);
    handle(200, goodReply().bytes());
    EXPECT_EQ(handledSkan() != nullptr, row.event);
    EXPECT_EQ(monitor_.logged(23249), !row.event);
  }
}

TEST_F(SkanTest, FirstOpenRegistersAndTheFirstWindowUploadsSooner) {
  // First open at start-up registers with the ad network once.
  EXPECT_EQ(adNetwork_.registrationCount(), 1u);  // the first open at start-up
  auto event = APMEvent::initWithOrigin("app", true, "tapped", nowSeconds(), 0, APMParameters{});
  // A stored raw event gives the next upload something to send.
  ASSERT_TRUE(controller_->database()->insertRawEvent(*event, 7, false, nullptr));
  controller_->persistedConfig()->setLastSuccessfulUploadTimestamp(nowSeconds() - 10);
  struct Row {
    const char* name;
    const char* enabled;
    int64_t firstOpenAgo;
    double interval;
  } rows[] = {
      {"first window", "1", kHourMillis, 1800},
      {"after the first window", "1", 48 * kHourMillis + 1, 3600},
      {"switched off", "0", kHourMillis, 3600},
  };
  // With updates enabled in the first window, the next upload comes 1800 s after the last success
  // instead of the configured 3600 s. Leaving the first window, or switching updates off, restores
  // 3600 s.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    setSettings({{"measurement.skan.update_conversion_value_enabled", row.enabled},
                 {"measurement.upload.interval", "3600000"}});
    setFirstOpenAgo(row.firstOpenAgo);
    double next = 0;
    onWorker([&] { next = controller_->nextUploadingTime(); });
    // The interval is measured from the last successful upload, set to 10 s ago.
    EXPECT_NEAR(next - (nowSeconds() - 10), row.interval, 1e-3);
  }
}

}  // namespace
}  // namespace core_testing
