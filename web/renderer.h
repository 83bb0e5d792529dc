// The browser renderer: the published view tree (platform/ui/node.h) as HTML.
//
// renderScreen() turns one Snapshot into the inner HTML of the page's screen element. The browser
// does the layout: stacks become flex boxes, z-stacks grids with one cell, grids CSS grids,
// symbols inline SVG; colours, fonts, frames and padding become inline CSS built from numbers and
// fixed words only. Every text of the tree is escaped (html.h).
//
// What is left out, because the vault exists to hide files:
//   - hidden parts (navigation levels under the top one) and occluded parts (layers of a z-stack
//     under one that covers the screen, such as the vault under the lock screen): nothing of them,
//     not even a count, is written;
//   - presented layers flagged presenterHidden (a sheet of the vault while a cover is up);
//   - while `locked`, every file and picture of the vault: no handle is made at all.
//
// Input: nodes that take input now carry data-id (the node id, the handle Scene::perform takes)
// and data-act (the action the page posts); the rest of the page is inert. Files and pictures are
// fetched by opaque handles, valid only while the render that made them is the current one.
#ifndef WEB_RENDERER_H_
#define WEB_RENDERER_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ui/node.h"
#include "platform/uikit/image.h"

namespace web {

// What a handle stands for: a file of the vault, or a picture held in memory (a thumbnail).
struct Resource {
  std::filesystem::path path;
  std::shared_ptr<const platform::uikit::UIImage> image;
};

// Opaque handles (128 random bits, hex), the same for the same file or picture from one screen to
// the next while it stays on screen (a lock in between included), so the browser keeps what it
// already shows. A file's handle goes when an open screen without the file is rendered (a screen's
// handles are all a request can reach),
// so a long run keeps as many as one screen shows, not one for every file ever shown. Main thread.
class ResourceHandles {
 public:
  std::string forFile(const std::filesystem::path& path);
  std::string forImage(const std::shared_ptr<const platform::uikit::UIImage>& image);
  // Forgets the files not among `resources` (a rendered screen's).
  void keepFilesOf(const std::map<std::string, Resource>& resources);
  size_t fileCount() const { return files_.size(); }

 private:
  static std::string fresh();
  std::map<std::filesystem::path, std::string> files_;
  std::map<const platform::uikit::UIImage*,
           std::pair<std::weak_ptr<const platform::uikit::UIImage>, std::string>>
      images_;
};

struct RenderInput {
  const platform::ui::Snapshot* snapshot = nullptr;
  // The nodes that take input now (Scene::interactiveNodes()).
  std::set<int64_t> interactive;
  // The vault is locked (or has no password yet): no file or picture of it may be reached.
  bool locked = true;
  // Files are served only from inside this folder (the vault's storage folder).
  std::filesystem::path fileRoot;
  // A query added to every file and picture URL ("session=..."): the browser fetches those by
  // itself, so they carry the page's credential.
  std::string resourceQuery;
};

struct RenderedScreen {
  uint64_t generation = 0;
  std::string html;
  std::map<std::string, Resource> resources;
  // Every (node id, action) the page may post back for this screen: what its controls carry
  // (node 0 for closing a sheet or a menu). Picking files is not among them: that is an upload's.
  std::set<std::pair<int64_t, std::string>> offered;
};

RenderedScreen renderScreen(const RenderInput& input, ResourceHandles& handles);

// The page: head, style sheet, script and an empty screen, which the first render over the event
// stream fills. A non-empty `session` is handed to the page's script (meta "vault-session"), and
// so is the most bytes a request's body may have (meta "vault-request-bytes"), which the script
// cuts what it sends to.
std::string pageDocument(std::string_view session, size_t requestBytes);

// The activity type a share sheet completes with when the user downloads its file.
inline constexpr char kDownloadActivity[] = "com.marrowvellum.web.download";

}  // namespace web

#endif  // WEB_RENDERER_H_
