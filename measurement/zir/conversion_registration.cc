/*
 * Registers the on-device conversion library: fixes the module's launch date, registers the
 * membership clients, then registers a library whose one component, under
 * kZIRConversionServiceProtocol, hands out the process-wide ZIRConversionService.
 */
#include "measurement/zir/conversion_registration.h"

#include <memory>
#include <vector>

#include "ads/conversion_tracking/app_conversion/odm/membership_registration.h"
#include "measurement/zir/context.h"
#include "measurement/zir/conversion_service.h"
#include "platform/host/conversion_interop.h"
#include "platform/host/host_app.h"

void ZIRRegisterOnDeviceConversion() {
  // Called first so the launch date is the registration time, which sharedInstance later gives the
  // store as its first launch time.
  ZIRLaunchDate();
  ZIRRegisterMembershipClients();
  VURLibrary library;
  library.componentsToRegister = [] {
    return std::vector<VEDComponent>{
        VEDEvaderevo::componentWithProtocol(kZIRConversionServiceProtocol,
                                            [] {
                                              // The service is turned into a protocol pointer
                                              // before the cast to void, so the registry hands
                                              // back the protocol part of that same object.
                                              return std::static_pointer_cast<void>(
                                                  std::shared_ptr<ZIRConversionServiceProtocol>(
                                                      ZIRConversionService::sharedInstance()));
                                            }),
    };
  };
  VURApp::registerInternalLibrary(std::move(library), kZIRConversionServiceLibraryName,
                                  kZIRSDKVersion);
}
