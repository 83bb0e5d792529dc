// The vault's browser front end: an HTTP server on 127.0.0.1 that shows a Scene as a web page and
// sends what the user does back to it.
//
//   GET  /?token=T    the address printed at start: the page, holding this run's session secret
//                     (the page keeps it in its tab's session storage and cleans the address bar)
//   GET  /            the page without a secret (a reload finds the secret in session storage)
//   GET  /app.js, /app.css
//   GET  /events      server-sent events: "hello" (this stream's number), "render" (the screen,
//                     each time the tree changes) and "link" (a link the app opened)
//   POST /action      {"id": node, "action": ..., "value": ...} -> Scene::perform
//   POST /scene       {"phase": "active", "stream": N} | {"phase": "background"}: the page shown
//                     (sent again every few seconds while it is) or hidden
//   POST /upload?id=N a picker's files (multipart): staged, then handed to the picker as picked;
//                     the answer names the files the import will not take ("skipped") and the
//                     number they are kept unread under ("told")
//   POST /told        {"read": N}: the page has shown the files of N; {"show": N}: those of N still
//                     unread (a page shown again after a reload; refused while locked);
//                     {"hold": [names], "reason": why, "to": N}: the names of an upload the vault
//                     did not take, kept under N or a new number (the answer's "told")
//   GET  /file/H      a file of the current screen (preview, download), with byte ranges
//   GET  /thumb/H     a picture of the current screen (a thumbnail)
//
// Security (see access.h and renderer.h): loopback only; every request but the page and its two
// assets needs the session secret, sent explicitly: the header X-Vault-Session, or (for the event
// stream and the file and picture URLs, which a browser fetches itself) the query parameter
// "session". Cookies are never read: a browser sends a 127.0.0.1 cookie to every port of that
// address, so another local server would receive it. Every request needs a Host naming our
// address; every POST needs our Origin. While the vault is locked, or not active, files, pictures
// and uploads are refused with 403, and an upload still arriving is cut off and deleted (one
// already answered stays with the import it was handed to). Every
// response says Cache-Control: no-store and nosniff; the page runs under a strict content
// security policy, and files that a browser would run are only ever served as plain text or as
// attachments.
//
// Locking fails closed: the app counts as active only while the page that said so keeps its event
// stream open and repeats itself; when that stream ends, when the page has been silent past
// `presenceTimeout`, or when the machine slept, the app goes to the background (which locks it).
//
// Bounded resources: a connection must deliver its headers (and a POST the start of its body)
// within `headerTimeout` (on the runtime's monotonic clock, checked as connections arrive and
// requests start, and by each open event stream several times a second); at most
// kMaxWaitingConnections wait for their headers at once (a new one drops the oldest), and
// libmicrohttpd caps connections as a whole. Uploads are checked (vault open, picker showing)
// before a byte of their body is read. counts() tells what the server did with its connections.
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
#include <vector>

#include "absl/status/statusor.h"
#include "platform/ui/node.h"
#include "platform/ui/scene.h"
#include "platform/uikit/image.h"
#include "web/access.h"

struct MHD_Daemon;

namespace web {

// A file an upload brought that the import will not take, and why.
// The most bytes the body of a request other than an upload may have (the page is told it, and
// cuts what it sends into pieces within it).
inline constexpr size_t kMaxRequestBytes = 64 * 1024;

struct RefusedFile {
  std::string name;
  std::string reason;
  bool operator==(const RefusedFile&) const = default;
};

struct WebServerOptions {
  // 0: the system picks a free port.
  uint16_t port = 0;
  // The vault's storage folder: the only place files are served from.
  std::filesystem::path fileRoot;
  // Where uploads are staged (made 0700 and emptied at start).
  std::filesystem::path stagingRoot;
  // The folder the staging root lies in (the data folder); the way from it to the root is walked
  // without following links. Empty: the root's parent.
  std::filesystem::path stagingBase;
  // How many bytes the staging folder's file system has free for an upload. Empty: what statvfs
  // says this user may still write there. An upload whose declared length cannot fit in it is
  // refused at its headers; there is no other cap on what an upload may bring.
  std::function<absl::StatusOr<uint64_t>()> freeSpace;
  // Main thread: whether the vault is locked (or has no password yet). Files, pictures and uploads
  // are refused while it is, and also while the application is not active.
  std::function<bool()> isLocked;
  // How long a request waits for the main queue before it gives up with 503.
  std::chrono::milliseconds mainQueueTimeout{10000};
  // Whether the app still needs a file inside a staged upload's folder (an import of it has not
  // ended): an upload handed to the app is removed only once it does not, whatever happens
  // meanwhile (a lock, the end of serving, another page). Empty: the app needs none once it has
  // taken them.
  std::function<bool(const std::filesystem::path& folder)> inUse;
  // The files an upload's answer names, and those of an upload refused or cut off whole that its
  // page names, are the app's unread failures too (a stop names them) until the page says it has
  // shown them: `refused` takes them (any thread) and returns their number (0: none kept),
  // `refusedRead` marks the first `shown` of a number read, and `unreadRefused` gives those of a
  // number still unread. Empty: nothing is kept, and the answer has no number.
  std::function<uint64_t(const std::vector<RefusedFile>& files)> refused;
  // The names of an upload the vault did not take at all, as its page gives them ({"hold"}, in
  // pieces within kMaxRequestBytes): kept with `reason` under `to` when that number may still take
  // them, else under a new one, which is returned (0: none kept).
  std::function<uint64_t(const std::vector<std::string>& names, const std::string& reason,
                         uint64_t to)>
      held;
  std::function<void(uint64_t told, size_t shown)> refusedRead;
  std::function<std::vector<RefusedFile>(uint64_t told)> unreadRefused;
  // How long the active page may go unheard before the app goes to the background.
  std::chrono::milliseconds presenceTimeout{10000};
  // How long a connection may take to deliver its headers, and a POST the start of its body.
  std::chrono::milliseconds headerTimeout{10000};
  // An event stream says something at least this often (a comment line when nothing changed).
  std::chrono::milliseconds streamKeepAlive{5000};
};

// Connections that may wait for their headers at once; one more drops the oldest of them.
inline constexpr size_t kMaxWaitingConnections = 16;

// What the server did with its connections so far, for tests and diagnostics.
struct WebServerCounts {
  uint64_t accepted = 0;      // connections taken
  size_t open = 0;            // connections not yet closed
  uint64_t pushedOut = 0;     // dropped while waiting for headers, for a newer arrival
  uint64_t late = 0;          // dropped for missing the deadline of their headers or body's start
  uint64_t streamsEnded = 0;  // event streams whose end the main thread has taken note of
  uint64_t uploadBytes = 0;   // bytes of upload bodies handed to their receivers
};

// The header that carries the session secret, and the query parameter used where a browser
// fetches by itself (event stream, files, pictures).
inline constexpr char kSessionHeader[] = "X-Vault-Session";
inline constexpr char kSessionParameter[] = "session";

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
  // This run's session secret (the page receives it with the printed address).
  const AccessToken& session() const { return session_; }
  // Any thread.
  WebServerCounts counts() const;

  // Stops taking requests and ends the open ones, as the destructor does, but keeps the staged
  // uploads: an import still copying them can finish. The destructor removes those the app no
  // longer needs (the rest go at the next start). Main thread.
  void stopServing();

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
