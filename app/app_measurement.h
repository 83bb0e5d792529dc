// Brings the measurement library into the app: registers it with the host framework, makes the
// app delegate's launch configure the host (which starts the library with the options of the main
// bundle: "ZEZUVIZO_APP_ID" and the collection switches), and sends the app's analytics events to
// the library's public facade. The program's entry calls it once, before the app launches.
#ifndef APP_APP_MEASUREMENT_H_
#define APP_APP_MEASUREMENT_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "measurement/core/analytics.h"  // APMLostItems

class AppMeasurement {
 public:
  // What the wait at a stop found.
  struct Finish {
    bool ranInTime = true;     // false: the bound cut the wait short
    bool startFailed = false;  // the library could not start, and items were lost to it
    APMLostItems lost;         // the items of the run (since install()) not stored, by kind
    bool allSaved() const { return ranInTime && lost.total() == 0; }
    // What was not saved and why, for the person who stopped the program ("" when all was saved).
    std::string describe(std::chrono::seconds bound) const;
  };

  static void install();
  // When the program stops normally: lets the library write what the app logged before the
  // process exits, waiting at most `bound`.
  static Finish finishQueuedWork(std::chrono::milliseconds bound);
};

#endif  // APP_APP_MEASUREMENT_H_
