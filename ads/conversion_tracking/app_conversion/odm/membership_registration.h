// Registers the private-set-membership clients with the host as the library
// "duruzi-ads-on-device-conversion", offering the two factory components of
// platform/host/membership_interop.h. The program calls it once before it configures the host,
// beside the measurement library's own registration (ZIRRegisterOnDeviceConversion() in
// measurement/zir/conversion_registration.h does, with the conversion service).
#ifndef ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_MEMBERSHIP_REGISTRATION_H_
#define ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_MEMBERSHIP_REGISTRATION_H_

inline constexpr char kZIRLibraryName[] = "duruzi-ads-on-device-conversion";
inline constexpr char kZIRLibraryVersion[] = "1.0.0";

void ZIRRegisterMembershipClients();

#endif  // ADS_CONVERSION_TRACKING_APP_CONVERSION_ODM_MEMBERSHIP_REGISTRATION_H_
