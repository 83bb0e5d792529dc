/*
 * Stacks a blue circle at 0.75 opacity under a yellow padlock symbol that fits within the given
 * padding. The padding and shadow radius come from the struct, so each screen can tune them.
 */
#include "app/lock_icon.h"

using platform::ui::AnyView;
using platform::ui::Circle;
using platform::ui::Color;
using platform::ui::ContentMode;
using platform::ui::SystemImage;
using platform::ui::ZStack;

AnyView LockIcon::body() const {
  return ZStack({
      Circle().fill(Color::blue().withOpacity(0.75)),
      SystemImage("lock.fill")
          .resizable()
          .aspectRatio(ContentMode::kFit)
          .foregroundColor(Color::yellow())
          .shadow(Color::black().withOpacity(0.33), shadowRadius, 0, 0)
          .padding(padding),
  });
}
