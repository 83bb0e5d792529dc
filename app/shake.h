// Shakes its content sideways when a flag turns true: `repeatCount` swings (right, then left) of
// `offsetRange` points over 90% of `duration`, then back to rest over the last 10%; then it prints
// the elapsed seconds, resets the flag to false and runs `onCompletion`. The password screens wrap
// their form in it (3 swings, 0.4 s, 10 points) so a wrong entry shakes the form.
//
// Each step is a linear animation (data for the renderer) followed by a wait on the main queue for
// the step's duration, so on the manual runtime the keyframes are reached by advancing the clock.
// Turning the flag false does not stop a running sequence; turning it true while one runs is no
// change and starts nothing. A negative repeat count counts as 0.
#ifndef APP_SHAKE_H_
#define APP_SHAKE_H_

#include <functional>

#include "platform/ui/binding.h"
#include "platform/ui/state.h"
#include "platform/ui/view.h"

struct Shake {
  platform::ui::Binding<bool> shake;
  int repeatCount = 3;
  double duration = 0.4;
  double offsetRange = 10;
  platform::ui::AnyView content;
  std::function<void()> onCompletion;
  platform::ui::State<double> xOffset = 0.0;

  platform::ui::AnyView body() const;
  // Runs the whole sequence (started by the flag turning true).
  void performShake() const;
};

#endif  // APP_SHAKE_H_
