// The Feedbacks framework: the short form that asks whether the user enjoys the app. The caller
// gives the app's name and two answers; the form calls exactly one of them, once, when the user
// answers ("Yes" or "Not really"), and does nothing else itself: closing the form is the caller's
// business (the answers do it).
//
// Our own stand-in for the framework, written from what the app expects of it; it runs here as it
// would on a device (a declarative view, driven by the test driver or the browser).
#ifndef PLATFORM_FEEDBACKS_FEEDBACKS_VIEW_H_
#define PLATFORM_FEEDBACKS_FEEDBACKS_VIEW_H_

#include <functional>
#include <string>

#include "platform/ui/state.h"
#include "platform/ui/view.h"

namespace feedbacks {

struct FeedbacksDependencies {
  std::string appName;
  std::function<void()> positive;
  std::function<void()> negative;
};

struct FeedbacksView {
  static constexpr char kPositiveTitle[] = "Yes";
  static constexpr char kNegativeTitle[] = "Not really";

  explicit FeedbacksView(FeedbacksDependencies dependencies)
      : dependencies(std::move(dependencies)) {}

  // "Enjoying <app name>?"
  std::string question() const;

  FeedbacksDependencies dependencies;
  // Set once an answer was given, so a second tap (or a tap on the other answer while the form
  // closes) answers nothing.
  platform::ui::State<bool> answered = false;
  platform::ui::AnyView body() const;
};

}  // namespace feedbacks

#endif  // PLATFORM_FEEDBACKS_FEEDBACKS_VIEW_H_
