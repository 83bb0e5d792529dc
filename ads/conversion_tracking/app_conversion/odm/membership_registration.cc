/*
 * Registers two factories with the component registry under the module's library name and version:
 * one builds private-set-membership clients and the other builds group clients. ClientFactory
 * forwards each request to the ZIRPrivateSetMembershipClient constructor for that input kind. The
 * prefix variants pass the prefix bit length to the same email or phone constructors, while the
 * plain variants leave it out. GroupClientFactory offers only the hashed-input form.
 */
#include "ads/conversion_tracking/app_conversion/odm/membership_registration.h"

#include <memory>
#include <string>
#include <vector>

#include "ads/conversion_tracking/app_conversion/odm/private_set_membership_client.h"
#include "ads/conversion_tracking/app_conversion/odm/private_set_membership_group_client.h"
#include "platform/host/host_app.h"
#include "platform/host/membership_interop.h"

namespace {

class ClientFactory : public ZIRPrivateSetMembershipClientFactory {
 public:
  // Without a prefix length the constructor's own default applies.
  ClientPtr initWithEmailAddress(const std::string& email, const std::string& appID) override {
    return ZIRPrivateSetMembershipClient::initWithEmailAddress(email, appID);
  }
  ClientPtr initWithPhoneNumber(const std::string& phone, const std::string& appID) override {
    return ZIRPrivateSetMembershipClient::initWithPhoneNumber(phone, appID);
  }
  ClientPtr initWithEmailAddressPrefix(const std::string& email, const std::string& appID,
                                       int32_t prefixBitLength) override {
    // Same constructor as the plain email variant, plus the requested prefix bit length.
    return ZIRPrivateSetMembershipClient::initWithEmailAddress(email, appID, prefixBitLength);
  }
  ClientPtr initWithPhoneNumberPrefix(const std::string& phone, const std::string& appID,
                                      int32_t prefixBitLength) override {
    return ZIRPrivateSetMembershipClient::initWithPhoneNumber(phone, appID, prefixBitLength);
  }
  ClientPtr initWithHashedEmailAddress(const std::string& hash, const std::string& appID,
                                       int32_t prefixBitLength) override {
    return ZIRPrivateSetMembershipClient::initWithHashedEmailAddress(hash, appID, prefixBitLength);
  }
  ClientPtr initWithHashedPhoneNumber(const std::string& hash, const std::string& appID,
                                      int32_t prefixBitLength) override {
    return ZIRPrivateSetMembershipClient::initWithHashedPhoneNumber(hash, appID, prefixBitLength);
  }
  ClientPtr initWithHashedInput(const std::string& hash, int64_t inputType,
                                const std::string& appID, int32_t prefixBitLength) override {
    return ZIRPrivateSetMembershipClient::initWithHashedInput(hash, inputType, appID,
                                                              prefixBitLength);
  }
};

// Group clients are built from hashed input alone; the factory has no email or phone forms.
class GroupClientFactory : public ZIRPrivateSetMembershipGroupClientFactory {
 public:
  std::shared_ptr<ZIRPrivateSetMembershipGroupClientProtocol> initWithHashedInput(
      const std::string& hash, int64_t inputType, const std::string& appID,
      int32_t prefixBitLength) override {
    return ZIRPrivateSetMembershipGroupClient::initWithHashedInput(hash, inputType, appID,
                                                                   prefixBitLength);
  }
};

}  // namespace

void ZIRRegisterMembershipClients() {
  VURLibrary library;
  // Each component is handed over as the protocol it implements, which the registry casts back to.
  library.componentsToRegister = [] {
    return std::vector<VEDComponent>{
        VEDEvaderevo::componentWithProtocol(
            kZIRPrivateSetMembershipClientProtocol,
            [] {
              // Converting to the factory base before erasing to void lets a cast back to
              // ZIRPrivateSetMembershipClientFactory yield a valid pointer.
              return std::static_pointer_cast<void>(
                  std::shared_ptr<ZIRPrivateSetMembershipClientFactory>(
                      std::make_shared<ClientFactory>()));
            }),
        VEDEvaderevo::componentWithProtocol(
            kZIRPrivateSetMembershipGroupClientProtocol,
            [] {
              // As above, the group factory is converted to its own protocol base before being
              // erased to void.
              return std::static_pointer_cast<void>(
                  std::shared_ptr<ZIRPrivateSetMembershipGroupClientFactory>(
                      std::make_shared<GroupClientFactory>()));
            }),
    };
  };
  // The library moves into the registry together with its name and version constants.
  VURApp::registerInternalLibrary(std::move(library), kZIRLibraryName, kZIRLibraryVersion);
}
