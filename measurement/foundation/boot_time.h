// Time since the device booted, in seconds, for the measurements that must not move when the user
// sets the wall clock: the hour-long upload suspension after a database failure, and ad exposure.
//
// It is read from the dispatch runtime's monotonic clock, which cannot fail and never runs
// backwards (on Linux it counts from boot), so tests move it with the manual clock. A caller that
// stores a mark treats a negative one as "unknown".
#ifndef MEASUREMENT_FOUNDATION_BOOT_TIME_H_
#define MEASUREMENT_FOUNDATION_BOOT_TIME_H_

// Seconds since boot, with sub-second resolution; never negative.
double APMTimeIntervalSinceBoot();

#endif  // MEASUREMENT_FOUNDATION_BOOT_TIME_H_
