// The on-device conversion library as the program registers it gives the controller the real
// membership clients: over the test membership server a member's e-mail address finds its value and
// its group, a stranger's finds nothing, and both are counted.
#include <memory>
#include <string>

#include "absl/strings/escaping.h"
#include "ads/conversion_tracking/app_conversion/odm/private_set_membership_client.h"
#include "ads/conversion_tracking/app_conversion/odm/private_set_membership_group_client.h"
#include "measurement/core/attribution_test_support.h"
#include "measurement/core/psm_context.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/zir/conversion_registration.h"
#include "testing/membership_peer.h"

namespace {

using testing_support::MembershipPeer;

constexpr const char* kAppID = core_testing::kAttributionAppID;

class OnDeviceConversionTest : public core_testing::AttributionTest {
 protected:
  OnDeviceConversionTest() {
    peer_ = MembershipPeer::start({}).value();
    const std::string member = "member@example.com";
    peer_->addMember({.non_sensitive_id = SaltedSHA256OfString(member, kAppID),
                      .sensitive_id = SaltedSHA256OfString(member, kAppID)},
                     "value-1");
    peer_->addMember(
        {.non_sensitive_id = SHA256OfString(member), .sensitive_id = SHA256OfString(member)},
        "group-9");
    ZIRSetMembershipServiceBaseURL(peer_->url(""));
    ZIRSetGroupIDServiceBaseURL(peer_->url(""));
    ZIRRegisterOnDeviceConversion();
    start();
    setSettings({{"measurement.odm2_enabled", "1"}});
    setFirstOpenAgo(core_testing::kHourMillis);
  }
  ~OnDeviceConversionTest() override {
    ZIRSetMembershipServiceBaseURL("");
    ZIRSetGroupIDServiceBaseURL("");
  }

  void giveEmail(const std::string& email) {
    platform::Value::Dictionary data{{"email_address", platform::Value(email)}};
    onWorker([&] { controller_->initiateODM1ProtocolWithUserData(data); });
    ASSERT_TRUE(waitFor([&] { return !controller_->ODM1Context()->isPSMRequestInProgress(); }));
  }
  std::string stored(const char* name) {
    auto row = controller_->database()->ODMValueWithName(name, nullptr);
    if (!row || !row->count("value")) return "";
    return *row->at("value").asString();
  }
  int64_t count() {
    auto attribute = controller_->database()->userAttributeWithName("_psmcount", nullptr);
    return attribute ? attribute->value().int64Value() : 0;
  }

  std::unique_ptr<MembershipPeer> peer_;
};

TEST_F(OnDeviceConversionTest, AMemberFindsItsValueAndItsGroup) {
  EXPECT_TRUE(monitor_.logged(23253));  // the client is linked
  giveEmail("Member@Example.com");
  EXPECT_TRUE(monitor_.logged(23229));
  EXPECT_EQ(stored("odm1_value"), absl::WebSafeBase64Escape("value-1"));
  EXPECT_EQ(count(), 1);
  // The match started the group exchange with the cached hashed address.
  ASSERT_TRUE(waitFor([&] { return monitor_.logged(23315) || monitor_.logged(23313); }));
  EXPECT_EQ(stored("odm1_group_id"), absl::WebSafeBase64Escape("group-9"));
  EXPECT_EQ(peer_->answeredCount(), 2u);
  const auto requests = peer_->server().requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/pagead/conversion/app/psm");
  EXPECT_EQ(requests[1].path, "/muf/psm/groupids");
}

TEST_F(OnDeviceConversionTest, AStrangerFindsNothing) {
  giveEmail("stranger@example.com");
  EXPECT_TRUE(monitor_.logged(23230));
  EXPECT_EQ(stored("odm1_value"), "");
  EXPECT_EQ(count(), 1);
  // No group either: the group exchange answers without a value for this address.
  ASSERT_TRUE(waitFor([&] { return monitor_.logged(23314) || monitor_.logged(23313); }));
  EXPECT_TRUE(monitor_.logged(23314));
  EXPECT_EQ(stored("odm1_group_id"), "");
}

}  // namespace
