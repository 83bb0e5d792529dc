// The collector's printing of an uploaded batch and its command line. Batches are spelt by hand
// from the message definitions, tag by tag.
#include "tools/collector/collector.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "testing/bytes.h"

namespace collector {
namespace {

using nlohmann::json;
using testing_support::bytes;

TEST(CollectorTest, PrintsEachBundleThenEachOfItsEvents) {
  // batch { bundles { events { params { name "n" int_value 7 } name "e" timestamp_millis 5 }
  //                   platform "ios" app_id "a" bundle_index 3 resettable_device_id "X" } }
  const std::string body = bytes({
      0x0A, 0x1D,                               // batch.bundles, 29 bytes
      0x12, 0x0C,                               //   bundle.events, 12 bytes
      0x0A, 0x05, 0x0A, 0x01, 'n', 0x18, 0x07,  //     event.params { name "n" int 7 }
      0x12, 0x01, 'e',                          //     event.name "e"
      0x18, 0x05,                               //     event.timestamp_millis 5
      0x42, 0x03, 'i',  'o',  's',              //   bundle.platform (tag 8)
      0x72, 0x01, 'a',                          //   bundle.app_id (tag 14)
      0xB8, 0x01, 0x03,                         //   bundle.bundle_index (tag 23)
      0x9A, 0x01, 0x01, 'X',                    //   bundle.resettable_device_id (tag 19)
  });
  auto lines = batchToJsonLines(body, 4);
  ASSERT_TRUE(lines.ok()) << lines.status();
  ASSERT_EQ(lines->size(), 2u);
  json bundle = json::parse((*lines)[0]);
  EXPECT_EQ(bundle["upload"], 4);
  EXPECT_EQ(bundle["bundle"], 0);
  EXPECT_EQ(bundle["platform"], "ios");
  EXPECT_EQ(bundle["app_id"], "a");
  EXPECT_EQ(bundle["bundle_index"], 3);
  EXPECT_EQ(bundle["events"], 1);
  // An identifier is marked, never printed.
  EXPECT_EQ(bundle["resettable_device_id"], "(present)");
  EXPECT_EQ((*lines)[0].find("\"X\""), std::string::npos);
  json event = json::parse((*lines)[1]);
  EXPECT_EQ(event["name"], "e");
  EXPECT_EQ(event["timestamp_millis"], 5);
  EXPECT_EQ(event["params"], json({{"n", 7}}));
}

TEST(CollectorTest, PrintsTheBundlesOnDeviceMeasurementInfo) {
  // batch { bundles { on_device_measurement_info { odm2_value { set_timestamp_millis 5
  //                                                             value "za4f" } } } }
  const std::string body = bytes({
      0x0A, 0x0D,                     // batch.bundles, 13 bytes
      0xA2, 0x05, 0x0A,               //   bundle.on_device_measurement_info (tag 84), 10 bytes
      0x1A, 0x08,                     //     info.odm2_value (tag 3), 8 bytes
      0x08, 0x05,                     //       value.set_timestamp_millis 5
      0x12, 0x04, 'z', 'a', '4', 'f'  //       value.value "za4f"
  });
  auto lines = batchToJsonLines(body, 1);
  ASSERT_TRUE(lines.ok()) << lines.status();
  ASSERT_EQ(lines->size(), 1u);
  json bundle = json::parse((*lines)[0]);
  EXPECT_EQ(bundle["on_device_measurement_info"],
            json({{"odm2_value", {{"value", "za4f"}, {"set_timestamp_millis", 5}}}}));
}

TEST(CollectorTest, PrintsTheBundlesAdCampaignInformation) {
  // batch { bundles { ad_campaign_info { zclid "Cj" zad_source "2" campaign_timestamp_millis 9
  //                                      deep_link_zad_params { key "zad_g" value "7" } } } }
  const std::string body = bytes({
      0x0A, 0x18,                            // batch.bundles, 24 bytes
      0xFA, 0x04, 0x15,                      //   bundle.ad_campaign_info (tag 79), 21 bytes
      0x0A, 0x02, 'C',  'j',                 //     info.zclid
      0x1A, 0x01, '2',                       //     info.zad_source (tag 3)
      0x20, 0x09,                            //     info.campaign_timestamp_millis (tag 4)
      0x4A, 0x0A,                            //     info.deep_link_zad_params (tag 9), 10 bytes
      0x0A, 0x05, 'z',  'a', 'd', '_', 'g',  //       entry.key
      0x12, 0x01, '7',                       //       entry.value
  });
  auto lines = batchToJsonLines(body, 1);
  ASSERT_TRUE(lines.ok()) << lines.status();
  ASSERT_EQ(lines->size(), 1u);
  json bundle = json::parse((*lines)[0]);
  EXPECT_EQ(bundle["ad_campaign_info"], json({{"zclid", "Cj"},
                                              {"zad_source", "2"},
                                              {"campaign_timestamp_millis", 9},
                                              {"deep_link_zad_params", {{"zad_g", "7"}}}}));
}

TEST(CollectorTest, RefusesWhatIsNoBatch) {
  EXPECT_FALSE(batchToJsonLines(bytes({0x0A, 0x05, 0x01}), 1).ok());  // cut short
  EXPECT_FALSE(batchToJsonLines(bytes({0x08, 0x01}), 1).ok());        // bundles not a message
  auto empty = batchToJsonLines("", 1);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(CollectorTest, ReadsItsCommandLine) {
  auto defaults = parseArguments({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->port, 8417);
  EXPECT_FALSE(defaults->configFile.has_value());
  EXPECT_EQ(defaults->uploadStatus, 204);

  auto given = parseArguments({"--port", "0", "--config", "c.bin", "--upload-status", "503"});
  ASSERT_TRUE(given.ok()) << given.status();
  EXPECT_EQ(given->port, 0);
  EXPECT_EQ(given->configFile->string(), "c.bin");
  EXPECT_EQ(given->uploadStatus, 503);

  for (const std::vector<std::string>& bad : {std::vector<std::string>{"--port"},
                                              {"--port", "70000"},
                                              {"--upload-status", "42"},
                                              {"--verbose"}}) {
    EXPECT_FALSE(parseArguments(bad).ok()) << bad[0];
  }
}

}  // namespace
}  // namespace collector
