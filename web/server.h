// The vault's browser front end: an HTTP server on 127.0.0.1 that shows a Scene as a web page and
// sends what the user does back to it.
//
//   GET  /?token=T    the address printed at start: swaps the token for the session cookie and
//                     sends the browser to "/" (the token leaves the address bar)
//   GET  /            the page, with the current screen
//   GET  /app.js, /app.css
//   GET  /events      server-sent events: "render" (the screen, each time the tree changes) and
//                     "link" (a link the app opened: https and mailto open in the browser)
//   POST /action      {"id": node, "action": ..., "value": ...} -> Scene::perform
//   POST /scene       {"phase": "active" | "background"}: the page shown or hidden
//   POST /upload?id=N a picker's files (multipart): staged, then handed to the picker as picked
//   GET  /file/H      a file of the current screen (preview, download), with byte ranges
//   GET  /thumb/H     a picture of the current screen (a thumbnail)
//
// Security (see access.h and renderer.h): loopback only; every request needs the session cookie
// (the page itself also accepts the token once) and a Host naming our address; every POST needs
// our Origin. While the vault is locked, or not active, files, pictures and uploads are refused
// with 403 (an upload that arrives anyway is deleted from staging). Every response says
// Cache-Control: no-store and nosniff; the page runs under a strict content security policy, and
// files that a browser would run are only ever served as plain text or as attachments.
//
// Threads: libmicrohttpd runs each connection on its own thread. Anything that touches the view
// tree hops onto the main queue and waits for its answer (with a time limit); the rendered screen
// is shared with the connection threads under a lock. start() and the destructor run on the main
// thread.
#ifndef WEB_SERVER_H_
#define WEB_SERVER_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "platform/ui/node.h"
#include "platform/ui/scene.h"
#include "platform/uikit/image.h"
#include "web/access.h"

struct MHD_Daemon;

namespace web {

struct WebServerOptions {
  // 0: the system picks a free port.
  uint16_t port = 0;
  // The vault's storage folder: the only place files are served from.
  std::filesystem::path fileRoot;
  // Where uploads are staged (made 0700 and emptied at start).
  std::filesystem::path stagingRoot;
  // The most one upload may bring, in bytes.
  uint64_t uploadLimit = uint64_t{2} << 30;
  // Main thread: whether the vault is locked (or has no password yet). Files, pictures and uploads
  // are refused while it is, and also while the application is not active.
  std::function<bool()> isLocked;
  // Main thread: the picture with pixels an image node shows, if any (thumbnails).
  std::function<std::shared_ptr<const platform::uikit::UIImage>(const platform::ui::Node&)>
      imageFor;
  // How long a request waits for the main queue before it gives up with 503.
  std::chrono::milliseconds mainQueueTimeout{10000};
  // How long a staged upload is kept at most when the import does not take it.
  std::chrono::seconds stagingLifetime{600};
};

class WebServer {
 public:
  static absl::StatusOr<std::unique_ptr<WebServer>> start(
      std::shared_ptr<platform::ui::Scene> scene, WebServerOptions options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  uint16_t port() const { return port_; }
  // The address to open: "http://127.0.0.1:<port>/?token=<token>".
  std::string address() const;
  const AccessToken& token() const { return token_; }

  // Internal: the state the connections share with the main thread, and the main-thread side.
  struct Shared;
  class Bridge;

 private:
  struct Connection;
  struct Handlers;

  WebServer(AccessToken token, AccessToken session);
  void stop();

  AccessToken token_;
  AccessToken session_;
  uint16_t port_ = 0;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Bridge> bridge_;
  ::MHD_Daemon* daemon_ = nullptr;
};

}  // namespace web

#endif  // WEB_SERVER_H_
