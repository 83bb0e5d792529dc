// The lock badge of the password screens: a blue disc with a yellow padlock symbol casting a soft
// shadow. It has no size of its own; its users frame it.
#ifndef APP_LOCK_ICON_H_
#define APP_LOCK_ICON_H_

#include "platform/ui/view.h"

struct LockIcon {
  double padding = 20;
  double shadowRadius = 2;

  platform::ui::AnyView body() const;
};

#endif  // APP_LOCK_ICON_H_
