// Registers the private-set-membership clients with the host as the library
// "duruzi-ads-on-device-conversion", offering the two factory components of
// platform/host/membership_interop.h. The whole library (these clients and the conversion service)
// is registered by ZIRRegisterOnDeviceConversion() (measurement/zir/conversion_registration.h),
// which the app's entry calls once before it configures the host; a later registration under the
// same name replaces an earlier one.
#ifndef ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_MEMBERSHIP_REGISTRATION_H_
#define ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_MEMBERSHIP_REGISTRATION_H_

#include <vector>

#include "platform/host/host_app.h"

inline constexpr char kZIRLibraryName[] = "duruzi-ads-on-device-conversion";
inline constexpr char kZIRLibraryVersion[] = "1.0.0";

// The two factory components.
std::vector<VEDComponent> ZIRMembershipClientComponents();

void ZIRRegisterMembershipClients();

#endif  // ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_MEMBERSHIP_REGISTRATION_H_
