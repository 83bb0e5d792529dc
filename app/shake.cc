/*
 * Plays the shake as a chain of timed keyframes. When the flag turns true, body calls
 * performShake, which builds the keyframe list from the view's settings. It hands that list and a
 * copy of the view to a ShakeSequence, and only the main queue keeps that sequence alive between
 * steps. Each step animates xOffset to the keyframe's offset and then waits out the keyframe's
 * duration. After the last step it prints the elapsed seconds, clears the flag and calls
 * onCompletion.
 */
#include "app/shake.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "platform/dispatch/queue.h"
#include "platform/uikit/application.h"

using platform::ui::AnyView;

namespace {

// One running sequence: sets each keyframe, waits its duration on the main queue, then finishes.
// Only the queue holds it between steps.
class ShakeSequence : public std::enable_shared_from_this<ShakeSequence> {
 public:
  struct Keyframe {
    double seconds;
    double offset;
  };

  ShakeSequence(Shake view, std::vector<Keyframe> keyframes)
      : view_(std::move(view)),
        keyframes_(std::move(keyframes)),
        start_(platform::dispatch::runtimeClock()->nowSeconds()) {}

  void step(size_t index) {
    // The list always ends with the rest keyframe, so it is never empty and the sequence finishes
    // only after that keyframe's wait.
    if (index == keyframes_.size()) {
      finish();
      return;
    }
    const Keyframe k = keyframes_[index];
    platform::ui::withAnimation(platform::ui::Animation::linear(k.seconds),
                                [&] { view_.xOffset.set(k.offset); });
    auto wait = std::chrono::round<platform::Duration>(std::chrono::duration<double>(k.seconds));
    // The closure's strong pointer is the sequence's only owner, so the sequence lives exactly
    // until its last step has run.
    platform::dispatch::mainQueue()->asyncAfter(
        wait, [self = shared_from_this(), index] { self->step(index + 1); });
  }

 private:
  void finish() {
    // On the manual clock this is the sum of all keyframe durations, 0.4 for the defaults.
    double elapsed = platform::dispatch::runtimeClock()->nowSeconds() - start_;
    platform::uikit::consolePrint(absl::StrCat(elapsed));
    view_.shake.set(false);
    if (view_.onCompletion) view_.onCompletion();
  }

  Shake view_;  // a copy: it keeps the live view's state
  std::vector<Keyframe> keyframes_;
  double start_;
};

}  // namespace

AnyView Shake::body() const {
  return content.offset(xOffset.get(), 0)
      .onChange<bool>(shake.get(), [self = *this](const bool& v) {
        if (v) self.performShake();
      });
}

void Shake::performShake() const {
  const int n = std::max(repeatCount, 0);
  const double d = duration;
  const double r = offsetRange;
  std::vector<ShakeSequence::Keyframe> keyframes;
  if (n > 0) {
    // With the defaults 3 swings and 0.4 s, swing is 0.12, so this gives six 60 ms steps
    // alternating +10 and -10, then 40 ms at 0.
    const double swing = 0.9 * d / n;
    for (int i = 0; i < n; ++i) {
      keyframes.push_back({swing * 0.5, r});
      keyframes.push_back({swing * 0.5, -r});
    }
  }
  keyframes.push_back({d * 0.1, 0});
  std::make_shared<ShakeSequence>(*this, std::move(keyframes))->step(0);
}
