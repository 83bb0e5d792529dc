// Invariants of what a locked vault serves (each names the row that fails without it):
// - Locked is the app's own rule (web/vault.cc) or the application not active: a page that went
//   hidden refuses files at once, before the app's lock has rendered
//   (ServerTest.TheHiddenPageIsTheSceneInTheBackgroundAndLocksFilesAtOnce).
// - While locked, files, thumbnails and uploads are refused with 403, and the screen pushed holds
//   nothing of the vault (ServerTest.WhileLockedFilesPicturesAndUploadsAreRefused).
// - Until a pass has run with the vault locked after the page went hidden, nothing is rendered: the
//   tree still shows the vault (ServerTest.UntilTheLockCoverIsDrawnNothingOfTheVaultIsRendered).
// - An upload is answered at its headers, before a byte of its body is read, while locked (403)
//   or when its picker is not showing (409)
//   (ServerTest.AnUploadIsRefusedBeforeItsBodyWhenLockedOrNoPickerIsOpen); one still arriving
//   when the vault locks is cut off and leaves nothing staged
//   (ServerTest.AnUploadStillArrivingWhenTheVaultLocksIsCutOffAndLeavesNothing).
#include "web/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "app/file_types.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/timer.h"
#include "platform/foundation/log.h"
#include "platform/foundation/url.h"
#include "platform/uikit/application.h"
#include "web/assets.h"
#include "web/files.h"
#include "web/log_limiter.h"
#include "web/multipart.h"
#include "web/renderer.h"
#include "web/screen_diff.h"
#include "web/staging.h"

namespace web {

namespace fs = std::filesystem;
using platform::uikit::UIApplication;
using platform::uikit::UIApplicationState;

namespace {

constexpr size_t kMaxJsonBody = kMaxRequestBytes;
// The longest reason a page may give for the files of an upload the vault did not take (the page
// cuts the server's own answer at 300 UTF-16 units, at most 900 bytes).
constexpr size_t kMaxHeldReason = 1024;
// An event stream looks this often whether its page has closed the connection (and says something
// at least every Options::streamKeepAlive).
constexpr auto kPeerCheck = absl::Milliseconds(250);
// A changed screen waits until no pass has changed it for kSettle, at most kSettleAtMost.
constexpr auto kSettle = absl::Milliseconds(40);
constexpr auto kSettleAtMost = absl::Milliseconds(250);

constexpr char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self'; "
    "media-src 'self'; frame-src 'self'; connect-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";
// Files shown in the page's frames: nothing in them may run.
constexpr char kFilePolicy[] =
    "sandbox; default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'; "
    "frame-ancestors 'self'";

// A staged file the import will not take, and why (the page shows it).
using NotImported = RefusedFile;

// Actions that hand file URLs to a picker: only an upload makes them, with its own staged files.
bool picksFiles(std::string_view action) {
  return action == "pick" || action == "pickImage" || action == "pickMovie";
}

// "pickImage" for a file the vault counts as a photo, "pickMovie" for a video, else empty.
std::string mediaKind(const fs::path& file) {
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  for (auto& ch : extension) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::optional<std::string> type =
      UTTypeCreatePreferredIdentifierForTag(kUTTagClassFilenameExtension, extension);
  if (!type) return "";
  if (UTTypeConformsTo(*type, kUTTypeImage)) return "pickImage";
  if (UTTypeConformsTo(*type, kUTTypeMovie)) return "pickMovie";
  return "";
}

constexpr char kNoSessionPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Marrow Vellum</title>"
    "</head><body><p>Open the address that Marrow Vellum printed when it "
    "started.</p></body></html>";

using Headers = std::vector<std::pair<std::string, std::string>>;

void addHeaders(MHD_Response* r, const Headers& headers) {
  for (const auto& [name, value] : headers) MHD_add_response_header(r, name.c_str(), value.c_str());
}

// What every response says, whatever it carries.
void addCommonHeaders(MHD_Response* r, bool frameable) {
  addHeaders(r, {{"Cache-Control", "no-store"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Referrer-Policy", "no-referrer"},
                 {"Cross-Origin-Resource-Policy", "same-origin"},
                 {"X-Frame-Options", frameable ? "SAMEORIGIN" : "DENY"}});
}

MHD_Result queue(MHD_Connection* c, unsigned status, MHD_Response* r) {
  MHD_Result result = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return result;
}

MHD_Result reply(MHD_Connection* c, unsigned status, std::string_view body, const char* contentType,
                 const Headers& extra = {}) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  addCommonHeaders(r, false);
  MHD_add_response_header(r, "Content-Type", contentType);
  addHeaders(r, extra);
  return queue(c, status, r);
}

MHD_Result text(MHD_Connection* c, unsigned status, std::string_view message) {
  return reply(c, status, message, "text/plain; charset=utf-8");
}

std::string header(MHD_Connection* c, const char* name) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  return v ? v : "";
}

bool hasHeader(MHD_Connection* c, const char* name) {
  return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name) != nullptr;
}

// libmicrohttpd's error lines: one per connection that fails, so a flood of connections would
// flood the log. At most kErrorLinesPerMinute a minute, then a count.
constexpr size_t kErrorLinesPerMinute = 20;

void logError(void* cls, const char* format, va_list args) {
  char message[512];
  std::vsnprintf(message, sizeof message, format, args);
  std::string_view text(message);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  static_cast<LogLimiter*>(cls)->admit(std::string(text));
}

std::string megabytes(uint64_t bytes) { return absl::StrCat(bytes / (1000 * 1000), " MB"); }

bool openableScheme(const platform::URL& url) {
  std::string s = url.scheme();
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s == "http" || s == "https" || s == "mailto";
}

}  // namespace

// --- State shared by the main thread and the connections -----------------------------------------

// A connection as the watchdog sees it: waiting for its headers, receiving a POST's body, or past
// both (serving, or an upload that has started).
enum class PeerStage { kHeaders, kBody, kServing, kDropped };

struct Peer {
  int fd = -1;
  PeerStage stage = PeerStage::kHeaders;
  platform::MonotonicTime deadline;
  uint64_t arrival = 0;
  bool upload = false;
};

struct WebServer::Shared {
  WebServerOptions options;
  std::shared_ptr<StagingArea> staging;
  std::unique_ptr<LogLimiter> errorLog;
  platform::dispatch::QueuePtr mainQueue;
  // The runtime's clock, for the deadlines of connections.
  std::shared_ptr<platform::Clock> clock;
  std::weak_ptr<Bridge> bridge;
  uint16_t port = 0;
  // Whether the last render found the vault locked: an upload stops reading at once.
  std::atomic<bool> locked{true};

  // The connections, by libmicrohttpd's handle. Their own lock, never held while waiting: a peer
  // is dropped by shutting its socket down, which wakes its thread; libmicrohttpd reports the
  // close (and the entry goes) before it closes the socket, so no other socket is ever hit.
  // Deadlines are on the runtime's monotonic clock (the machine's in the app): they bound what a
  // peer holds on the network. They are enforced whenever a connection arrives or a request
  // starts, and every fraction of a second by each open event stream.
  absl::Mutex peersMu;
  std::map<const MHD_Connection*, Peer> peers ABSL_GUARDED_BY(peersMu);
  uint64_t arrivals ABSL_GUARDED_BY(peersMu) = 0;
  uint64_t pushedOut ABSL_GUARDED_BY(peersMu) = 0;
  uint64_t late ABSL_GUARDED_BY(peersMu) = 0;
  uint64_t uploadBytes ABSL_GUARDED_BY(peersMu) = 0;

  // Whether the app still needs a file of the staged batch `folder`.
  bool inUse(const fs::path& folder) const { return options.inUse && options.inUse(folder); }

  void uploaded(size_t bytes) {
    absl::MutexLock lock(&peersMu);
    uploadBytes += bytes;
  }

  platform::MonotonicTime headerDeadline() const {
    return clock->monotonicNow() + options.headerTimeout;
  }

  void arrive(const MHD_Connection* c, int fd) {
    dropLate();
    const auto deadline = headerDeadline();
    absl::MutexLock lock(&peersMu);
    size_t waiting = 0;
    Peer* oldest = nullptr;
    for (auto& [key, p] : peers) {
      if (p.stage != PeerStage::kHeaders) continue;
      ++waiting;
      if (!oldest || p.arrival < oldest->arrival) oldest = &p;
    }
    if (waiting >= kMaxWaitingConnections && oldest && drop(*oldest)) ++pushedOut;
    peers[c] = Peer{fd, PeerStage::kHeaders, deadline, ++arrivals, false};
  }
  void leave(const MHD_Connection* c) {
    absl::MutexLock lock(&peersMu);
    peers.erase(c);
  }
  void setStage(const MHD_Connection* c, PeerStage stage, bool upload = false) {
    const auto deadline = headerDeadline();
    absl::MutexLock lock(&peersMu);
    auto it = peers.find(c);
    if (it == peers.end() || it->second.stage == PeerStage::kDropped) return;
    it->second.stage = stage;
    it->second.deadline = deadline;
    it->second.upload = upload;
  }
  // Drops the connections past their deadline for headers or a body's start.
  void dropLate() {
    const platform::MonotonicTime t = clock->monotonicNow();
    absl::MutexLock lock(&peersMu);
    for (auto& [key, p] : peers) {
      if ((p.stage == PeerStage::kHeaders || p.stage == PeerStage::kBody) && p.deadline <= t &&
          drop(p)) {
        ++late;
      }
    }
  }
  // Cuts off every upload in progress (the vault locked).
  void cutUploads() {
    absl::MutexLock lock(&peersMu);
    for (auto& [key, p] : peers) {
      if (p.upload) drop(p);
    }
  }
  // False when it was dropped before.
  bool drop(Peer& p) ABSL_EXCLUSIVE_LOCKS_REQUIRED(peersMu) {
    if (p.stage == PeerStage::kDropped) return false;
    p.stage = PeerStage::kDropped;
    if (p.fd >= 0) ::shutdown(p.fd, SHUT_RDWR);
    return true;
  }

  absl::Mutex mu;
  // Signalled on every change below and whenever a hop onto the main queue finishes.
  absl::CondVar changed;
  bool stopping ABSL_GUARDED_BY(mu) = false;
  uint64_t version ABSL_GUARDED_BY(mu) = 0;
  std::string screen ABSL_GUARDED_BY(mu);
  // Whether `screen` was drawn with the vault locked: the page then drops what it shows of the
  // vault outside the screen (a message naming a file).
  bool screenLocked ABSL_GUARDED_BY(mu) = true;
  // Links the app opened, for the event streams (each stream sends those after its start).
  std::vector<std::string> opened ABSL_GUARDED_BY(mu);
  // The event streams open now, by number.
  uint64_t lastStream ABSL_GUARDED_BY(mu) = 0;
  std::set<uint64_t> streams ABSL_GUARDED_BY(mu);
  uint64_t streamsEnded ABSL_GUARDED_BY(mu) = 0;

  bool streamOpen(uint64_t id) {
    absl::MutexLock lock(&mu);
    return streams.count(id) > 0;
  }
};

// Runs `work` on the main queue and waits for its answer; nullopt when the main queue did not get
// to it in time, the server is stopping, or the bridge is gone.
template <class T, class Work>
std::optional<T> onMain(const std::shared_ptr<WebServer::Shared>& shared, Work work);

// --- The main-thread side ------------------------------------------------------------------------

class WebServer::Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  struct ActionResult {
    absl::Status status;
    std::vector<std::string> opened;
  };
  enum class Pick { kTaken, kOpen, kLocked, kGone, kNotOneMedium, kFailed };

  Bridge(std::shared_ptr<platform::ui::Scene> scene, std::shared_ptr<Shared> shared)
      : scene_(scene), shared_(std::move(shared)) {}

  void setResourceQuery(std::string query) { resourceQuery_ = std::move(query); }

  void attach() {
    auto scene = scene_.lock();
    if (!scene) return;
    std::weak_ptr<Bridge> weak = weak_from_this();
    subscription_ = scene->subscribe([weak](const platform::ui::Snapshot&) {
      if (auto self = weak.lock()) self->render(/*afterPass=*/true);
    });
    openedSeen_ = UIApplication::shared()->openedURLs().size();
    presence_ = std::make_unique<platform::dispatch::Timer>(shared_->mainQueue, [weak] {
      if (auto self = weak.lock()) self->pageSilent();
    });
    render();
  }

  void detach() {
    presence_.reset();
    if (auto scene = scene_.lock(); scene && subscription_) scene->unsubscribe(subscription_);
    subscription_ = 0;
    // What was handed to the app stays for the imports still reading it (see WebServer::stop).
    staged_.clear();
  }

  bool locked() const {
    if (UIApplication::shared()->applicationState() != UIApplicationState::kActive) return true;
    return !shared_->options.isLocked || shared_->options.isLocked();
  }

  // `afterPass`: called for a pass that has just run, so the tree is as the app's state is now.
  void render(bool afterPass = false) {
    auto scene = scene_.lock();
    if (!scene) return;
    RenderInput input;
    input.snapshot = &scene->snapshot();
    for (const platform::ui::Node* n : scene->interactiveNodes()) input.interactive.insert(n->id);
    input.locked = locked();
    input.fileRoot = shared_->options.fileRoot;
    input.resourceQuery = resourceQuery_;
    shared_->locked = input.locked;
    if (input.locked) {
      // Uploads still arriving are cut off (their connections delete what they staged). One
      // already answered belongs to the import it was handed to, which goes on while locked.
      shared_->cutUploads();
    }
    RenderedScreen screen;
    // Gone from the foreground, the app locks on a later pass; until a pass has run with the
    // vault locked (its cover drawn), the tree still shows the vault, and nothing of it may reach
    // a page (a new event stream included): the screen stays empty.
    if (coverPending_ && afterPass && shared_->options.isLocked && shared_->options.isLocked()) {
      coverPending_ = false;
    }
    if (!(coverPending_ && input.locked)) screen = renderScreen(input, handles_);
    blank_ = screen.html.empty();
    resources_ = std::move(screen.resources);
    offered_ = std::move(screen.offered);
    std::vector<std::string> opened = newlyOpened();
    sweepStaged();
    absl::MutexLock lock(&shared_->mu);
    // A pass that changed nothing the page shows (a thumbnail of a file past the grid's window)
    // sends nothing.
    if (screen.html == shared_->screen && input.locked == shared_->screenLocked && opened.empty()) {
      return;
    }
    shared_->version++;
    shared_->screen = std::move(screen.html);
    shared_->screenLocked = input.locked;
    for (auto& url : opened) shared_->opened.push_back(std::move(url));
    shared_->changed.SignalAll();
  }

  ActionResult perform(int64_t id, const std::string& action, const std::string& value) {
    auto scene = scene_.lock();
    if (!scene) return {absl::UnavailableError("The vault's screen is gone."), {}};
    ActionResult result;
    // Picked files come only from an upload, which hands over the files it staged itself.
    if (picksFiles(action)) {
      result.status = absl::PermissionDeniedError("Files are chosen through the file chooser.");
      return result;
    }
    // Only what the screen the page shows offers: any other action a node accepts (a platform
    // view's own, one of a control the page never showed) is not the page's to send.
    if (!offered_.count({id, action})) {
      result.status = absl::FailedPreconditionError("not offered on the current screen");
      return result;
    }
    result.status = scene->perform(id, action, value);
    result.opened = newlyOpened();
    return result;
  }

  // A page's phase. "active" counts only from a page whose event stream is open; the page repeats
  // it every few seconds while it is shown, and the app leaves the foreground when it has not for
  // `presenceTimeout`. False when that stream is not open.
  bool setPhase(const std::string& phase, uint64_t stream) {
    auto app = UIApplication::shared();
    if (phase != "active") {
      leaveForeground(phase == "background");
      return true;
    }
    if (!shared_->streamOpen(stream)) return false;
    // A machine that slept in between (the wall clock moved on while the monotonic one stood,
    // and timers with it) counts as the page having gone: the vault locks before it shows again.
    auto clock = platform::dispatch::runtimeClock();
    const auto mono = clock->monotonicNow();
    const auto wall = clock->now();
    const auto timeout = shared_->options.presenceTimeout;
    // So does another page taking over from the one heard from: the first may have closed with its
    // stream's end not yet seen here, and that end is ignored once this page is the one heard from.
    if (activeStream_ != 0 &&
        (activeStream_ != stream || (wall - heardWall_) - (mono - heard_) > timeout)) {
      leaveForeground(true);
    }
    activeStream_ = stream;
    heard_ = mono;
    heardWall_ = wall;
    if (presence_) presence_->scheduleOnce(timeout);
    app->setApplicationState(UIApplicationState::kActive);
    // Shown again with no pass in between (a scene with no lock of its own): its screen is back.
    if (blank_ && !locked()) render();
    return true;
  }

  // The event stream `stream` has ended: if its page made the app active, the app leaves.
  void streamEnded(uint64_t stream) {
    if (stream != activeStream_) return;
    activeStream_ = 0;
    leaveForeground(true);
  }

  // The active page has not been heard from within `presenceTimeout`.
  void pageSilent() {
    activeStream_ = 0;
    leaveForeground(true);
  }

  // Whether an upload for picker `id` may start: the vault open and that picker showing.
  Pick canReceive(int64_t id) {
    if (locked()) return Pick::kLocked;
    auto scene = scene_.lock();
    const platform::ui::Node* node = scene ? scene->interactiveNode(id) : nullptr;
    if (!node ||
        !(node->accepts("pick") || node->accepts("pickImage") || node->accepts("pickMovie"))) {
      return Pick::kGone;
    }
    return Pick::kOpen;
  }

  // The resource a handle of the current screen stands for, unless the vault is locked.
  std::optional<Resource> resolve(const std::string& handle, bool* refused) {
    *refused = locked();
    if (*refused) return std::nullopt;
    auto it = resources_.find(handle);
    if (it == resources_.end()) return std::nullopt;
    return it->second;
  }

  // Hands staged files to the picker node `id`: a document picker takes them all as picked file
  // URLs, one per line; a photo picker takes one photo or one video.
  Pick pick(int64_t id, const fs::path& batch, const std::vector<fs::path>& files,
            const std::vector<std::string>& sentNames, std::vector<NotImported>* skipped) {
    auto scene = scene_.lock();
    if (locked()) return Pick::kLocked;
    const platform::ui::Node* node = scene ? scene->interactiveNode(id) : nullptr;
    if (!node) return Pick::kGone;
    std::string action;
    if (node->accepts("pick")) {
      action = "pick";
    } else if (node->accepts("pickImage") || node->accepts("pickMovie")) {
      // A photo or a video as the vault knows its kinds, whether or not a browser can show it
      // (HEIC, TIFF, camera raw, AVI...).
      const std::string kind = files.size() == 1 ? mediaKind(files.front()) : "";
      if (kind.empty()) return Pick::kNotOneMedium;
      action = kind;
    } else {
      return Pick::kGone;
    }
    // The import keeps what the vault holds and skips a file whose name is taken, by the vault
    // or by an earlier file of the same upload: the answer says so, and such a file is not handed
    // over (the app tells of the files it could not import itself, and each once).
    std::set<std::string> names;
    std::vector<std::string> urls;
    for (size_t i = 0; i < files.size(); ++i) {
      const fs::path& f = files[i];
      struct stat st {};
      const std::string name = f.filename().string();
      const std::string sent = i < sentNames.size() ? sentNames[i] : name;
      const fs::path there = shared_->options.fileRoot / name;
      // A name sent that the vault could not hold as it is says what it would have been stored as.
      const std::string as =
          sent == name ? "" : absl::StrCat("it would be stored as \"", name, "\"; ");
      if (::lstat(there.c_str(), &st) == 0) {
        skipped->push_back({sent, absl::StrCat(as, "a file of that name is already in the vault")});
        continue;
      }
      if (!names.insert(name).second) {
        skipped->push_back(
            {sent, absl::StrCat(as, "an earlier file of this upload has that name")});
        continue;
      }
      auto url = platform::URL::fileURL(f);
      if (!url.ok()) {
        platform::log(
            platform::LogLevel::kError,
            absl::StrCat("An upload could not be handed to the app: ", url.status().message()));
        return Pick::kFailed;
      }
      urls.push_back(url->string());
    }
    // Nothing left to import: the chooser closes as a cancelled one does.
    absl::Status status = urls.empty() ? scene->perform(id, "cancel", "")
                                       : scene->perform(id, action, absl::StrJoin(urls, "\n"));
    if (!status.ok()) {
      platform::log(platform::LogLevel::kError,
                    absl::StrCat("An upload could not be handed to the app: ", status.message()));
      skipped->clear();
      return Pick::kFailed;
    }
    staged_.push_back(batch);
    return Pick::kTaken;
  }

  // Runs on every render (the import's end reloads the file list, which renders). A batch handed
  // to the app goes once the app no longer needs it (its import has ended); the rest go when the
  // server is destroyed after the imports have ended, or at the next start.
  void sweepStaged() {
    std::erase_if(staged_, [&](const fs::path& folder) {
      if (shared_->inUse(folder)) return false;
      shared_->staging->remove(folder);
      return true;
    });
  }

 private:
  void leaveForeground(bool background) {
    if (presence_) presence_->cancel();
    auto app = UIApplication::shared();
    if (app->applicationState() == UIApplicationState::kBackground) return;
    app->setApplicationState(UIApplicationState::kInactive);
    if (background) app->setApplicationState(UIApplicationState::kBackground);
    // Not active is locked for files at once, and the screen is empty until the app's own lock
    // has rendered (a later pass than the one showing now).
    coverPending_ = true;
    render();
  }

  // Links the app asked to open since the last look that a browser may open.
  std::vector<std::string> newlyOpened() {
    const auto& all = UIApplication::shared()->openedURLs();
    std::vector<std::string> out;
    for (size_t i = openedSeen_; i < all.size(); ++i) {
      if (openableScheme(all[i].url)) out.push_back(all[i].url.string());
    }
    openedSeen_ = all.size();
    return out;
  }

  std::weak_ptr<platform::ui::Scene> scene_;
  std::shared_ptr<Shared> shared_;
  ResourceHandles handles_;
  std::map<std::string, Resource> resources_;
  std::set<std::pair<int64_t, std::string>> offered_;
  size_t openedSeen_ = 0;
  int subscription_ = 0;
  std::vector<fs::path> staged_;
  std::unique_ptr<platform::dispatch::Timer> presence_;
  // The event stream of the page that made the app active, and when that page last said so.
  uint64_t activeStream_ = 0;
  platform::MonotonicTime heard_;
  platform::WallTime heardWall_;
  // "session=<secret>": added to every file and picture URL of the screen.
  std::string resourceQuery_;
  // The app left the foreground and no pass has run with the vault locked since. Whether the
  // screen sent last is empty for that reason.
  bool coverPending_ = false;
  bool blank_ = false;
};

template <class T, class Work>
std::optional<T> onMain(const std::shared_ptr<WebServer::Shared>& shared, Work work) {
  // A request that gave up is never acted on later: the main queue starts the work only if the
  // request still waits, and a request whose work has started waits for it to end.
  struct Slot {
    bool started = false;
    bool done = false;
    bool abandoned = false;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  std::weak_ptr<WebServer::Bridge> weak = shared->bridge;
  shared->mainQueue->async([slot, shared, weak, work = std::move(work)]() mutable {
    {
      absl::MutexLock lock(&shared->mu);
      if (slot->abandoned) return;
      slot->started = true;
    }
    std::optional<T> value;
    if (auto bridge = weak.lock()) value = work(*bridge);
    absl::MutexLock lock(&shared->mu);
    slot->value = std::move(value);
    slot->done = true;
    shared->changed.SignalAll();
  });
  absl::MutexLock lock(&shared->mu);
  const absl::Time deadline = absl::Now() + absl::FromChrono(shared->options.mainQueueTimeout);
  while (!slot->done && !shared->stopping) {
    if (shared->changed.WaitWithDeadline(&shared->mu, deadline)) break;
  }
  while (!slot->done && slot->started && !shared->stopping) shared->changed.Wait(&shared->mu);
  if (!slot->done) {
    slot->abandoned = true;
    return std::nullopt;
  }
  return std::move(slot->value);
}

// --- Connections ---------------------------------------------------------------------------------

// One request from its headers to its answer; owned through libmicrohttpd's per-request pointer.
struct WebServer::Connection {
  bool started = false;
  std::string method;
  std::string path;
  std::string body;
  bool bodyTooLarge = false;
  // An upload in progress.
  int64_t pickId = 0;
  fs::path batch;
  std::unique_ptr<UploadReceiver> receiver;
  bool bodyStarted = false;
  bool handedOver = false;
  std::shared_ptr<Shared> shared;

  ~Connection() {
    receiver.reset();
    if (!batch.empty() && !handedOver) shared->staging->remove(batch);
  }
};

namespace {

// The event stream of one page. It starts by telling the page its number, which the page names
// when it says it is shown; when the stream ends, that page is gone.
struct EventStream {
  std::shared_ptr<WebServer::Shared> shared;
  uint64_t id = 0;
  int fd = -1;  // the connection's socket, to notice the page closing its end
  uint64_t sentVersion = 0;
  size_t openedSent = 0;
  std::string buffer;
  // The screen this stream sent last: later screens go as edits of it when those are smaller.
  std::string sentScreen;

  bool peerGone() const {
    if (fd < 0) return false;
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  static ssize_t read(void* cls, uint64_t, char* out, size_t max) {
    auto* s = static_cast<EventStream*>(cls);
    if (s->buffer.empty()) {
      auto& shared = *s->shared;
      absl::MutexLock lock(&shared.mu);
      const absl::Time keepAlive = absl::Now() + absl::FromChrono(shared.options.streamKeepAlive);
      // The peer is looked at every kPeerCheck however often the stream is woken in between:
      // every answer from the main queue wakes every stream, and while a page is at work that
      // would put the look off until the keep-alive, each closed stream keeping its connection
      // and its thread meanwhile (a page looking at the screen 20 times a second had dozens).
      absl::Time peerCheck = absl::Now() + kPeerCheck;
      while (!shared.stopping && shared.version == s->sentVersion &&
             shared.opened.size() <= s->openedSent) {
        shared.changed.WaitWithDeadline(&shared.mu, std::min(keepAlive, peerCheck));
        const absl::Time now = absl::Now();
        if (now >= peerCheck) {
          if (s->peerGone()) return MHD_CONTENT_READER_END_WITH_ERROR;
          shared.dropLate();
          peerCheck = now + kPeerCheck;
        }
        if (now >= keepAlive) break;
      }
      if (s->shared->stopping) return MHD_CONTENT_READER_END_OF_STREAM;
      if (s->shared->version != s->sentVersion && s->sentVersion != 0) {
        // Passes come in bursts (a reload, then each file's thumbnail): the screen is sent once
        // it has been still for a moment, so what a burst changes and changes back costs nothing.
        const absl::Time latest = absl::Now() + kSettleAtMost;
        uint64_t seen = shared.version;
        absl::Time still = absl::Now() + kSettle;
        while (!shared.stopping) {
          if (shared.version != seen) {
            seen = shared.version;
            still = absl::Now() + kSettle;
          }
          const absl::Time until = std::min(still, latest);
          if (absl::Now() >= until) break;
          shared.changed.WaitWithDeadline(&shared.mu, until);
        }
        if (shared.stopping) return MHD_CONTENT_READER_END_OF_STREAM;
      }
      if (s->shared->version != s->sentVersion) {
        const uint64_t base = s->sentVersion;
        s->sentVersion = s->shared->version;
        std::optional<nlohmann::json> edits;
        if (base != 0) edits = screenEdits(s->sentScreen, s->shared->screen);
        s->sentScreen = s->shared->screen;
        nlohmann::json data;
        const char* event = "render";
        if (edits) {
          event = "edit";
          data = {{"g", s->sentVersion}, {"base", base}, {"edits", std::move(*edits)}};
        } else {
          data = {{"g", s->sentVersion}, {"html", s->sentScreen}};
        }
        data["locked"] = s->shared->screenLocked;
        absl::StrAppend(&s->buffer, "event: ", event, "\ndata: ",
                        data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        "\n\n");
      }
      for (; s->openedSent < s->shared->opened.size(); ++s->openedSent) {
        nlohmann::json data = {{"url", s->shared->opened[s->openedSent]}};
        absl::StrAppend(&s->buffer, "event: link\ndata: ",
                        data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        "\n\n");
      }
      if (s->buffer.empty()) s->buffer = ": still here\n\n";
    }
    size_t n = std::min(max, s->buffer.size());
    std::memcpy(out, s->buffer.data(), n);
    s->buffer.erase(0, n);
    return static_cast<ssize_t>(n);
  }

  static void release(void* cls) {
    auto* s = static_cast<EventStream*>(cls);
    const std::shared_ptr<WebServer::Shared> shared = s->shared;
    const uint64_t id = s->id;
    delete s;
    {
      absl::MutexLock lock(&shared->mu);
      shared->streams.erase(id);
      if (shared->stopping) return;
    }
    std::weak_ptr<WebServer::Bridge> weak = shared->bridge;
    shared->mainQueue->async([weak, shared, id] {
      if (auto bridge = weak.lock()) bridge->streamEnded(id);
      absl::MutexLock lock(&shared->mu);
      ++shared->streamsEnded;
    });
  }
};

}  // namespace

struct WebServer::Handlers {
  static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                              const char*, const char* data, size_t* size, void** state) {
    auto* server = static_cast<WebServer*>(cls);
    auto* conn = static_cast<Connection*>(*state);
    if (!conn) {
      conn = new Connection();
      conn->shared = server->shared_;
      conn->method = method ? method : "";
      conn->path = url ? url : "";
      *state = conn;
    }
    if (!conn->started) {
      conn->started = true;
      server->shared_->setStage(c, conn->method == "POST" ? PeerStage::kBody : PeerStage::kServing);
      server->shared_->dropLate();
      return begin(*server, *conn, c);
    }
    if (*size != 0) {
      const bool go_on = consume(*server, *conn, c, data, *size);
      *size = 0;
      return go_on ? MHD_YES : MHD_NO;
    }
    return finish(*server, *conn, c);
  }

  static void onCompleted(void* cls, MHD_Connection* c, void** state, MHD_RequestTerminationCode) {
    delete static_cast<Connection*>(*state);
    *state = nullptr;
    // A kept-alive connection waits for its next request's headers, within the same bound.
    static_cast<WebServer*>(cls)->shared_->setStage(c, PeerStage::kHeaders);
  }

  static void onConnection(void* cls, MHD_Connection* c, void**,
                           MHD_ConnectionNotificationCode code) {
    auto& shared = *static_cast<WebServer*>(cls)->shared_;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      shared.arrive(c, info ? info->connect_fd : -1);
    } else {
      shared.leave(c);
    }
  }

  // The session secret, sent as a header (fetches) or, for what the browser fetches by itself
  // (event stream, files, pictures), in the query. Cookies are never looked at.
  static bool hasSession(const WebServer& server, MHD_Connection* c, bool get) {
    const char* sent = MHD_lookup_connection_value(c, MHD_HEADER_KIND, kSessionHeader);
    if (!sent && get)
      sent = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, kSessionParameter);
    return sent && server.session_.matches(sent);
  }

  // The headers are in: check who asks. GET answers now; POST reads its body first.
  static MHD_Result begin(WebServer& server, Connection& conn, MHD_Connection* c) {
    const uint16_t port = server.port_;
    if (!hostAllowed(header(c, MHD_HTTP_HEADER_HOST), port)) {
      return text(c, MHD_HTTP_MISDIRECTED_REQUEST, "This address is not served here.");
    }
    const bool get = conn.method == "GET" || conn.method == "HEAD";
    if (!get && conn.method != "POST") {
      return text(c, MHD_HTTP_METHOD_NOT_ALLOWED, "Method not allowed.");
    }
    if (get) {
      // The page and its assets hold nothing of the vault; the page holds the session secret
      // only when it is asked for with the printed token.
      if (conn.path == "/") {
        const char* token = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token");
        if (token && !server.token_.matches(token)) {
          return reply(c, MHD_HTTP_FORBIDDEN, kNoSessionPage, "text/html; charset=utf-8",
                       {{"Content-Security-Policy", "default-src 'none'"}});
        }
        return reply(c, MHD_HTTP_OK,
                     pageDocument(token ? server.session_.value() : "", kMaxJsonBody),
                     "text/html; charset=utf-8", {{"Content-Security-Policy", kPagePolicy}});
      }
      if (conn.path == "/app.js") {
        return reply(c, MHD_HTTP_OK, kAppJs, "text/javascript; charset=utf-8");
      }
      if (conn.path == "/app.css") return reply(c, MHD_HTTP_OK, kAppCss, "text/css; charset=utf-8");
      if (conn.path == "/favicon.ico") return reply(c, MHD_HTTP_NO_CONTENT, "", "image/x-icon");
    }
    if (!hasSession(server, c, get)) {
      return text(c, MHD_HTTP_FORBIDDEN,
                  "Open the address that Marrow Vellum printed when it started.");
    }
    if (get) return serve(server, conn, c);

    // Every change of state must come from our own page.
    if (!originAllowed(header(c, MHD_HTTP_HEADER_ORIGIN), port)) {
      return text(c, MHD_HTTP_FORBIDDEN, "Requests from other sites are refused.");
    }
    if (hasHeader(c, "Sec-Fetch-Site") && header(c, "Sec-Fetch-Site") != "same-origin") {
      return text(c, MHD_HTTP_FORBIDDEN, "Requests from other sites are refused.");
    }
    if (conn.path == "/upload") return beginUpload(server, conn, c);
    if (conn.path != "/action" && conn.path != "/scene" && conn.path != "/told") {
      return text(c, MHD_HTTP_NOT_FOUND, "Not found.");
    }
    const std::string type = header(c, MHD_HTTP_HEADER_CONTENT_TYPE);
    if (type.rfind("application/json", 0) != 0) {
      return text(c, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, "Expected JSON.");
    }
    return MHD_YES;
  }

  // False ends the connection: an upload still arriving when the vault locked is cut off (what it
  // staged goes with the connection).
  static bool consume(WebServer& server, Connection& conn, MHD_Connection* c, const char* data,
                      size_t size) {
    if (conn.receiver) {
      if (server.shared_->locked) return false;
      if (!conn.bodyStarted) {
        conn.bodyStarted = true;
        server.shared_->setStage(c, PeerStage::kServing, /*upload=*/true);
      }
      // After an error the rest is read and dropped, so the answer can say what went wrong.
      conn.receiver->write(std::string_view(data, size));
      server.shared_->uploaded(size);
      return true;
    }
    if (conn.body.size() + size > kMaxJsonBody) {
      conn.bodyTooLarge = true;
      return true;
    }
    conn.body.append(data, size);
    return true;
  }

  static MHD_Result finish(WebServer& server, Connection& conn, MHD_Connection* c) {
    if (conn.path == "/upload") return finishUpload(server, conn, c);
    if (conn.bodyTooLarge) return text(c, MHD_HTTP_CONTENT_TOO_LARGE, "The request is too large.");
    nlohmann::json body = nlohmann::json::parse(conn.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return text(c, MHD_HTTP_BAD_REQUEST, "The request is not valid JSON.");
    }
    if (conn.path == "/scene") {
      auto phase = body.find("phase");
      if (phase == body.end() || !phase->is_string() ||
          (*phase != "active" && *phase != "inactive" && *phase != "background")) {
        return text(c, MHD_HTTP_BAD_REQUEST, "Unknown phase.");
      }
      auto stream = body.find("stream");
      const uint64_t streamId =
          stream != body.end() && stream->is_number_unsigned() ? stream->get<uint64_t>() : 0;
      const std::string p = *phase;
      auto done = onMain<bool>(server.shared_,
                               [p, streamId](Bridge& b) { return b.setPhase(p, streamId); });
      if (!done) return text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "The vault app is busy.");
      if (!*done) return text(c, MHD_HTTP_CONFLICT, "The page's event stream is not open.");
      return reply(c, MHD_HTTP_OK, "{}", "application/json");
    }
    if (conn.path == "/told") return told(server, body, c);
    auto id = body.find("id");
    auto action = body.find("action");
    auto value = body.find("value");
    if (id == body.end() || !id->is_number_integer() || action == body.end() ||
        !action->is_string() || (value != body.end() && !value->is_string())) {
      return text(c, MHD_HTTP_BAD_REQUEST, "An action needs an id and an action name.");
    }
    const int64_t nodeId = id->get<int64_t>();
    const std::string act = *action;
    const std::string val = value == body.end() ? "" : value->get<std::string>();
    auto result = onMain<Bridge::ActionResult>(
        server.shared_, [nodeId, act, val](Bridge& b) { return b.perform(nodeId, act, val); });
    if (!result) return text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "The vault app is busy.");
    const absl::Status& s = result->status;
    if (s.ok()) {
      nlohmann::json out = {{"open", result->opened}};
      return reply(c, MHD_HTTP_OK,
                   out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                   "application/json");
    }
    // The page acted on a tree that has changed since: a new render is on its way.
    if (absl::IsNotFound(s) || absl::IsFailedPrecondition(s)) {
      return text(c, MHD_HTTP_CONFLICT, "The screen changed; try again.");
    }
    if (absl::IsPermissionDenied(s)) return text(c, MHD_HTTP_FORBIDDEN, std::string(s.message()));
    return text(c, MHD_HTTP_BAD_REQUEST, "The app cannot do that here.");
  }

  // The page has shown the refused files of an upload ({"read": N}, or only the first few of them:
  // {"read": N, "shown": K}), asks for those still unread ({"show": N}), which names files and so
  // is refused while the vault is locked, or names the files of an upload the vault did not take
  // at all ({"hold": [names], "reason": why}, refused or cut off whole: the page knows their
  // names, the app does not), which it keeps as it keeps refused files and answers their number
  // ({"told": N}). Holding reveals nothing, so it is taken while the vault is locked: that is
  // when an upload is cut off.
  static MHD_Result told(WebServer& server, const nlohmann::json& body, MHD_Connection* c) {
    const WebServerOptions& options = server.shared_->options;
    auto number = [&](const char* key) -> uint64_t {
      auto it = body.find(key);
      return it != body.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
    };
    if (const uint64_t read = number("read")) {
      auto shown = body.find("shown");
      const size_t count = shown != body.end() && shown->is_number_unsigned()
                               ? shown->get<size_t>()
                               : std::numeric_limits<size_t>::max();
      if (options.refusedRead) options.refusedRead(read, count);
      return reply(c, MHD_HTTP_OK, "{}", "application/json");
    }
    if (auto hold = body.find("hold"); hold != body.end()) {
      auto reason = body.find("reason");
      if (!hold->is_array() || hold->empty() || reason == body.end() || !reason->is_string() ||
          reason->get_ref<const std::string&>().size() > kMaxHeldReason) {
        return text(c, MHD_HTTP_BAD_REQUEST, "Expected \"hold\": names and a \"reason\".");
      }
      // The names of one upload at most, as an upload itself brings.
      if (hold->size() > kMaxUploadFiles) {
        return text(c, MHD_HTTP_CONTENT_TOO_LARGE,
                    absl::StrCat("Too many names at once: the limit is ", kMaxUploadFiles, "."));
      }
      std::vector<std::string> names;
      names.reserve(hold->size());
      for (const nlohmann::json& name : *hold) {
        if (!name.is_string()) return text(c, MHD_HTTP_BAD_REQUEST, "A name is not a string.");
        names.push_back(name.get<std::string>());
      }
      const uint64_t held =
          options.held ? options.held(names, reason->get<std::string>(), number("to")) : 0;
      return reply(c, MHD_HTTP_OK, nlohmann::json{{"told", held}}.dump(), "application/json");
    }
    const uint64_t show = number("show");
    if (!show) return text(c, MHD_HTTP_BAD_REQUEST, "Expected \"read\" or \"show\" and a number.");
    auto files = onMain<std::optional<std::vector<RefusedFile>>>(
        server.shared_,
        [show, shared = server.shared_](Bridge& b) -> std::optional<std::vector<RefusedFile>> {
          if (b.locked()) return std::nullopt;
          const WebServerOptions& o = shared->options;
          return o.unreadRefused ? o.unreadRefused(show) : std::vector<RefusedFile>{};
        });
    if (!files) return text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "The vault app is busy.");
    if (!*files) return text(c, MHD_HTTP_FORBIDDEN, "The vault is locked.");
    nlohmann::json skipped = nlohmann::json::array();
    for (const RefusedFile& f : **files)
      skipped.push_back({{"name", f.name}, {"reason", f.reason}});
    nlohmann::json out = {{"skipped", skipped}};
    return reply(c, MHD_HTTP_OK, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                 "application/json");
  }

  // --- Reading

  static MHD_Result serve(WebServer& server, Connection& conn, MHD_Connection* c) {
    const std::string& path = conn.path;
    if (path == "/events") {
      auto* stream = new EventStream{server.shared_};
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      stream->fd = info ? info->connect_fd : -1;
      {
        absl::MutexLock lock(&server.shared_->mu);
        stream->openedSent = server.shared_->opened.size();
        stream->id = ++server.shared_->lastStream;
        server.shared_->streams.insert(stream->id);
      }
      stream->buffer =
          absl::StrCat("retry: 1000\n\nevent: hello\ndata: {\"stream\":", stream->id, "}\n\n");
      MHD_Response* r = MHD_create_response_from_callback(
          MHD_SIZE_UNKNOWN, 16 * 1024, &EventStream::read, stream, &EventStream::release);
      addCommonHeaders(r, false);
      MHD_add_response_header(r, "Content-Type", "text/event-stream; charset=utf-8");
      return queue(c, MHD_HTTP_OK, r);
    }
    const bool file = path.rfind("/file/", 0) == 0;
    const bool thumb = path.rfind("/thumb/", 0) == 0;
    if (!file && !thumb) return text(c, MHD_HTTP_NOT_FOUND, "Not found.");
    const std::string handle = path.substr(file ? 6 : 7);
    struct Found {
      bool refused = false;
      std::optional<Resource> resource;
    };
    auto found = onMain<Found>(server.shared_, [handle](Bridge& b) {
      Found f;
      f.resource = b.resolve(handle, &f.refused);
      return f;
    });
    if (!found) return text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "The vault app is busy.");
    if (found->refused) return text(c, MHD_HTTP_FORBIDDEN, "The vault is locked.");
    if (!found->resource) return text(c, MHD_HTTP_NOT_FOUND, "Not found.");
    if (thumb != (found->resource->image != nullptr)) {
      return text(c, MHD_HTTP_NOT_FOUND, "Not found.");
    }
    if (thumb) return servePicture(c, *found->resource->image);
    return serveFile(server, c, found->resource->path);
  }

  static MHD_Result servePicture(MHD_Connection* c, const platform::uikit::UIImage& image) {
    static const char* kPictureTypes[] = {"image/png", "image/jpeg", "image/gif", "image/webp"};
    const char* type = "application/octet-stream";
    for (const char* t : kPictureTypes) {
      if (image.mimeType() == t) type = t;
    }
    return reply(c, MHD_HTTP_OK, image.data(), type, {{"Content-Security-Policy", kFilePolicy}});
  }

  static MHD_Result serveFile(WebServer& server, MHD_Connection* c, const fs::path& path) {
    // The file must still be a plain file inside the vault's folder, reached without links.
    // Opened without blocking: a FIFO in its place would wait for a writer for ever.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        !insideRoot(path, server.shared_->options.fileRoot)) {
      if (fd >= 0) ::close(fd);
      return text(c, MHD_HTTP_NOT_FOUND, "Not found.");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const char* as = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "as");
    const char* download = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "download");
    const ContentPolicy policy = contentPolicyFor(path);
    const std::string name = path.filename().string();

    Headers headers = {{"Accept-Ranges", "bytes"}};
    std::string type = policy.mimeType;
    bool attachment = download != nullptr;
    bool sandboxed = true;
    if (attachment) {
      // A download is never shown in our origin; what the browser would run gets a plain type.
      if (policy.active) type = "application/octet-stream";
    } else if (as && std::string_view(as) == "text") {
      type = "text/plain; charset=utf-8";
    } else if (policy.active) {
      attachment = true;
      type = "application/octet-stream";
    } else if (policy.viewer == Viewer::kPdf) {
      sandboxed = false;  // the browser's document viewer does not run in a sandboxed frame
    } else if (policy.viewer == Viewer::kText) {
      type = "text/plain; charset=utf-8";
    }
    headers.emplace_back("Content-Disposition", contentDisposition(attachment, name));
    if (sandboxed) headers.emplace_back("Content-Security-Policy", kFilePolicy);

    RangeRequest range = parseRange(header(c, MHD_HTTP_HEADER_RANGE), size);
    if (range.kind == RangeKind::kUnsatisfiable) {
      ::close(fd);
      MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
      addCommonHeaders(r, true);
      MHD_add_response_header(r, "Content-Range", absl::StrCat("bytes */", size).c_str());
      return queue(c, MHD_HTTP_RANGE_NOT_SATISFIABLE, r);
    }
    uint64_t offset = 0, length = size;
    unsigned status = MHD_HTTP_OK;
    if (range.kind == RangeKind::kPartial) {
      offset = range.range.first;
      length = range.range.last - range.range.first + 1;
      status = MHD_HTTP_PARTIAL_CONTENT;
      headers.emplace_back("Content-Range", absl::StrCat("bytes ", range.range.first, "-",
                                                         range.range.last, "/", size));
    }
    MHD_Response* r = MHD_create_response_from_fd_at_offset64(length, fd, offset);
    if (!r) {
      ::close(fd);
      return text(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "The file could not be read.");
    }
    addCommonHeaders(r, true);
    MHD_add_response_header(r, "Content-Type", type.c_str());
    addHeaders(r, headers);
    return queue(c, status, r);
  }

  static bool insideRoot(const fs::path& path, const fs::path& root) {
    char real[PATH_MAX], realRoot[PATH_MAX];
    if (!::realpath(path.parent_path().c_str(), real)) return false;
    if (!::realpath(root.c_str(), realRoot)) return false;
    const fs::path folder(real);
    return folder == fs::path(realRoot) || isInside(folder, fs::path(realRoot));
  }

  // --- Uploads

  static MHD_Result beginUpload(WebServer& server, Connection& conn, MHD_Connection* c) {
    const auto& shared = server.shared_;
    const char* id = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "id");
    if (!id || !absl::SimpleAtoi(id, &conn.pickId)) {
      return text(c, MHD_HTTP_BAD_REQUEST, "The upload names no picker.");
    }
    // The only real cost of an upload is the room it takes where it is staged (it is streamed to
    // its files, and the import copies them in steps). So a declared length is refused at once
    // only when the content it holds, at least the length less what the reader allows besides
    // content (boundaries, headers...), cannot fit in the free space there; a body sent in
    // chunks, or a disk that fills meanwhile, fails as its write does.
    uint64_t length = 0;
    const std::string declared = header(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (!declared.empty() && absl::SimpleAtoi(declared, &length)) {
      absl::StatusOr<uint64_t> room =
          shared->options.freeSpace ? shared->options.freeSpace() : shared->staging->freeBytes();
      if (room.ok() && length - std::min(length, kMaxFramingBytes) > *room) {
        return text(c, MHD_HTTP_INSUFFICIENT_STORAGE,
                    absl::StrCat("There is not enough free space for the upload: it is ",
                                 megabytes(length), " and ", megabytes(*room), " are free."));
      }
    }
    // Refused before a byte of the body is read while locked, or when that picker is not open.
    const int64_t pickId = conn.pickId;
    auto open = onMain<Bridge::Pick>(shared, [pickId](Bridge& b) { return b.canReceive(pickId); });
    if (!open) return text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "The vault app is busy.");
    if (*open == Bridge::Pick::kLocked) return text(c, MHD_HTTP_FORBIDDEN, "The vault is locked.");
    if (*open != Bridge::Pick::kOpen) {
      return text(c, MHD_HTTP_CONFLICT, "The file chooser is no longer open.");
    }
    std::optional<std::string> boundary =
        multipartBoundary(header(c, MHD_HTTP_HEADER_CONTENT_TYPE));
    if (!boundary) {
      return text(c, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, "Expected the files as multipart form data.");
    }
    shared->setStage(c, PeerStage::kBody, /*upload=*/true);
    auto batch = shared->staging->newBatch();
    if (!batch.ok()) return text(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "The upload could not start.");
    conn.batch = batch->path();
    conn.receiver = std::make_unique<UploadReceiver>(
        std::move(*batch), std::numeric_limits<uint64_t>::max(), std::move(*boundary));
    return MHD_YES;
  }

  static MHD_Result finishUpload(WebServer& server, Connection& conn, MHD_Connection* c) {
    conn.receiver->finish();
    const UploadReceiver::Error error = conn.receiver->error();
    std::vector<fs::path> files = conn.receiver->files();
    using Picked = std::pair<Bridge::Pick, std::vector<NotImported>>;
    std::optional<Picked> result;
    if (error == UploadReceiver::Error::kNone && !files.empty()) {
      const int64_t id = conn.pickId;
      const fs::path batch = conn.batch;
      std::vector<std::string> sent = conn.receiver->sentNames();
      result = onMain<Picked>(server.shared_, [id, batch, files, sent](Bridge& b) {
        Picked p;
        p.first = b.pick(id, batch, files, sent, &p.second);
        return p;
      });
    }
    std::optional<Bridge::Pick> picked;
    if (result) picked = result->first;
    if (picked && *picked == Bridge::Pick::kTaken) {
      conn.handedOver = true;
      std::vector<RefusedFile> refused;
      for (const UploadReceiver::Skipped& n : conn.receiver->skipped()) {
        refused.push_back({n.name, n.reason});
      }
      refused.insert(refused.end(), result->second.begin(), result->second.end());
      nlohmann::json skipped = nlohmann::json::array();
      for (const RefusedFile& n : refused) {
        skipped.push_back({{"name", n.name}, {"reason", n.reason}});
      }
      nlohmann::json out = {{"skipped", skipped}};
      // Unread until the page says it showed them: a page hidden, locked or reloaded first shows
      // them after the unlock, and a stop before that names them.
      const WebServerOptions& options = server.shared_->options;
      if (!refused.empty() && options.refused) {
        if (const uint64_t told = options.refused(refused)) out["told"] = told;
      }
      return reply(c, MHD_HTTP_OK,
                   out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                   "application/json");
    }
    // Refused for whatever reason: nothing of it stays, and it is gone before the answer.
    server.shared_->staging->remove(conn.batch);
    conn.batch.clear();
    if (error == UploadReceiver::Error::kTooMany) {
      return text(
          c, MHD_HTTP_CONTENT_TOO_LARGE,
          absl::StrCat("Too many files to import at once: the limit is ", kMaxUploadFiles, "."));
    }
    if (error != UploadReceiver::Error::kNone) {
      return text(c, MHD_HTTP_BAD_REQUEST, "The upload could not be read or stored.");
    }
    if (files.empty()) {
      std::string why;
      for (const UploadReceiver::Skipped& n : conn.receiver->skipped()) {
        absl::StrAppend(&why, why.empty() ? ": " : "; ", "\"", n.name, "\" ", n.reason);
      }
      return text(c, MHD_HTTP_BAD_REQUEST, absl::StrCat("No file was uploaded", why, "."));
    }
    if (!picked) return text(c, MHD_HTTP_SERVICE_UNAVAILABLE, "The vault app is busy.");
    switch (*picked) {
      case Bridge::Pick::kLocked:
        return text(c, MHD_HTTP_FORBIDDEN, "The vault is locked.");
      case Bridge::Pick::kGone:
        return text(c, MHD_HTTP_CONFLICT, "The file chooser is no longer open.");
      case Bridge::Pick::kNotOneMedium:
        return text(c, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE, "Choose one photo or one video.");
      default:
        break;
    }
    return text(c, MHD_HTTP_BAD_REQUEST, "The app did not take the files.");
  }
};

// --- The server ----------------------------------------------------------------------------------

WebServer::WebServer(AccessToken token, AccessToken session)
    : token_(std::move(token)), session_(std::move(session)) {}

absl::StatusOr<std::unique_ptr<WebServer>> WebServer::start(
    std::shared_ptr<platform::ui::Scene> scene, WebServerOptions options) {
  if (!scene) return absl::InvalidArgumentError("no scene to serve");
  if (options.fileRoot.empty() || options.stagingRoot.empty()) {
    return absl::InvalidArgumentError("the file and staging folders must be given");
  }
  absl::StatusOr<AccessToken> token = AccessToken::generate();
  if (!token.ok()) return token.status();
  absl::StatusOr<AccessToken> session = AccessToken::generate();
  if (!session.ok()) return session.status();
  auto staging = StagingArea::open(options.stagingRoot, options.stagingBase);
  if (!staging.ok()) return staging.status();

  std::unique_ptr<WebServer> server(new WebServer(std::move(*token), std::move(*session)));
  server->shared_ = std::make_shared<Shared>();
  server->shared_->options = std::move(options);
  server->shared_->staging = std::move(*staging);
  server->shared_->mainQueue = platform::dispatch::mainQueue();
  server->shared_->errorLog = std::make_unique<LogLimiter>(
      kErrorLinesPerMinute, std::chrono::minutes(1),
      [](const std::string& line) {
        platform::log(platform::LogLevel::kWarning, absl::StrCat("Web server: ", line));
      },
      platform::dispatch::globalQueue());
  server->shared_->clock = platform::dispatch::runtimeClock();
  server->bridge_ = std::make_shared<Bridge>(scene, server->shared_);
  server->bridge_->setResourceQuery(absl::StrCat(kSessionParameter, "=", server->session_.value()));
  server->shared_->bridge = server->bridge_;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server->shared_->options.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION |
                         MHD_USE_POLL | MHD_USE_ERROR_LOG;
  MHD_OptionItem items[] = {
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&logError),
       server->shared_->errorLog.get()},
      {MHD_OPTION_SOCK_ADDR, 0, &address},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Handlers::onCompleted),
       server.get()},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Handlers::onConnection),
       server.get()},
      {MHD_OPTION_CONNECTION_LIMIT, 64, nullptr},
      // Idle connections (an upload that stalled) end after a minute; event streams speak
      // every few seconds.
      {MHD_OPTION_CONNECTION_TIMEOUT, 60, nullptr},
      {MHD_OPTION_END, 0, nullptr},
  };
  // The port goes in as well as the address: libmicrohttpd names it when the bind fails.
  server->daemon_ =
      MHD_start_daemon(flags, server->shared_->options.port, nullptr, nullptr, &Handlers::onRequest,
                       server.get(), MHD_OPTION_ARRAY, items, MHD_OPTION_END);
  if (!server->daemon_) {
    return absl::UnavailableError(absl::StrCat("the web server could not listen on 127.0.0.1:",
                                               server->shared_->options.port));
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(server->daemon_, MHD_DAEMON_INFO_BIND_PORT);
  if (!info || info->port == 0) {
    server->stop();
    return absl::InternalError("the web server did not report its port");
  }
  server->port_ = info->port;
  server->shared_->port = info->port;
  server->bridge_->attach();
  return server;
}

WebServer::~WebServer() { stop(); }

void WebServer::stop() {
  stopServing();
  // Only what no import still reads: a batch of one not ended yet is left for the next start.
  if (shared_ && shared_->staging) {
    shared_->staging->clear(
        [shared = shared_](const fs::path& batch) { return shared->inUse(batch); });
  }
}

void WebServer::stopServing() {
  if (shared_) {
    absl::MutexLock lock(&shared_->mu);
    shared_->stopping = true;
    shared_->changed.SignalAll();
  }
  if (daemon_) {
    MHD_stop_daemon(daemon_);  // waits for the connection threads, which see `stopping`
    daemon_ = nullptr;
  }
  // The count of error lines not shown in the last window is said now, not lost.
  if (shared_ && shared_->errorLog) shared_->errorLog->flush();
  if (bridge_) {
    bridge_->detach();
    bridge_.reset();
  }
}

WebServerCounts WebServer::counts() const {
  WebServerCounts counts;
  {
    absl::MutexLock lock(&shared_->peersMu);
    counts.accepted = shared_->arrivals;
    counts.open = shared_->peers.size();
    counts.pushedOut = shared_->pushedOut;
    counts.late = shared_->late;
    counts.uploadBytes = shared_->uploadBytes;
  }
  absl::MutexLock lock(&shared_->mu);
  counts.streamsEnded = shared_->streamsEnded;
  return counts;
}

std::string WebServer::address() const {
  return absl::StrCat("http://127.0.0.1:", port_, "/?token=", token_.value());
}

}  // namespace web
