// The upload of queued bundles against a real HTTP server on 127.0.0.1: what one batch holds and
// where it ends, what each reply does to the queue and the upload history, and that nothing is
// lost when the server fails or the connection drops. Bodies are read on the server side with the
// independent protocol-buffer reader, never with the library's own decoder.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "measurement/core/core_test_support.h"
#include "measurement/data/audience.h"
#include "measurement/data/audience_test_util.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/data/testing/scripted_identity_support.h"
#include "measurement/foundation/data_categories.h"
#include "measurement/foundation/library_version.h"
#include "measurement/foundation/measurement_state.h"
#include "measurement/foundation/service_endpoints.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/remote_config.h"
#include "measurement/storage/storage_test_support.h"
#include "message_runtime/message_accessors.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/notification_center.h"
#include "platform/storekit/scripted_ad_network.h"
#include "platform/uikit/application.h"
#include "platform/utilities/gzip.h"
#include "testing/loopback_server.h"
#include "testing/proto_reader.h"
#include "testing/raw_database.h"

namespace core_testing {
namespace {

using testing_support::LoopbackServer;
using testing_support::ProtoMessage;
using testing_support::Reply;

constexpr char kUploadAppID[] = "1:1024:ios:cafe";

// Wire tags of the batch and the bundle, from the message definitions.
constexpr uint32_t kBatchBundlesTag = 1;
constexpr uint32_t kBatchUploadSubdomainTag = 8;
constexpr uint32_t kBundleEventsTag = 2;
constexpr uint32_t kBundleUploadTimeTag = 4;
constexpr uint32_t kBundleEndTimeTag = 6;
constexpr uint32_t kBundleOsVersionTag = 9;
constexpr uint32_t kBundleAppIDTag = 14;
constexpr uint32_t kBundleUploadLibraryVersionTag = 18;
constexpr uint32_t kBundleResettableIDTag = 19;
constexpr uint32_t kBundleRetryCountTag = 39;
constexpr uint32_t kBundleChecksumTag = 47;
constexpr uint32_t kBundleRedactedFieldsTag = 64;
constexpr uint32_t kBundleAudienceResultsTag = 29;
constexpr uint32_t kBundleConsentDiagnosticsTag = 71;
constexpr uint32_t kEventNameTag = 2;

// The statements a connection runs, by their text, while the trace lives.
class StatementTrace {
 public:
  explicit StatementTrace(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementTrace::record, this);
  }
  ~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  void clear() {
    absl::MutexLock lock(&mu_);
    texts_.clear();
  }
  std::vector<std::string> texts() {
    absl::MutexLock lock(&mu_);
    return texts_;
  }

 private:
  static int record(unsigned, void* context, void* statement, void*) {
    auto* trace = static_cast<StatementTrace*>(context);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    absl::MutexLock lock(&trace->mu_);
    trace->texts_.emplace_back(sql != nullptr ? sql : "");
    return 0;
  }

  sqlite3* const db_;
  absl::Mutex mu_;
  std::vector<std::string> texts_ ABSL_GUARDED_BY(mu_);
};

class UploadTest : public CoreTest {
 protected:
  UploadTest() {
    server_ = LoopbackServer::start().value();
    APMServiceEndpoints::setCurrent(APMServiceEndpoints::allAt(server_->baseUrl()));
    // Tracking authorised, with an advertising ID.
    identitySupport_->deviceID = "AAAA";
    APMDefaultIdentitySupport::setPlatformIdentitySupport(identitySupport_);
  }
  ~UploadTest() override {
    APMDefaultIdentitySupport::setPlatformIdentitySupport(nullptr);
    APMServiceEndpoints::setCurrent(std::nullopt);
  }

  // The raw events stored (-1 when the count cannot be read).
  int64_t rawCount() {
    platform::Error error;
    return controller_->database()
        ->store()
        ->numberForQuery("SELECT COUNT(*) FROM raw_events", {}, &error)
        .value_or(platform::Value())
        .toInt64()
        .value_or(-1);
  }
  // The raw-event metadata of a bundle of this app for `platformName`, stored; its fingerprint
  // (nullopt when it was not stored).
  std::optional<int64_t> storedMetadataFingerprint(const char* platformName = "ios") {
    platform::Error error;
    APMPBMeasurementBundle metadata;
    APMPBMessageSetString(metadata, APMPBMeasurementBundle::kPlatform, platformName);
    APMPBMessageSetString(metadata, APMPBMeasurementBundle::kAppId, kUploadAppID);
    if (!controller_->database()->insertIfNotExistsRawEventMetadata(metadata, &error)) {
      return std::nullopt;
    }
    return APMDatabase::metadataFingerprint(metadata.protoBuffer().value());
  }
  // A started controller over an empty queue and no upload history.
  void start() {
    configure();
    controller_ = APMMeasurement::sharedInstance();
    ASSERT_NE(controller_, nullptr);
    auto database = controller_->database();
    ASSERT_TRUE(
        database->deleteRawEventsWithMaxRowID(std::numeric_limits<int64_t>::max(), nullptr));
    clearQueue();
    auto config = APMPersistedConfig::sharedInstance();
    config->setLastSuccessfulUploadTimestamp(0);
    config->setLastFailedUploadTimestamp(0);
    config->setLastBackoffTimestamp(0);
    monitor_.clear();
  }

  static double now() { return platform::dispatch::runtimeClock()->nowSeconds(); }
  static int64_t nowMillis() { return static_cast<int64_t>(now() * 1000); }

  static APMPBMeasurementBundle bundle(const std::string& eventName,
                                       const std::string& appID = kUploadAppID) {
    APMPBMeasurementBundle b;
    APMPBEvent event;
    APMPBMessageSetString(event, APMPBEvent::kName, eventName);
    APMPBMessageSetInt64(event, APMPBEvent::kTimestampMillis, nowMillis());
    APMPBMessageSetArray(b, APMPBMeasurementBundle::kEvents, std::vector<APMPBEvent>{event});
    APMPBMessageSetString(b, APMPBMeasurementBundle::kPlatform, "ios");
    if (!appID.empty()) APMPBMessageSetString(b, APMPBMeasurementBundle::kAppId, appID);
    APMPBMessageSetInt64(b, APMPBMeasurementBundle::kStartTimestampMillis, nowMillis());
    APMPBMessageSetInt64(b, APMPBMeasurementBundle::kEndTimestampMillis, nowMillis());
    return b;
  }
  void enqueue(const APMPBMeasurementBundle& b) {
    platform::Error error;
    ASSERT_TRUE(controller_->database()->insertBundle(b, false, &error)) << error.description();
  }
  void clearQueue() {
    const auto ids = queuedIDs();
    if (!ids.empty()) {
      ASSERT_TRUE(controller_->database()->deleteBundlesWithRowIDs(ids, nullptr));
    }
  }
  std::vector<int64_t> queuedIDs() {
    std::vector<int64_t> ids;
    auto queued = controller_ ? controller_->database()->queryBundlesWithCountLimit(
                                    1'000'000, 1LL << 40, nullptr)
                              : std::nullopt;
    if (queued) {
      for (const auto& [b, id] : *queued) ids.push_back(id);
    }
    return ids;
  }
  // Runs one upload pass and everything it sets off (a success with more data queued uploads
  // again at once) until `requests` uploads in all were made and the last reply was handled.
  void upload(std::optional<size_t> requests = std::nullopt) {
    const size_t until = requests.value_or(uploads().size() + 1);
    controller_->uploadData();
    const bool done = runtime_->runUntil(
        [&] { return uploads().size() >= until && !controller_->isNetworkRequestPending(); },
        std::chrono::hours(1));
    EXPECT_TRUE(done) << "uploads: " << uploads().size() << " of " << until;
  }
  // The upload posts the server received (the configuration fetches left out).
  std::vector<testing_support::RecordedRequest> uploads() const {
    std::vector<testing_support::RecordedRequest> posts;
    for (auto& request : server_->requests()) {
      if (request.path == "/a") posts.push_back(std::move(request));
    }
    return posts;
  }

  // The bundles of the n-th upload, read on the server side.
  std::vector<ProtoMessage> uploadedBundles(size_t n) {
    auto requests = uploads();
    EXPECT_LT(n, requests.size());
    if (n >= requests.size()) return {};
    EXPECT_EQ(requests[n].method, "POST");
    EXPECT_EQ(requests[n].path, "/a");
    auto batch = ProtoMessage::Parse(requests[n].body);
    EXPECT_TRUE(batch.ok()) << batch.status();
    if (!batch.ok()) return {};
    auto bundles = batch->messages(kBatchBundlesTag);
    EXPECT_TRUE(bundles.ok()) << bundles.status();
    return bundles.ok() ? *bundles : std::vector<ProtoMessage>{};
  }
  static std::vector<std::string> eventNames(const std::vector<ProtoMessage>& bundles) {
    std::vector<std::string> names;
    for (const auto& b : bundles) {
      auto events = b.messages(kBundleEventsTag);
      EXPECT_TRUE(events.ok()) << events.status();
      if (!events.ok()) continue;
      for (const auto& event : *events) {
        names.push_back(event.string(kEventNameTag).value_or("?"));
      }
    }
    return names;
  }
  void setSettings(const std::vector<std::pair<std::string, std::string>>& settings,
                   const std::function<void(APMPBMeasurementConfig&)>& more = {}) {
    APMPBMeasurementConfig config;
    APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, kUploadAppID);
    std::vector<APMPBSetting> list;
    for (const auto& [name, value] : settings) {
      APMPBSetting setting;
      APMPBMessageSetString(setting, APMPBSetting::kName, name);
      APMPBMessageSetString(setting, APMPBSetting::kValue, value);
      list.push_back(setting);
    }
    APMPBMessageSetArray(config, APMPBMeasurementConfig::kSettings, list);
    if (more) more(config);
    ASSERT_TRUE(controller_->remoteConfigInstance()->updateMeasurementConfig(config));
  }

  // The configuration counts as fetched `age` seconds ago (the cache time is an hour).
  void configurationFetched(double age) {
    platform::Error error;
    ASSERT_TRUE(controller_->database()->updateRemoteConfigSuccessfulTimestamp(now() - age, &error))
        << error.description();
  }
  // The configuration fetches the server received.
  std::vector<testing_support::RecordedRequest> configurationFetches() const {
    std::vector<testing_support::RecordedRequest> fetches;
    for (auto& request : server_->requests()) {
      if (request.path.rfind("/config/app/", 0) == 0) fetches.push_back(std::move(request));
    }
    return fetches;
  }

  std::shared_ptr<ScriptedIdentitySupport> identitySupport_ =
      std::make_shared<ScriptedIdentitySupport>();
  std::unique_ptr<LoopbackServer> server_;
  std::shared_ptr<APMMeasurement> controller_;
};

TEST_F(UploadTest, ASuccessSendsTheQueueInOrderStampedAndEmptiesIt) {
  start();
  server_->setReply("/a", Reply(204));
  for (const char* name : {"one", "two", "three"}) enqueue(bundle(name));
  const double sentAt = now();
  upload();

  auto bundles = uploadedBundles(0);
  ASSERT_EQ(bundles.size(), 3u);
  EXPECT_EQ(eventNames(bundles), (std::vector<std::string>{"one", "two", "three"}));
  for (const auto& b : bundles) {
    EXPECT_EQ(b.int64(kBundleUploadTimeTag).value(), static_cast<int64_t>(sentAt * 1000));
    EXPECT_EQ(b.int64(kBundleUploadLibraryVersionTag).value(), APMRudAvidereruziLibraryVersion());
    EXPECT_EQ(b.string(kBundleAppIDTag).value(), kUploadAppID);
    EXPECT_FALSE(b.has(kBundleChecksumTag));
  }
  EXPECT_TRUE(queuedIDs().empty());
  auto config = APMPersistedConfig::sharedInstance();
  EXPECT_EQ(config->lastSuccessfulUploadTimestamp(), sentAt);
  EXPECT_EQ(config->lastFailedUploadTimestamp(), 0);
  EXPECT_EQ(config->lastUploadedEventTimestampMillis(), static_cast<int64_t>(sentAt * 1000));
  EXPECT_TRUE(monitor_.logged(23044));
}

// An upload pass whose bundles are cut where the turn's processor time is spent bundles one
// group over several bundles and turns, and the server reads every event once: the same events,
// with the same bytes and in the same order, and the same audience results, as when one bundle
// takes the whole group.
TEST_F(UploadTest, AGroupBundledInPiecesOverTurnsReachesTheServerOnceEachEvent) {
  using namespace std::chrono_literals;
  start();
  server_->setReply("/a", Reply(204));
  setSettings({{"measurement.upload.max_bundles", "2"}});
  struct Sent {
    size_t bundles = 0;
    std::vector<std::string> events;
    std::map<int64_t, std::pair<bool, std::string>> results;
    std::vector<std::string> stored;
  };
  std::vector<Sent> runs;
  uint64_t base = 0;
  for (platform::Duration perRead : {platform::Duration::zero(), platform::Duration(500us)}) {
    SCOPED_TRACE(perRead.count());
    const size_t postsBefore = uploads().size();
    platform::Error error;
    ASSERT_TRUE(
        controller_->database()->store()->deleteAllRecordsFromTableWithName("events", &error));
    base += 10;
    std::vector<APMPBAudience> audiences = audience_test::purchaseFilters(5, 3, 3);
    for (APMPBAudience& audience : audiences) {
      APMPBMessageSetInt32(
          audience, APMPBAudience::kAudienceId,
          static_cast<int32_t>(base) + APMPBMessageGetInt32(audience, APMPBAudience::kAudienceId));
    }
    ASSERT_TRUE(controller_->audience()->updateAudiences(audiences));
    const std::optional<int64_t> stored = storedMetadataFingerprint();
    ASSERT_TRUE(stored.has_value());
    const int64_t fingerprint = *stored;
    const double hour = std::floor(now() / 3600) * 3600;
    for (int i = 0; i < 40; ++i) {
      APMParameters parameters = audience_test::purchaseParameters();
      parameters.insert_or_assign("n", APMValue(int64_t{i}));
      auto event = APMEvent::initWithOrigin("app", false, "purchase", hour + i, 0, parameters);
      ASSERT_NE(event, nullptr);
      ASSERT_TRUE(controller_->database()->insertRawEvent(*event, fingerprint, false, &error));
    }
    runtime_->manualClock()->setThreadCpuPerRead(perRead);
    controller_->uploadData();
    const bool done = runtime_->runUntil(
        [&] {
          return rawCount() == 0 && queuedIDs().empty() && !controller_->isNetworkRequestPending();
        },
        std::chrono::hours(1));
    runtime_->manualClock()->setThreadCpuPerRead(platform::Duration::zero());
    ASSERT_TRUE(done);
    Sent sent;
    const size_t posts = uploads().size();
    for (size_t n = postsBefore; n < posts; ++n) {
      for (const ProtoMessage& bundle : uploadedBundles(n)) {
        ++sent.bundles;
        for (const testing_support::ProtoField* field : bundle.all(kBundleEventsTag)) {
          sent.events.push_back(field->bytes);
        }
        // Each run's audiences have IDs of their own: the IDs are read as offsets. An audience
        // is new in the bundle that first tells of it; its data is the last bundle's.
        const std::vector<ProtoMessage> leaves = bundle.messages(kBundleAudienceResultsTag).value();
        for (const ProtoMessage& leaf : leaves) {
          const int64_t id = leaf.int32(1).value_or(-1);
          if (id < static_cast<int64_t>(base)) continue;  // an earlier run's
          auto [it, first] = sent.results.try_emplace(id - static_cast<int64_t>(base));
          if (first) it->second.first = leaf.boolean(4).value_or(false);
          const std::vector<const testing_support::ProtoField*> data = leaf.all(2);
          it->second.second = data.empty() ? "" : absl::BytesToHexString(data.back()->bytes);
        }
      }
    }
    sent.stored = testing_support::RawDatabase(controller_->database()->databasePath())
                      .blobs(absl::StrCat("SELECT (audience_id - ", base,
                                          ") || ':' || hex(current_results) FROM "
                                          "audience_filter_values WHERE audience_id >= ",
                                          base, " ORDER BY audience_id"));
    runs.push_back(std::move(sent));
  }
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].bundles, 1u);
  EXPECT_GT(runs[1].bundles, 2u) << "more than a batch holds";
  ASSERT_EQ(runs[0].events.size(), 40u);
  EXPECT_EQ(runs[1].events, runs[0].events);
  EXPECT_EQ(runs[0].results.size(), 5u);
  EXPECT_EQ(runs[1].results, runs[0].results);
  EXPECT_EQ(runs[0].stored.size(), 5u);
  EXPECT_EQ(runs[1].stored, runs[0].stored);
}

// An upload turn's budget counts the whole turn, from its start: work that ran in it before the
// pass, reading and compiling the filters the first bundle's events meet, the bundles and the
// batch. What would take the turn past it goes in a later turn of the pass's own, no other
// request starting meanwhile, and the server still reads every event once. The thread's clock
// moves by each reading, so the turn's work is counted in readings.
TEST_F(UploadTest, AnUploadTurnsBudgetCountsTheWholeTurn) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    platform::Duration spentBefore;  // by the turn before the pass began
    platform::Duration perRead;      // what each reading of the thread's clock adds
    int audiences;                   // of 10 event filters of 10 parameter filters each
    bool bundledInTheTurn;           // a bundle made in the turn that began the pass
    bool postedInTheTurn;            // its batch set up there too
    int bundlesAPass = 100;          // the bundles one pass makes at most
  };
  const Case cases[] = {
      {"a fresh turn bundles and posts", 0ms, 0ms, 0, true, true},
      {"a turn already spent leaves the pass to later turns", 25ms, 0ms, 0, false, false},
      {"bundles that spend the turn leave the batch to a later one", 0ms, 1ms, 0, true, false},
      {"filters read and compiled in turns ahead of the bundle", 0ms, 200us, 20, false, false},
      {"filters made ready leave the first evaluations to the next turn", 0ms, 0ms, 2, false,
       false},
      // The pass's last bundle, cut where the turn's budget ran out, ends its bundling: the
      // batch is still left to a turn of its own.
      {"the pass's last bundle spends the turn and leaves the batch to a later one", 0ms, 1ms, 0,
       true, false, 1},
  };
  start();
  server_->setReply("/a", Reply(204));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A configuration in force: the pass bundles. (The count is sent as an interval is, in
    // thousandths.)
    setSettings({{"measurement.upload.max_bundles_created_per_iteration",
                  std::to_string(c.bundlesAPass * 1000)}});
    platform::Error error;
    ASSERT_TRUE(controller_->audience()->updateAudiences(
        c.audiences == 0 ? std::vector<APMPBAudience>()
                         : audience_test::purchaseFilters(c.audiences, 10, 10)));
    const std::optional<int64_t> stored = storedMetadataFingerprint();
    ASSERT_TRUE(stored.has_value());
    const int64_t fingerprint = *stored;
    for (int i = 0; i < 30; ++i) {
      APMParameters parameters = audience_test::purchaseParameters();
      parameters.insert_or_assign("n", APMValue(int64_t{i}));
      auto event = APMEvent::initWithOrigin("app", false, "purchase", now() + i, 0, parameters);
      ASSERT_NE(event, nullptr);
      ASSERT_TRUE(controller_->database()->insertRawEvent(*event, fingerprint, false, &error));
    }
    const size_t postsBefore = uploads().size();
    monitor_.clear();
    const std::shared_ptr<platform::ManualClock>& clock = runtime_->manualClock();
    clock->setThreadCpuPerRead(c.perRead);
    // The turn that begins the pass, here on the test's thread.
    controller_->uploadData(clock->threadCpuTime() - c.spentBefore);
    clock->setThreadCpuPerRead(platform::Duration::zero());
    EXPECT_EQ(rawCount() < 30, c.bundledInTheTurn);
    EXPECT_EQ(monitor_.logged(23039), c.postedInTheTurn);
    // No evaluation paid for reading or compiling the filters: none was cut short.
    EXPECT_FALSE(monitor_.logged(9011));
    EXPECT_TRUE(controller_->isNetworkRequestPending());
    const bool done = runtime_->runUntil(
        [&] {
          return rawCount() == 0 && queuedIDs().empty() && !controller_->isNetworkRequestPending();
        },
        std::chrono::hours(1));
    ASSERT_TRUE(done);
    std::vector<std::string> names;
    for (size_t n = postsBefore; n < uploads().size(); ++n) {
      for (const std::string& name : eventNames(uploadedBundles(n))) names.push_back(name);
    }
    EXPECT_EQ(names, std::vector<std::string>(30, "purchase"));
  }
}

// The filters the next group's events meet are prepared ahead of the bundle from the group's
// event names, a walk over its rows, and each event is evaluated against its name's filters (read
// once for each name the configuration's version has not met): both are done only while an event
// filter is stored, as the stored tables stand at the pass (another connection's change
// included), and every event still reaches the server once either way.
TEST_F(UploadTest, EventNamesAndTheirFiltersAreReadOnlyWhileAnEventFilterIsStored) {
  using audience_test::audience;
  using audience_test::eventFilter;
  using audience_test::filterOf;
  using audience_test::propertyFilter;
  using audience_test::stringFilter;
  const APMPBAudience events = audience(1, {eventFilter(1, "purchase")});
  const APMPBAudience properties =
      audience(2, {}, {propertyFilter(1, "plan", filterOf(stringFilter(1, "gold")))});
  struct Case {
    const char* name;
    std::vector<APMPBAudience> audiences;
    // SQL run on another connection after the library stored `audiences`, before the pass.
    const char* elsewhere;
    bool eventFilterStored;
  };
  const Case cases[] = {
      {"no audience", {}, nullptr, false},
      {"an event filter", {events}, nullptr, true},
      {"the event filters gone again", {}, nullptr, false},
      {"property filters alone", {properties}, nullptr, false},
      {"an event filter stored by another connection",
       {},
       "INSERT INTO event_filters SELECT * FROM temp.kept",
       true},
  };
  start();
  server_->setReply("/a", Reply(204));
  testing_support::RawDatabase raw(controller_->database()->databasePath(),
                                   testing_support::RawDatabase::Access::kReadWrite);
  // The rows of an event filter as the library stores them, for the other connection to put back.
  ASSERT_TRUE(controller_->audience()->updateAudiences({events}));
  ASSERT_EQ(raw.exec("CREATE TEMP TABLE kept AS SELECT * FROM event_filters"), SQLITE_OK);
  ASSERT_EQ(raw.scalar("SELECT COUNT(*) FROM temp.kept"), "1");
  StatementTrace trace(controller_->database()->store()->sqliteHandle());
  int base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(controller_->audience()->updateAudiences(c.audiences));
    if (c.elsewhere != nullptr) {
      ASSERT_EQ(raw.exec(c.elsewhere), SQLITE_OK);
    }
    platform::Error error;
    const std::optional<int64_t> stored = storedMetadataFingerprint();
    ASSERT_TRUE(stored.has_value());
    const int64_t fingerprint = *stored;
    for (int i = 0; i < 3; ++i) {
      APMParameters parameters = audience_test::purchaseParameters();
      parameters.insert_or_assign("n", APMValue(int64_t{base + i}));
      auto event = APMEvent::initWithOrigin("app", false, "purchase", now() + i, 0, parameters);
      ASSERT_NE(event, nullptr);
      ASSERT_TRUE(controller_->database()->insertRawEvent(*event, fingerprint, false, &error));
    }
    base += 3;
    trace.clear();
    const size_t postsBefore = uploads().size();
    upload();
    bool namesLookedFor = false;
    bool filtersRead = false;
    const std::vector<std::string> texts = trace.texts();
    for (const std::string& text : texts) {
      namesLookedFor =
          namesLookedFor || text.find("SELECT DISTINCT name FROM") != std::string::npos;
      filtersRead =
          filtersRead || text.find("FROM event_filters WHERE event_name = ?") != std::string::npos;
    }
    // The trace saw the pass: its bundle's rows were read.
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
      return t.find("FROM raw_events WHERE metadata_fingerprint = ?") != std::string::npos;
    }));
    EXPECT_EQ(namesLookedFor, c.eventFilterStored);
    EXPECT_EQ(filtersRead, c.eventFilterStored);
    EXPECT_EQ(rawCount(), 0);
    std::vector<std::string> names;
    for (size_t n = postsBefore; n < uploads().size(); ++n) {
      for (const std::string& name : eventNames(uploadedBundles(n))) names.push_back(name);
    }
    EXPECT_EQ(names, std::vector<std::string>(3, "purchase"));
  }
}

// The questions an upload asks the database outside its bundle's transaction come in pairs asked
// together, in one read transaction (one lock of the file) each: the configuration's age with
// the filter tables' stamp before bundling, and whether a bundle or a raw event is left (the
// tables' stamps and what they no longer vouch for) once the reply's success deleted the sent
// bundles.
TEST_F(UploadTest, TheQuestionsBeforeBundlingAndAfterTheDeleteAreAskedTogether) {
  start();
  server_->setReply("/a", Reply(204));
  StatementTrace trace(controller_->database()->store()->sqliteHandle());
  const std::optional<int64_t> stored = storedMetadataFingerprint();
  ASSERT_TRUE(stored.has_value());
  platform::Error error;
  for (int i = 0; i < 3; ++i) {
    auto event = APMEvent::initWithOrigin("app", false, "e", now() + i * 0.001, 0, APMParameters{});
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(controller_->database()->insertRawEvent(*event, *stored, false, &error));
  }
  trace.clear();
  upload();
  EXPECT_EQ(rawCount(), 0);
  const std::vector<std::string> texts = trace.texts();
  auto starts = [](const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
  };
  auto first = [&](std::string_view prefix, size_t from) {
    for (size_t i = from; i < texts.size(); ++i) {
      if (starts(texts[i], prefix)) return i;
    }
    return texts.size();
  };
  // Whether the statement at `at` runs in a read transaction of the library's own: the last
  // statement before it that begins or ends a transaction begins a deferred one.
  auto inReads = [&](size_t at) {
    for (size_t i = at; i-- > 0;) {
      if (texts[i] == "BEGIN DEFERRED TRANSACTION") return true;
      if (starts(texts[i], "BEGIN") || starts(texts[i], "END") || starts(texts[i], "COMMIT")) {
        return false;
      }
    }
    return false;
  };
  const size_t age = first("SELECT remote_config_timestamp FROM app_metadata", 0);
  ASSERT_LT(age, texts.size());
  EXPECT_TRUE(inReads(age));
  const size_t deleted = first("DELETE FROM queue", age);
  ASSERT_LT(deleted, texts.size());
  // The raw events' answer may be the one kept from before (the table's stamp unchanged): the
  // queue's is asked again, inside the read transaction that stamps both.
  const size_t bundlesLeft = first("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", deleted);
  ASSERT_LT(bundlesLeft, texts.size());
  EXPECT_TRUE(inReads(bundlesLeft));
}

// A pass's bundling ends with the bundle whose transaction took the last raw event: no
// transaction is begun after it only to find the table empty. Every group is still bundled and
// carried by the one batch: one group, two groups of two metadata, and two groups where the first
// holds more rows than a bundle takes.
TEST_F(UploadTest, BundlingEndsWithTheTransactionThatTookTheLastRawEvent) {
  struct Case {
    const char* name;
    std::vector<const char*> platforms;  // one group each
    int eventsEach;
    int64_t maxEventsPerBundle;  // 0: the default
    int expectedGroupLookups;    // the next group looked for once a bundle
  };
  const Case cases[] = {
      {"one group", {"ios"}, 3, 0, 1},
      {"two groups", {"ios", "ipados"}, 3, 0, 2},
      {"one group in two bundles", {"ios"}, 4, 2, 2},
  };
  start();
  server_->setReply("/a", Reply(204));
  StatementTrace trace(controller_->database()->store()->sqliteHandle());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setSettings({{"measurement.upload.max_events_per_bundle",
                  std::to_string(c.maxEventsPerBundle > 0 ? c.maxEventsPerBundle : 1000)}});
    std::vector<std::string> logged;
    platform::Error error;
    for (const char* platform : c.platforms) {
      const std::optional<int64_t> stored = storedMetadataFingerprint(platform);
      ASSERT_TRUE(stored.has_value());
      for (int i = 0; i < c.eventsEach; ++i, ++n) {
        const std::string name = absl::StrCat("e", n);
        auto event =
            APMEvent::initWithOrigin("app", false, name, now() + i * 0.001, 0, APMParameters{});
        ASSERT_NE(event, nullptr);
        ASSERT_TRUE(controller_->database()->insertRawEvent(*event, *stored, false, &error));
        logged.push_back(name);
      }
    }
    trace.clear();
    const size_t postsBefore = uploads().size();
    upload();
    int lookups = 0;
    for (const std::string& text : trace.texts()) {
      if (text.find("SELECT metadata_fingerprint, MIN(rowid) FROM raw_events") !=
          std::string::npos) {
        ++lookups;
      }
    }
    EXPECT_EQ(lookups, c.expectedGroupLookups);
    EXPECT_EQ(rawCount(), 0);
    ASSERT_EQ(uploads().size(), postsBefore + 1);
    std::vector<std::string> names = eventNames(uploadedBundles(postsBefore));
    std::sort(names.begin(), names.end());
    std::sort(logged.begin(), logged.end());
    EXPECT_EQ(names, logged);
  }
}

// The pass an upload's success starts counts its turn from the completion's start: what the
// completion spent before it (here 25 ms, past the budget, spent as it logs the success) leaves
// the pass to later turns of its own, and the server still reads every event once.
TEST_F(UploadTest, ThePassASuccessStartsCountsItsTurnFromTheCompletionsStart) {
  using namespace std::chrono_literals;
  start();
  server_->setReply("/a", Reply(204));
  // One bundle a pass: the second group waits for the pass the first batch's success starts.
  setSettings({{"measurement.upload.max_bundles_created_per_iteration", "1000"}});
  platform::Error error;
  for (const char* platform : {"ios", "ipados"}) {
    const std::optional<int64_t> stored = storedMetadataFingerprint(platform);
    ASSERT_TRUE(stored.has_value());
    const int64_t fingerprint = *stored;
    for (int i = 0; i < 3; ++i) {
      auto event = APMEvent::initWithOrigin("app", false, platform, now() + i, 0, APMParameters{});
      ASSERT_NE(event, nullptr);
      ASSERT_TRUE(controller_->database()->insertRawEvent(*event, fingerprint, false, &error));
    }
  }
  const std::shared_ptr<platform::ManualClock>& clock = runtime_->manualClock();
  int successes = 0;
  std::vector<int64_t> rawAfterSuccess;  // at the end of each item that logged a success
  APMMonitor::Listener recorder = monitor_.monitor().setListener(nullptr);
  monitor_.monitor().setListener([&](int64_t level, int64_t code, std::string_view message,
                                     const std::vector<APMLogContext>& contexts) {
    if (recorder) recorder(level, code, message, contexts);
    if (code != 23044) return;
    clock->advanceThreadCpu(25ms);
    ++successes;
  });
  int seen = 0;
  // The worker's items only: the completion's syncs onto other queues end before it does.
  platform::dispatch::setItemObserverForTesting(
      [&](const platform::dispatch::ItemRun&) {
        if (successes == seen) return;
        seen = successes;
        rawAfterSuccess.push_back(rawCount());
      },
      std::string(APMMeasurement::kWorkerQueueLabel));
  controller_->uploadData();
  const bool done = runtime_->runUntil(
      [&] {
        return rawCount() == 0 && queuedIDs().empty() && !controller_->isNetworkRequestPending();
      },
      std::chrono::hours(1));
  platform::dispatch::setItemObserverForTesting(nullptr);
  monitor_.monitor().setListener(recorder);
  ASSERT_TRUE(done);
  ASSERT_GE(rawAfterSuccess.size(), 1u);
  EXPECT_EQ(rawAfterSuccess.front(), 3) << "the second group was bundled in the completion's turn";
  std::vector<std::string> names;
  for (size_t n = 0; n < uploads().size(); ++n) {
    for (const std::string& name : eventNames(uploadedBundles(n))) names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ios", "ios", "ios", "ipados", "ipados", "ipados"}));
}

// An upload pass between its turns holds the network as a request on the wire does: a request
// asked for meanwhile (another upload pass, the configuration fetch and the conversion-value fetch
// of an app becoming active) is put off with its line and starts nothing, and the pass ends as it
// would alone. The pass begins in a turn already spent, after the request was queued, so every
// turn of the request runs before the pass's next.
TEST_F(UploadTest, AnUploadPassBetweenItsTurnsPutsOffEveryOtherRequest) {
  using namespace std::chrono_literals;
  platform::storekit::ScriptedAdNetwork adNetwork;
  struct Case {
    const char* name;
    bool weekOld;  // the configuration was stored a week ago (and so has expired for the pass)
    std::function<void()> ask;
    std::vector<std::string> askedTurns;  // the worker turns of the request
    std::vector<int64_t> putOff;          // the lines that put it off
    int64_t started;                      // the line of a request it would have started, or 0
  };
  auto becomeActive = [] {
    platform::NotificationCenter::defaultCenter()->postNotificationName(
        platform::uikit::UIApplicationDidBecomeActiveNotification);
  };
  const Case cases[] = {
      // The pass's success with an expired configuration fetches it (after the batch).
      {"the app becoming active: a week-old configuration's fetch",
       true,
       becomeActive,
       {"APMMeasurement:4069", "APMMeasurement:4076"},
       {23143, 23240},
       23126},
      {"another upload pass",
       false,
       [&] {
         controller_->scheduler().scheduleOnWorkerQueueBlockID("APMMeasurement:test",
                                                               [&] { controller_->uploadData(); });
       },
       {"APMMeasurement:test"},
       {23034},
       23039},
      // A fresh configuration is not fetched: the conversion value alone.
      {"the app becoming active: a conversion-value fetch",
       false,
       becomeActive,
       {"APMMeasurement:4069", "APMMeasurement:4076"},
       {23240},
       0},
  };
  start();
  server_->setReply("/a", Reply(204));
  // The configuration fetch of becoming active needs the internal blocklist; the conversion-value
  // fetch needs its setting and a first open within the postback windows.
  setSettings({{"measurement.upload.blacklist_internal", "1"},
               {"measurement.skan.update_conversion_value_enabled", "1"}});
  APMPersistedConfig::sharedInstance()->setFirstOpenTimestampMilliseconds(nowMillis() - 3'600'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the case before left queued runs first (the upload a fetch's end sets off).
    runtime_->runUntilIdle();
    configurationFetched(c.weekOld ? 8 * 86400 : 10);
    if (c.weekOld) {
      // An expired configuration bundles nothing: the pass sends what is queued.
      enqueue(bundle("queued"));
    } else {
      platform::Error error;
      const std::optional<int64_t> stored = storedMetadataFingerprint();
      ASSERT_TRUE(stored.has_value());
      const int64_t fingerprint = *stored;
      for (int i = 0; i < 3; ++i) {
        auto event = APMEvent::initWithOrigin("app", false, "raw", now() + i, 0, APMParameters{});
        ASSERT_NE(event, nullptr);
        ASSERT_TRUE(controller_->database()->insertRawEvent(*event, fingerprint, false, &error));
      }
    }
    const size_t postsBefore = uploads().size();
    const size_t fetchesBefore = configurationFetches().size();
    monitor_.clear();
    // What the request did, read at the end of its last turn.
    struct AtTheRequest {
      bool ended = false;
      bool passTurnBefore = false;  // a turn of the pass ran before it
      bool held = false;
      std::vector<bool> putOff;
      bool started = false;
      bool conversionValueFetched = false;
    } seen;
    size_t askedEnded = 0;
    APMScheduler::setTurnObserverForTesting([&](std::string_view id, platform::Duration) {
      if (seen.ended) return;
      if (id.starts_with("APMMeasurement:upload")) seen.passTurnBefore = true;
      if (std::find(c.askedTurns.begin(), c.askedTurns.end(), id) == c.askedTurns.end()) return;
      if (++askedEnded < c.askedTurns.size()) return;
      seen.ended = true;
      seen.held = controller_->isNetworkRequestPending();
      for (int64_t code : c.putOff) seen.putOff.push_back(monitor_.logged(code));
      seen.started = c.started != 0 && monitor_.logged(c.started);
      seen.conversionValueFetched = controller_->isSKANRequestInProgress();
    });
    c.ask();
    // The turn that begins the pass, on the test's thread, after the request's turns were queued:
    // the turn is spent, and the pass goes on in a turn of its own.
    const std::shared_ptr<platform::ManualClock>& clock = runtime_->manualClock();
    controller_->uploadData(clock->threadCpuTime() - 25ms);
    ASSERT_FALSE(monitor_.logged(23039)) << "the pass posted in its first turn";
    ASSERT_TRUE(controller_->isNetworkRequestPending()) << "the pass ended in its first turn";
    const bool done = runtime_->runUntil(
        [&] {
          // Whatever a request started is over too, so that it holds nothing in the next case.
          return seen.ended && uploads().size() > postsBefore &&
                 !controller_->isNetworkRequestPending() &&
                 !controller_->network()->hasUploadInProgress() &&
                 !controller_->isSKANRequestInProgress();
        },
        std::chrono::hours(1));
    APMScheduler::setTurnObserverForTesting(nullptr);
    ASSERT_TRUE(done);
    EXPECT_FALSE(seen.passTurnBefore);
    EXPECT_TRUE(seen.held) << "the pass let go of the network before its end";
    EXPECT_EQ(seen.putOff, std::vector<bool>(c.putOff.size(), true));
    EXPECT_FALSE(seen.started) << "a request started while the pass was between its turns";
    EXPECT_FALSE(seen.conversionValueFetched);
    // One batch, with what the pass had to send.
    EXPECT_EQ(uploads().size(), postsBefore + 1);
    EXPECT_EQ(eventNames(uploadedBundles(postsBefore)),
              (c.weekOld ? std::vector<std::string>{"queued"}
                         : std::vector<std::string>{"raw", "raw", "raw"}));
    EXPECT_FALSE(monitor_.logged(23047));
    // The fetch the expired configuration calls for comes after the batch's success.
    if (c.weekOld) {
      ASSERT_TRUE(runtime_->runUntil(
          [&] {
            return configurationFetches().size() > fetchesBefore &&
                   !controller_->isNetworkRequestPending();
          },
          std::chrono::hours(1)));
      EXPECT_EQ(configurationFetches().size(), fetchesBefore + 1);
    }
  }
}

// The status decides: a success whose body is over the network's cap, a gzip bomb or cut off
// still empties the queue, so nothing the server accepted is sent again.
TEST_F(UploadTest, ASuccessWithAHugeBodyIsASuccess) {
  start();
  const std::string bomb = doz_dataByGzippingData(std::string(64 << 20, '\0')).value();
  const std::vector<Reply> replies = {
      Reply(200, std::string(VUZAvavodu::kMaxResponseBytes + 1, 'x')),
      Reply(200, bomb).header("Content-Encoding", "gzip"),
      Reply::cutOff(200, std::string(4096, 'x'), 100)};
  size_t request = 0;
  for (const Reply& reply : replies) {
    enqueue(bundle("accepted"));
    server_->enqueueReply("/a", reply);
    upload();
    EXPECT_EQ(uploadedBundles(request++).size(), 1u);
    EXPECT_TRUE(queuedIDs().empty());
    EXPECT_EQ(APMPersistedConfig::sharedInstance()->lastFailedUploadTimestamp(), 0);
  }
}

TEST_F(UploadTest, AFailedReplyKeepsTheBundlesAndCountsTheRetry) {
  struct Case {
    const char* name;
    Reply reply;
    bool backoff;
  };
  const std::vector<Case> cases = {
      {"server error", Reply(500), false},
      {"unavailable", Reply(503), true},
      {"too many requests", Reply(429), true},
      {"dropped connection", Reply::dropConnection(), false},
      {"not found", Reply(404), false},
  };
  start();
  size_t request = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearQueue();
    auto config = APMPersistedConfig::sharedInstance();
    config->setLastFailedUploadTimestamp(0);
    config->setLastBackoffTimestamp(0);
    enqueue(bundle("kept"));
    const auto ids = queuedIDs();

    server_->enqueueReply("/a", c.reply);
    upload();
    EXPECT_EQ(queuedIDs(), ids);
    EXPECT_EQ(config->lastFailedUploadTimestamp(), now());
    EXPECT_EQ(config->lastBackoffTimestamp(), c.backoff ? now() : 0);
    EXPECT_FALSE(uploadedBundles(request++)[0].has(kBundleRetryCountTag));

    // The resend carries the count, and a success then clears the queue and the failure.
    server_->enqueueReply("/a", Reply(200));
    upload();
    auto resent = uploadedBundles(request++);
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_EQ(resent[0].int32(kBundleRetryCountTag).value(), 1);
    EXPECT_EQ(eventNames(resent), std::vector<std::string>{"kept"});
    EXPECT_TRUE(queuedIDs().empty());
    EXPECT_EQ(config->lastFailedUploadTimestamp(), 0);
    EXPECT_EQ(config->lastBackoffTimestamp(), 0);
  }
}

// The network object refuses a URL it will not send to (plain HTTP off the loopback) with an
// empty request ID, and still runs the completion with the refusal. The pass ended when the ID
// came back empty: that completion counts no retry and logs no failed upload.
TEST_F(UploadTest, ARequestRefusedAtOnceEndsThePassWithoutAFailedReply) {
  start();
  enqueue(bundle("kept"));
  const auto ids = queuedIDs();
  APMServiceEndpoints::setCurrent(APMServiceEndpoints::allAt("http://198.51.100.7"));
  controller_->uploadData();
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(23040));
  EXPECT_FALSE(monitor_.logged(23166));
  EXPECT_FALSE(monitor_.logged(23043));
  EXPECT_FALSE(controller_->isNetworkRequestPending());
  EXPECT_TRUE(controller_->uploadingBundleIDs().empty());
  EXPECT_EQ(queuedIDs(), ids);

  APMServiceEndpoints::setCurrent(APMServiceEndpoints::allAt(server_->baseUrl()));
  server_->enqueueReply("/a", Reply(200));
  upload();
  auto sent = uploadedBundles(0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].has(kBundleRetryCountTag));
  EXPECT_TRUE(queuedIDs().empty());
}

TEST_F(UploadTest, ABatchEndsWhereBundlesStopBelongingTogether) {
  auto withResettableID = [](APMPBMeasurementBundle b, const std::string& id) {
    APMPBMessageSetString(b, APMPBMeasurementBundle::kResettableDeviceId, id);
    return b;
  };
  auto withDiagnostics = [](APMPBMeasurementBundle b, const std::string& diagnostics) {
    APMPBMessageSetString(b, APMPBMeasurementBundle::kConsentDiagnostics, diagnostics);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<APMPBMeasurementBundle> queue;
    std::vector<std::vector<std::string>> batches;  // event names per upload
  };
  const std::vector<Case> cases = {
      {"another app ID",
       {bundle("a1"), bundle("a2"), bundle("b1", "1:2048:ios:beef"), bundle("a3")},
       {{"a1", "a2"}, {"b1"}, {"a3"}}},
      // A stored advertising ID stays; a bundle without one takes the current one.
      {"another advertising ID",
       {withResettableID(bundle("x1"), "AAAA"), bundle("none"),
        withResettableID(bundle("y1"), "BBBB"), withResettableID(bundle("x2"), "AAAA")},
       {{"x1", "none"}, {"y1"}, {"x2"}}},
      {"another consent state",
       {withDiagnostics(bundle("c1"), "G1"), withDiagnostics(bundle("c2"), "G1"),
        withDiagnostics(bundle("d1"), "D9")},
       {{"c1", "c2"}, {"d1"}}},
  };
  start();
  server_->setReply("/a", Reply(204));
  size_t request = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& b : c.queue) enqueue(b);
    upload(request + c.batches.size());
    for (const auto& expected : c.batches) {
      auto bundles = uploadedBundles(request++);
      EXPECT_EQ(eventNames(bundles), expected);
      for (const auto& b : bundles) {
        EXPECT_TRUE(b.has(kBundleResettableIDTag));
        EXPECT_TRUE(b.has(kBundleConsentDiagnosticsTag));
      }
    }
    EXPECT_TRUE(queuedIDs().empty());
  }
}

// The latest end time an upload saw counts the bundle where the batch stopped, though that bundle
// waits for the next batch; a success records it as the last uploaded event time.
TEST_F(UploadTest, TheBundleThatEndsABatchStillCountsItsEndTime) {
  start();
  APMPBMeasurementBundle first = bundle("c1");
  APMPBMessageSetString(first, APMPBMeasurementBundle::kConsentDiagnostics, "G1");
  APMPBMeasurementBundle later = bundle("d1");
  APMPBMessageSetString(later, APMPBMeasurementBundle::kConsentDiagnostics, "D9");
  const int64_t laterEnd = nowMillis() + 5000;
  APMPBMessageSetInt64(later, APMPBMeasurementBundle::kEndTimestampMillis, laterEnd);
  enqueue(first);
  enqueue(later);
  server_->enqueueReply("/a", Reply(204));
  server_->enqueueReply("/a", Reply(500));
  upload(2);
  const auto sent = uploadedBundles(0);
  EXPECT_EQ(eventNames(sent), std::vector<std::string>{"c1"});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].int64(kBundleEndTimeTag).value(), nowMillis());
  EXPECT_EQ(eventNames(uploadedBundles(1)), std::vector<std::string>{"d1"});
  EXPECT_EQ(controller_->lastEventEndTimestampMsec(), laterEnd);
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->lastUploadedEventTimestampMillis(), laterEnd);
}

TEST_F(UploadTest, TheFilterKeepsTheLeadingBundlesOfOneAppAndOneDevice) {
  auto make = [](const std::string& appID, const std::string& resettable,
                 const std::string& vendor) {
    APMPBMeasurementBundle b;
    if (!appID.empty()) APMPBMessageSetString(b, APMPBMeasurementBundle::kAppId, appID);
    if (!resettable.empty()) {
      APMPBMessageSetString(b, APMPBMeasurementBundle::kResettableDeviceId, resettable);
    }
    if (!vendor.empty()) APMPBMessageSetString(b, APMPBMeasurementBundle::kVendorDeviceId, vendor);
    return b;
  };
  struct Case {
    const char* name;
    std::optional<std::string> appID;
    std::string resettable, vendor;
    std::vector<APMPBMeasurementBundle> bundles;
    size_t kept;
  };
  const std::vector<Case> cases = {
      {"all alike", "A", "R", "", {make("A", "R", ""), make("A", "", ""), make("A", "R", "")}, 3},
      {"another app", "A", "", "", {make("A", "", ""), make("B", "", ""), make("A", "", "")}, 1},
      {"no app ID at the head", std::nullopt, "", "", {make("", "", ""), make("A", "", "")}, 0},
      {"another advertising ID", "A", "R", "", {make("A", "R", ""), make("A", "S", "")}, 1},
      {"another vendor ID", "A", "", "V", {make("A", "", "V"), make("A", "", "W")}, 1},
      {"a vendor ID under an advertising-ID filter",
       "A",
       "R",
       "",
       {make("A", "R", ""), make("A", "", "W")},
       2},
      {"both identifiers given", "A", "R", "V", {make("A", "R", "")}, 0},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    APMMeasurement::QueuedBundles queued;
    int64_t row = 1;
    for (const auto& b : c.bundles) queued.emplace_back(b, row++);
    auto kept =
        controller_->filteredBundlesWithCompatibleAppID(c.appID, c.resettable, c.vendor, queued);
    ASSERT_EQ(kept.size(), c.kept);
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].second, static_cast<int64_t>(i + 1));
  }
}

TEST_F(UploadTest, TheBundleCountLimitAndTheChecksumComeFromTheConfiguration) {
  start();
  setSettings({{"measurement.upload.max_bundles", "2"}, {"measurement.quality.checksum", "1"}});
  server_->setReply("/a", Reply(204));
  for (const char* name : {"one", "two", "three"}) enqueue(bundle(name));
  upload(2);
  EXPECT_EQ(eventNames(uploadedBundles(1)), std::vector<std::string>{"three"});
  auto bundles = uploadedBundles(0);
  ASSERT_EQ(bundles.size(), 2u);
  for (const auto& b : bundles) {
    EXPECT_TRUE(b.has(kBundleChecksumTag));
    EXPECT_TRUE(b.has(kBundleUploadTimeTag));
  }
  EXPECT_TRUE(queuedIDs().empty());
}

TEST_F(UploadTest, AnUnsendableOldestBundleIsDroppedAndTheRestStillGo) {
  start();
  server_->setReply("/a", Reply(204));
  enqueue(bundle("lost"));
  enqueue(bundle("sent"));
  // An old row whose bundle has no app ID (the store refuses to write one now): rewritten with
  // plain SQLite.
  const int64_t head = queuedIDs().front();
  {
    storage_test::RawDatabase raw(controller_->database()->databasePath());
    auto gzipped = doz_dataByGzippingData(*bundle("lost", "").protoBuffer());
    ASSERT_TRUE(gzipped.ok());
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw.handle(), "UPDATE queue SET data = ? WHERE rowid = ?", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(statement, 1, gzipped->data(), static_cast<int>(gzipped->size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(statement, 2, head);
    EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
    sqlite3_finalize(statement);
  }

  upload(1);
  EXPECT_TRUE(monitor_.logged(23046));
  EXPECT_TRUE(monitor_.logged(APMMeasurement::kUnsendableBundleDroppedCode));
  EXPECT_EQ(eventNames(uploadedBundles(0)), std::vector<std::string>{"sent"});
  EXPECT_TRUE(queuedIDs().empty());
}

TEST_F(UploadTest, ASuccessWhoseBundlesCannotBeDeletedSuspendsUploadsForAnHour) {
  start();
  server_->setReply("/a", Reply(200));
  enqueue(bundle("stuck"));
  {
    storage_test::RawDatabase raw(controller_->database()->databasePath());
    ASSERT_EQ(raw.exec("CREATE TRIGGER keep_queue BEFORE DELETE ON queue "
                       "BEGIN SELECT RAISE(ABORT, 'kept'); END"),
              SQLITE_OK);
  }
  runtime_->advance(std::chrono::seconds(10));
  upload();
  EXPECT_TRUE(monitor_.logged(23122));
  EXPECT_TRUE(monitor_.logged(23045));
  EXPECT_GT(controller_->suspendedUploadTimestamp(), 0);

  // The next pass only reschedules, and the schedule stays off.
  monitor_.clear();
  controller_->uploadData();
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(23023));
  EXPECT_FALSE(monitor_.logged(23033));
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_FALSE(controller_->alarm().scheduledTimestamp().has_value());
}

TEST_F(UploadTest, APendingRequestOrNoNetworkLeavesTheQueueAlone) {
  start();
  enqueue(bundle("waiting"));
  controller_->setIsNetworkRequestPending(true);
  controller_->uploadData();
  EXPECT_TRUE(monitor_.logged(23034));
  controller_->setIsNetworkRequestPending(false);

  VUZAvavodu::setNetworkConnectedOverride(false);
  controller_->uploadData();
  runtime_->runUntilIdle();
  VUZAvavodu::setNetworkConnectedOverride(std::nullopt);
  EXPECT_TRUE(monitor_.logged(23035));
  EXPECT_EQ(server_->requestCount(), 0u);
  EXPECT_EQ(queuedIDs().size(), 1u);
}

TEST_F(UploadTest, TheChecksumCoversTheBundleAsSent) {
  start();
  // The version, the upload time and the redaction all change the bundle before it is summed.
  setSettings({{"measurement.quality.checksum", "1"}}, [](APMPBMeasurementConfig& config) {
    APMPBDataControl control;
    APMPBMessageSetString(control, APMPBDataControl::kName, "os_version");
    APMPBMessageSetArray(config, APMPBMeasurementConfig::kDataControls,
                         std::vector<APMPBDataControl>{control});
  });
  server_->setReply("/a", Reply(204));
  for (const char* name : {"one", "two"}) {
    APMPBMeasurementBundle b = bundle(name);
    APMPBMessageSetString(b, APMPBMeasurementBundle::kOsVersion, "17.2.1");
    APMPBMessageSetInt64(b, APMPBMeasurementBundle::kUploadTimestampMillis, 1);
    enqueue(b);
  }
  upload();
  auto bundles = uploadedBundles(0);
  ASSERT_EQ(bundles.size(), 2u);
  for (const auto& b : bundles) {
    EXPECT_EQ(b.string(kBundleOsVersionTag).value_or(""), "17");
    EXPECT_EQ(b.strings(kBundleRedactedFieldsTag).value_or(std::vector<std::string>{}),
              std::vector<std::string>{"os_version"});
    ASSERT_TRUE(b.has(kBundleChecksumTag));
    EXPECT_EQ(b.int64(kBundleChecksumTag).value(),
              apm_64LSBMD5(b.EncodeWithout(kBundleChecksumTag)));
  }
}

// The names of the data controls go with every bundle, and the batch's size counts them: with
// names of 20,000 bytes and a batch of at most 65,536 bytes, three bundles a batch (each one about
// 20 KB as sent), the rest in the batches after; with no data control, the five fit in one.
TEST_F(UploadTest, TheDataControlsEachBundleCarriesCountInTheBatchsSize) {
  start();
  server_->setReply("/a", Reply(204));
  for (bool controls : {true, false}) {
    SCOPED_TRACE(controls ? "long data-control names" : "none");
    setSettings({{"measurement.upload.max_batch_size", "65536"}},
                [controls](APMPBMeasurementConfig& config) {
                  if (!controls) return;
                  APMPBDataControl control;
                  APMPBMessageSetString(control, APMPBDataControl::kName, std::string(20000, 'n'));
                  APMPBMessageSetArray(config, APMPBMeasurementConfig::kDataControls,
                                       std::vector<APMPBDataControl>{control});
                });
    const size_t before = uploads().size();
    for (int i = 0; i < 5; ++i) enqueue(bundle("level_up"));
    upload(before + (controls ? 2 : 1));
    EXPECT_TRUE(queuedIDs().empty());
    std::vector<size_t> sizes;
    for (size_t n = before; n < uploads().size(); ++n) {
      sizes.push_back(uploadedBundles(n).size());
      EXPECT_LE(uploads()[n].body.size(), 65536u + 64u);
    }
    EXPECT_EQ(sizes, (controls ? std::vector<size_t>{3, 2} : std::vector<size_t>{5}));
  }
}

// The upload keeps the queued events as the bytes it read: the batch is still exactly the
// encoding of its messages (decoding and encoding it again changes no byte), and each event entry
// is the encoding of the event that was queued.
TEST_F(UploadTest, TheBatchIsTheEncodingOfItsMessagesWithTheEventsAsQueued) {
  start();
  setSettings({{"measurement.quality.checksum", "1"}});
  server_->setReply("/a", Reply(204));
  std::vector<std::vector<std::string>> queuedEvents;
  for (int b = 0; b < 3; ++b) {
    APMPBMeasurementBundle queued = bundle("unused");
    APMPBMessageSetInt32(queued, APMPBMeasurementBundle::kField1, 1);
    std::vector<APMPBEvent> events;
    std::vector<std::string> encoded;
    for (int e = 0; e < 3; ++e) {
      APMPBEvent event;
      APMPBMessageSetString(event, APMPBEvent::kName, b == 1 && e == 2 ? "_f" : "level_up");
      APMPBMessageSetInt64(event, APMPBEvent::kTimestampMillis, nowMillis() + e);
      APMPBEventParam item;
      APMPBMessageSetString(item, APMPBEventParam::kName, "item_name");
      APMPBMessageSetString(item, APMPBEventParam::kStringValue, "wand");
      APMPBEventParam items;
      APMPBMessageSetString(items, APMPBEventParam::kName, "items");
      APMPBMessageSetArray(items, APMPBEventParam::kParamValue, std::vector<APMPBEventParam>{item});
      APMPBEventParam level;
      APMPBMessageSetString(level, APMPBEventParam::kName, "level");
      APMPBMessageSetInt64(level, APMPBEventParam::kIntValue, 1000 + e);
      APMPBMessageSetArray(event, APMPBEvent::kParams, std::vector<APMPBEventParam>{level, items});
      encoded.push_back(*event.protoBuffer());
      events.push_back(std::move(event));
    }
    APMPBMessageSetArray(queued, APMPBMeasurementBundle::kEvents, events);
    enqueue(queued);
    queuedEvents.push_back(std::move(encoded));
  }
  // A retried bundle carries its count.
  ASSERT_TRUE(
      controller_->database()->incrementRetryCounterForBundlesWithIDs({queuedIDs()[2]}, nullptr));
  upload();
  auto requests = uploads();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  std::optional<APMPBMeasurementBatch> decoded =
      APMPBMeasurementBatch::initWithBuffer(body, measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->protoBuffer(), body);

  auto bundles = uploadedBundles(0);
  ASSERT_EQ(bundles.size(), 3u);
  for (size_t b = 0; b < bundles.size(); ++b) {
    std::vector<std::string> sent;
    for (const testing_support::ProtoField* field : bundles[b].all(kBundleEventsTag)) {
      sent.push_back(field->bytes);
    }
    EXPECT_EQ(sent, queuedEvents[b]) << "bundle " << b;
    EXPECT_EQ(bundles[b].int64(kBundleChecksumTag).value(),
              apm_64LSBMD5(bundles[b].EncodeWithout(kBundleChecksumTag)));
  }
  EXPECT_EQ(bundles[2].int32(kBundleRetryCountTag).value_or(0), 1);
}

TEST_F(UploadTest, StoredConsentFieldsGiveWayToTheCurrentOnesOnlyWhenForced) {
  auto stored = [](APMPBMeasurementBundle b) {
    APMPBMessageSetString(b, APMPBMeasurementBundle::kConsentDiagnostics, "stored");
    return b;
  };
  struct Case {
    const char* name;
    bool denied;  // ad storage denied: the signals hold a '0'
    std::vector<APMPBMeasurementBundle> queue;
    size_t uploads;
    std::vector<bool> current;  // per bundle sent, in order: carries the current diagnostics
  };
  const std::vector<Case> cases = {
      {"nothing forces", false, {stored(bundle("a")), stored(bundle("b"))}, 1, {false, false}},
      // From the first open on, for the rest of the pass (the next pass starts at it again).
      {"a first open forces from itself on",
       false,
       {stored(bundle("a")), stored(bundle("_f")), stored(bundle("b"))},
       2,
       {false, true, true}},
      {"a denial in the signals forces every bundle",
       true,
       {stored(bundle("a")), stored(bundle("b"))},
       1,
       {true, true}},
  };
  start();
  server_->setReply("/a", Reply(204));
  size_t request = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.denied) {
      APMConsentSettingsUtil::setConsentSettings(
          APMConsentSettingsUtil::Settings{{"ad_storage", platform::Value("denied")}});
    }
    const std::string signals = APMConsentSettingsUtil::consentSignals();
    ASSERT_EQ(signals.find('0') != std::string::npos, c.denied) << signals;
    const std::string diagnostics = APMConsentSettingsUtil::consentDiagnostics();
    ASSERT_NE(diagnostics, "stored");
    for (const auto& b : c.queue) enqueue(b);
    upload(request + c.uploads);
    std::vector<bool> current;
    for (; request < uploads().size(); ++request) {
      for (const auto& b : uploadedBundles(request)) {
        const std::string sent = b.string(kBundleConsentDiagnosticsTag).value_or("?");
        EXPECT_TRUE(sent == diagnostics || sent == "stored") << sent;
        current.push_back(sent == diagnostics);
      }
    }
    EXPECT_EQ(current, c.current);
    EXPECT_TRUE(queuedIDs().empty());
  }
}

TEST_F(UploadTest, AnEmptyQueueActivatesAWaitingExperimentAndFetchesAnExpiredConfiguration) {
  start();
  experimentSnapshotFetched(*controller_, 31);
  configurationFetched(10);
  ASSERT_TRUE(controller_->remoteConfigInstance()->experimentIDs().empty());
  controller_->uploadData();
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(23037));
  EXPECT_EQ(controller_->remoteConfigInstance()->experimentIDs(), std::vector<int32_t>{31});
  EXPECT_TRUE(configurationFetches().empty());

  configurationFetched(3601);
  controller_->uploadData();
  EXPECT_TRUE(runtime_->runUntil(
      [&] { return !configurationFetches().empty() && !controller_->isNetworkRequestPending(); },
      std::chrono::hours(1)));
  EXPECT_TRUE(uploads().empty());
}

TEST_F(UploadTest, ASuccessWithAnExpiredConfigurationStartsAPassThatFetchesIt) {
  struct Case {
    const char* name;
    double configurationAge;
    bool fetched;
  };
  const Case cases[] = {{"fresh", 10, false}, {"expired", 3601, true}};
  start();
  server_->setReply("/a", Reply(204));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t fetchesBefore = configurationFetches().size();
    configurationFetched(c.configurationAge);
    enqueue(bundle("sent"));
    upload();
    runtime_->runUntil(
        [&] {
          return configurationFetches().size() > fetchesBefore &&
                 !controller_->isNetworkRequestPending();
        },
        std::chrono::minutes(1));
    EXPECT_EQ(configurationFetches().size() - fetchesBefore, c.fetched ? 1u : 0u);
    EXPECT_TRUE(queuedIDs().empty());
  }
  // The fetch followed the upload.
  EXPECT_EQ(server_->requests().back().path.rfind("/config/app/", 0), 0u);
}

TEST_F(UploadTest, AnEarlierBatchStillInFlightStaysRecordedAndNothingIsPosted) {
  start();
  ASSERT_TRUE(controller_->setUploadInProgressWithBundleIDs({424242}));
  enqueue(bundle("waiting"));
  const auto ids = queuedIDs();
  controller_->uploadData();
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(23047));
  EXPECT_EQ(controller_->uploadingBundleIDs(), std::vector<int64_t>{424242});
  EXPECT_FALSE(controller_->isNetworkRequestPending());
  EXPECT_EQ(server_->requestCount(), 0u);
  EXPECT_EQ(queuedIDs(), ids);
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->lastFailedUploadTimestamp(), 0);
}

TEST_F(UploadTest, ServerSideTaggingSendsTheBatchToItsOwnURLWithItsHeaders) {
  LoopbackServer::Options options;
  options.tls = true;
  auto tagging = LoopbackServer::start(options).value();
  VUZAvavodu::setDefaultCACertificatesFile(tagging->certificatePath());
  tagging->setReply("/tag", Reply(204));
  mainBundle_.set(platform::BundleInfo(
      "/nonexistent-bundle",
      {{platform::kBundleIdentifierKey, platform::Value(kTestBundleIdentifier)},
       {std::string(APMRemoteConfig::kSZTMUploadEnabledInfoKey), platform::Value(true)}}));
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> preview;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"configured header", tagging->url("/tag"), std::nullopt, true},
      {"with the preview header", tagging->url("/tag"), "preview-key", true},
      {"a URL that is not https", "http://127.0.0.1:1/tag", std::nullopt, false},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setSettings({}, [&](APMPBMeasurementConfig& config) {
      APMPBSztmSetting sztm;
      APMPBMessageSetString(sztm, APMPBSztmSetting::kUploadUrl, c.url);
      APMPBMessageSetString(sztm, APMPBSztmSetting::kServerInfo, "server-1");
      APMPBMessageSetInt32(sztm, APMPBSztmSetting::kRolloutPercentage, 100);
      APMPBMessageSetMessage(config, APMPBMeasurementConfig::kSztmSetting, sztm);
      APMPBMessageSetString(config, APMPBMeasurementConfig::kUploadSubdomain, "eu");
    });
    if (c.preview) {
      APMMeasurementState::shared().setSZTMPreviewHeaders(
          APMMeasurementState::HeaderFields{{"X-Ztm-Server-Preview", *c.preview}});
    }
    ASSERT_TRUE(controller_->remoteConfigInstance()->SZTMUploadEnabled());
    clearQueue();
    enqueue(bundle("tagged"));
    const size_t before = tagging->requestCount();
    monitor_.clear();
    controller_->uploadData();
    if (c.sent) {
      EXPECT_TRUE(runtime_->runUntil(
          [&] {
            return tagging->requestCount() > before && !controller_->isNetworkRequestPending();
          },
          std::chrono::hours(1)));
      ASSERT_EQ(tagging->requestCount(), before + 1);
      const auto request = tagging->requests().back();
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.path, "/tag");
      EXPECT_EQ(request.header("x-sztm-server-info"), "server-1");
      EXPECT_EQ(request.header("X-Ztm-Server-Preview"), c.preview);
      auto batch = ProtoMessage::Parse(request.body);
      ASSERT_TRUE(batch.ok()) << batch.status();
      EXPECT_EQ(batch->string(kBatchUploadSubdomainTag).value_or(""), "eu");
      auto bundles = batch->messages(kBatchBundlesTag);
      ASSERT_TRUE(bundles.ok());
      EXPECT_EQ(eventNames(*bundles), std::vector<std::string>{"tagged"});
      EXPECT_TRUE(queuedIDs().empty());
    } else {
      runtime_->runUntilIdle();
      EXPECT_TRUE(monitor_.logged(23263));
      EXPECT_EQ(tagging->requestCount(), before);
      EXPECT_EQ(queuedIDs().size(), 1u);
      EXPECT_FALSE(controller_->isNetworkRequestPending());
    }
    APMMeasurementState::shared().setSZTMPreviewHeaders(std::nullopt);
  }
  EXPECT_TRUE(uploads().empty());
  VUZAvavodu::setDefaultCACertificatesFile({});
}

}  // namespace
}  // namespace core_testing
