// The conversion service as the program registers it, driven by the controller: after a
// configuration fetch the controller asks it for measurement information; the service runs its
// matching exchange against the test conversion-measurement service on loopback; the controller
// stores the matched value, and the next uploaded bundle carries it in its on-device measurement
// info, read back from the upload server with the independent proto reader.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/core/attribution_test_support.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/zir/async_task.h"
#include "measurement/zir/conversion_registration.h"
#include "measurement/zir/conversion_service.h"
#include "platform/foundation/url.h"
#include "testing/conversion_peer.h"
#include "testing/proto_reader.h"

namespace {

using testing_support::ConversionPeer;
using testing_support::ProtoMessage;

class ConversionServiceEndToEndTest : public core_testing::AttributionTest {
 protected:
  ConversionServiceEndToEndTest() {
    // The shared service of an earlier test lives on that test's runtime.
    ZIRConversionService::resetSharedInstanceForTesting();
    peer_ = ConversionPeer::start().value();
    peer_->setConfig(testing_support::ConversionConfig{.matching_id_bytes = "campaign-7",
                                                       .bucketed_date = "2026-12-01",
                                                       .prefix_length = 8,
                                                       .extension_data = "ext"});
    peer_->addConversion(core_testing::kAttributionAppID, {.value = "conv-1", .first = 1});
    ZIRSetConversionServiceBaseURL(peer_->baseUrl());
    ZIRRegisterOnDeviceConversion();
    start();
    setSettings({{"measurement.odm2_enabled", "1"}});
    setFirstOpenAgo(core_testing::kHourMillis);
  }
  ~ConversionServiceEndToEndTest() override {
    ZIRSetConversionServiceBaseURL("");
    ZIRConversionService::resetSharedInstanceForTesting();
  }

  std::string stored(const char* name) {
    auto row = controller_->database()->ODMValueWithName(name, nullptr);
    if (!row || !row->count("value")) return "";
    return *row->at("value").asString();
  }

  std::unique_ptr<ConversionPeer> peer_;
};

TEST_F(ConversionServiceEndToEndTest, MatchedValueTravelsInTheNextUploadedBundle) {
  EXPECT_TRUE(controller_->isDuruziAdsOnDeviceConversionLinked());
  onWorker([&] { controller_->updateAdsOnDeviceConversionMeasurement(); });
  ASSERT_TRUE(waitFor([&] { return !stored("odm2_value").empty(); }));
  EXPECT_EQ(stored("odm2_value"), "za4f:conv-1");
  auto attribute = controller_->database()->userAttributeWithName("_psmvalue_zads", nullptr);
  ASSERT_TRUE(attribute.has_value());
  EXPECT_EQ(*attribute->value().stringValue(), "za4f:conv-1");

  // One run of three requests, started by a measurement fetch, first launch = the first open.
  ASSERT_EQ(peer_->requestsTo("/odm/config").size(), 1u);
  ASSERT_EQ(peer_->requestsTo("/odm/validate").size(), 1u);
  auto query = platform::parseQueryItems(peer_->requestsTo("/odm/psm").at(0).query).value();
  std::map<std::string, std::string> items;
  for (const auto& item : query) items[item.name] = item.value.value_or("");
  EXPECT_EQ(items["source"], "za4f");
  EXPECT_EQ(items["bundle_id"], core_testing::kAttributionAppID);
  const int64_t firstOpenSeconds =
      controller_->persistedConfig()->firstOpenTimestampMilliseconds() / 1000;
  EXPECT_EQ(items["tfo"], std::to_string((firstOpenSeconds / 60 + 1) * 60));

  // The next upload: the bundle's on-device measurement info (tag 84) holds odm2_value (3) with
  // the value (2).
  std::optional<std::string> body = uploadBatch();
  ASSERT_TRUE(body.has_value());
  auto batch = ProtoMessage::Parse(*body);
  ASSERT_TRUE(batch.ok());
  std::vector<std::string> uploaded;
  for (const ProtoMessage& bundle : batch->messages(1).value_or(std::vector<ProtoMessage>{})) {
    auto info = bundle.message(84);
    if (!info.ok()) continue;
    if (auto odm2 = info->message(3); odm2.ok()) uploaded.push_back(odm2->string(2).value_or(""));
  }
  ASSERT_FALSE(uploaded.empty()) << batch->DebugString();
  for (const std::string& value : uploaded) EXPECT_EQ(value, "za4f:conv-1");

  // A later fetch is answered from the service's store: no new run, the same value, no new event.
  onWorker([&] { controller_->updateAdsOnDeviceConversionMeasurement(); });
  ASSERT_TRUE(waitFor([&] { return monitor_.logged(23282); }));  // "returned the same value"
  EXPECT_EQ(peer_->requestsTo("/odm/config").size(), 1u);
}

}  // namespace
