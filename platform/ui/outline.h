// The text renderer: an indented outline of what takes input now (the interactive layer, or the
// open menu), one node per line, for failure messages and a few snapshots of main screens.
//
//   NavigationLevel title="Marrow Vellum"
//     VStack
//       Text "No Files" font=system(24,black,default) foregroundColor=gray
//       Button [tap]
//         Image plus (system)
//
// Composite views and empty views are left out (their content is shown in their place); hidden and
// occluded parts are left out. With `ids`, each line starts with the node id.
#ifndef PLATFORM_UI_OUTLINE_H_
#define PLATFORM_UI_OUTLINE_H_

#include <string>

#include "platform/ui/node.h"

namespace platform::ui {

struct OutlineOptions {
  bool ids = false;
  bool modifiers = true;  // font, colours, frame, ... as name=value
};

std::string outline(const Snapshot& snapshot, const OutlineOptions& options = {});
std::string outline(const Node& root, const OutlineOptions& options = {});

}  // namespace platform::ui

#endif  // PLATFORM_UI_OUTLINE_H_
