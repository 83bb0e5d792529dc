// Registers the on-device conversion library with the host: the membership clients
// (ZIRRegisterMembershipClients(), library "duruzi-ads-on-device-conversion") and the conversion
// service as the library "duruzi-ads-on-device-conversion-service", whose component
// "ZIRConversionService" (platform/host/conversion_interop.h) is the process-wide service. The two
// registrations have names of their own, so registering the membership clients again (in any order)
// never drops the service. The program calls it once before it configures the host, beside the
// measurement library's own registration; it also fixes the module's launch date.
#ifndef MEASUREMENT_ZIR_CONVERSION_REGISTRATION_H_
#define MEASUREMENT_ZIR_CONVERSION_REGISTRATION_H_

inline constexpr char kZIRConversionServiceLibraryName[] =
    "duruzi-ads-on-device-conversion-service";

void ZIRRegisterOnDeviceConversion();

#endif  // MEASUREMENT_ZIR_CONVERSION_REGISTRATION_H_
