// The render loop's entry point for everything that changes what the screens show: states,
// published properties, the presentation chain, the app state. Asks for one render pass of every
// window on the main queue; requests made before that pass runs are coalesced into it. Safe from
// any thread.
#ifndef PLATFORM_UI_UPDATE_H_
#define PLATFORM_UI_UPDATE_H_

namespace platform::ui {

void scheduleUpdate();

}  // namespace platform::ui

#endif  // PLATFORM_UI_UPDATE_H_
