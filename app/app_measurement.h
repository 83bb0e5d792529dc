// Brings the measurement library into the app: registers it with the host framework, makes the
// app delegate's launch configure the host (which starts the library with the options of the main
// bundle: "ZEZUVIZO_APP_ID" and the collection switches), and sends the app's analytics events to
// the library's public facade. The program's entry calls it once, before the app launches.
#ifndef APP_APP_MEASUREMENT_H_
#define APP_APP_MEASUREMENT_H_

#include <chrono>
#include <cstdint>
#include <string>

class AppMeasurement {
 public:
  // What the wait at a stop found.
  struct Finish {
    bool ranInTime = true;      // false: the bound cut the wait short
    uint64_t failedWrites = 0;  // writes of the database that failed since install()
    uint64_t eventsLostToFailedStart =
        0;  // events of the run lost because the library never started
    uint64_t userPropertiesLostToFailedStart = 0;  // user properties set or removed, the same
    bool allSaved() const {
      return ranInTime && failedWrites == 0 && eventsLostToFailedStart == 0 &&
             userPropertiesLostToFailedStart == 0;
    }
    // What was not saved and why, for the person who stopped the program ("" when all was saved).
    std::string describe(std::chrono::seconds bound) const;
  };

  static void install();
  // When the program stops normally: lets the library write what the app logged before the
  // process exits, waiting at most `bound`.
  static Finish finishQueuedWork(std::chrono::milliseconds bound);
};

#endif  // APP_APP_MEASUREMENT_H_
