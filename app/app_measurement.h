// Brings the measurement library into the app: registers it with the host framework, makes the
// app delegate's launch configure the host (which starts the library with the options of the main
// bundle: "ZEZUVIZO_APP_ID" and the collection switches), and sends the app's analytics events to
// the library's public facade. The program's entry calls it once, before the app launches.
#ifndef APP_APP_MEASUREMENT_H_
#define APP_APP_MEASUREMENT_H_

#include <chrono>

class AppMeasurement {
 public:
  static void install();
  // When the program stops normally: lets the library write what the app logged before the
  // process exits, waiting at most `bound`. False when the bound cut the wait short.
  static bool finishQueuedWork(std::chrono::milliseconds bound);
};

#endif  // APP_APP_MEASUREMENT_H_
