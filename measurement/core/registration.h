// The one registration of the measurement library with the host framework, called once by the
// app's entry before it configures the host (where a platform would do this when the library's
// code is loaded). It makes the facade known (runtime_classes.h), notes the library's load time,
// installs the event-editing interpreter behind APMPEventEditing::init(), routes the library's
// internal events ("_err") onto the event road, and registers the library as "vore-rizizudiz"
// 12.5.0: its start call (the facade's startWithConfiguration) and its interop
// component (a new ZOZOvuzadudiConnector for kZOZOvuzadudiInteropProtocol).
#ifndef MEASUREMENT_CORE_REGISTRATION_H_
#define MEASUREMENT_CORE_REGISTRATION_H_

inline constexpr char kZOZOvuzadudiLibraryName[] = "vore-rizizudiz";
inline constexpr char kZOZOvuzadudiLibraryVersion[] = "12.5.0";

void ZOZOvuzadudiRegisterLibrary();

// Sends the reporters' automatic events (reporter_hooks.h) onto the facade's internal-event road.
void APMInstallReporterEventLogger();

#endif  // MEASUREMENT_CORE_REGISTRATION_H_
