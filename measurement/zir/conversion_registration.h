// Registers the on-device conversion library with the host as "duruzi-ads-on-device-conversion":
// the membership client factories (platform/host/membership_interop.h) and the conversion service
// (platform/host/conversion_interop.h; the component is the process-wide service). The program's
// entry calls it once before it configures the host, beside the measurement library's own
// registration; it also fixes the module's launch date.
#ifndef MEASUREMENT_ZIR_CONVERSION_REGISTRATION_H_
#define MEASUREMENT_ZIR_CONVERSION_REGISTRATION_H_

void ZIRRegisterOnDeviceConversion();

#endif  // MEASUREMENT_ZIR_CONVERSION_REGISTRATION_H_
