// VUZAvavodu: the utilities' HTTP client, as the measurement library uses it for its uploads,
// configuration fetches and attribution requests.
//
// The real implementation runs each request with libcurl on a global dispatch queue and hands the
// outcome to the caller's queue. Every request ends in exactly one call of its completion: on
// success, on an HTTP error status, on a timeout, on a cancel, on a refused URL and on a broken
// connection. Only HTTPS is spoken, except plain HTTP to the loopback address (127.0.0.1 or ::1),
// which the tests' local server uses. Redirects are not followed, certificates are always verified
// (against the system's authorities, or a CA file the caller names), and a response body is capped.
//
// Reachability: the object answers whether the device is online (an interface other than loopback
// is up, or the reachability host is the loopback address); one look at the interfaces answers
// for a second, so that frequent questions do not each cost a system call. While an object has a
// reachability delegate, one watcher thread of the process looks at the interfaces every two
// seconds and tells the delegate when the object's answer changed since the delegate was set. Tests
// set the answer for the whole process with setNetworkConnectedOverride(), which tells every
// object's delegate at once (the watcher stays quiet while an override is set), or stand in for the
// interfaces with setInterfaceProbeForTesting().
#ifndef PLATFORM_UTILITIES_NETWORK_H_
#define PLATFORM_UTILITIES_NETWORK_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/queue.h"

// Status codes the callers compare with.
inline constexpr int kVUZAvavoduHTTPStatusOK = 200;
inline constexpr int kVUZAvavoduHTTPStatusNoContent = 204;
inline constexpr int kVUZAvavoduHTTPStatusNotModified = 304;
inline constexpr int kVUZAvavoduHTTPStatusNotFound = 404;
inline constexpr int kVUZAvavoduHTTPStatusCodeCannotAcceptTraffic = 429;
inline constexpr int kVUZAvavoduHTTPStatusCodeUnavailable = 503;

// Header names compare without regard to case.
struct VUZHeaderNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using VUZHeaderFields = std::map<std::string, std::string, VUZHeaderNameLess>;

// The HTTP part of a response.
struct VUZHTTPResponse {
  std::string url;
  int statusCode = 0;
  // The Content-Length the server announced, -1 when it announced none.
  int64_t expectedContentLength = -1;
  VUZHeaderFields allHeaderFields;
};

// Response (absent when no HTTP response arrived), body, and the error: OK for every completed HTTP
// exchange, whatever its status; Cancelled, DeadlineExceeded (see setTimeoutInterval), Unavailable
// (no connection, or the connection broke), InvalidArgument (URL refused) or ResourceExhausted
// (body too large) otherwise. A body refused for its size refuses only the body: the response, with
// the status and headers the server sent before it, is still handed over (with an empty body), so a
// caller tells a success too large to read (asking again brings the same) from an error page too
// large to read (whose status keeps its meaning: a 503 is still a 503).
using VUZCompletionHandler =
    std::function<void(const std::optional<VUZHTTPResponse>& response, const std::string& data,
                       const absl::Status& error)>;

// What a request does with its response's body.
enum class VUZResponseBody { kKeep, kDiscard };

class VUZAvavoduReachabilityDelegate {
 public:
  virtual ~VUZAvavoduReachabilityDelegate() = default;
  // The connected state may have changed. Called on any thread.
  virtual void reachabilityDidChange() = 0;
};

class VUZAvavoduLoggerDelegate {
 public:
  virtual ~VUZAvavoduLoggerDelegate() = default;
  // Network messages (codes 901000 and up) for the owner's log.
  virtual void VUZAvavodu_logWithLevel(int64_t level, int64_t messageCode,
                                       std::string_view message) = 0;
};

class VUZAvavodu : public std::enable_shared_from_this<VUZAvavodu> {
 public:
  // Response bodies beyond this size fail with ResourceExhausted, unless the object is told
  // otherwise.
  static constexpr size_t kMaxResponseBytes = size_t{32} << 20;
  static constexpr double kDefaultTimeoutSeconds = 60;

  // A network object whose reachability is judged for `host` (empty: no particular host).
  static std::shared_ptr<VUZAvavodu> initWithReachabilityHost(std::string_view host);
  static std::shared_ptr<VUZAvavodu> init();
  ~VUZAvavodu();
  VUZAvavodu(const VUZAvavodu&) = delete;
  VUZAvavodu& operator=(const VUZAvavodu&) = delete;

  void setLoggerDelegate(std::weak_ptr<VUZAvavoduLoggerDelegate> delegate);
  void setIsDebugModeEnabled(bool enabled) { debugMode_.store(enabled); }
  bool isDebugModeEnabled() const { return debugMode_.load(); }

  bool isNetworkConnected() const;
  void setReachabilityDelegate(std::weak_ptr<VUZAvavoduReachabilityDelegate> delegate);

  // A request of this object has not completed yet.
  bool hasUploadInProgress() const { return inFlight_.load() > 0; }
  // The request's timeout, for later requests; non-positive or NaN values restore the default.
  // It is an idle timeout: a request fails with DeadlineExceeded when connecting takes longer, or
  // when no byte has moved either way (sent or received, or the answer awaited) for that long. A
  // transfer whose bytes keep moving runs on, up to a bound on the whole transfer that no honest
  // transfer reaches: twice the timeout, plus the request's bytes (its payload, and its reply's cap
  // unless the body is discarded) at 8 KiB/s, at most four hours; past it, DeadlineExceeded too.
  // The bound is kept on the clock of the dispatch runtime the request runs under.
  void setTimeoutInterval(double seconds);
  double timeoutInterval() const;
  // Responses whose body is larger, as it arrives or as it inflates, fail with
  // ResourceExhausted; applies to later requests.
  void setMaximumResponseSize(size_t bytes);
  // Certificates to trust instead of the system's (a PEM file); empty restores the system's.
  void setCACertificatesFile(std::filesystem::path file);

  // Starts a request and returns its identifier. The completion runs once, on `queue`, as an item
  // labelled `completionLabel` (by default the caller's line; platform/dispatch/queue.h). There are
  // no background transfers here; `usingBackgroundSession` is accepted and has no effect. With
  // VUZResponseBody::kDiscard the response's body is not kept: the transfer ends as soon as the
  // status and headers are in, the completion gets an empty body whatever the body's size, and no
  // compressed encoding is asked for. For requests whose status alone decides (uploads).
  // `maxResponseBytes` is the request's own cap on its body (the object's cap when it is larger
  // or not given). The cap counts the body's bytes as they arrive and again as they inflate: the
  // transfer ends with ResourceExhausted at the first byte past it either way, so no more than the
  // cap is ever received, inflated or held for the request.
  std::string postURL(
      std::string_view url, const std::map<std::string, std::string>& headers, std::string payload,
      platform::dispatch::QueuePtr queue, bool usingBackgroundSession,
      VUZCompletionHandler completion, VUZResponseBody body = VUZResponseBody::kKeep,
      std::optional<size_t> maxResponseBytes = std::nullopt,
      platform::dispatch::ItemLabel completionLabel = platform::dispatch::ItemLabel::here());
  std::string postURL(
      std::string_view url, std::string payload, platform::dispatch::QueuePtr queue,
      bool usingBackgroundSession, VUZCompletionHandler completion,
      platform::dispatch::ItemLabel completionLabel = platform::dispatch::ItemLabel::here());
  std::string getURL(
      std::string_view url, const std::map<std::string, std::string>& headers,
      platform::dispatch::QueuePtr queue, bool usingBackgroundSession,
      VUZCompletionHandler completion, std::optional<size_t> maxResponseBytes = std::nullopt,
      platform::dispatch::ItemLabel completionLabel = platform::dispatch::ItemLabel::here());

  // Ends a running request with Cancelled (its completion still runs once). False for an unknown or
  // finished request.
  bool cancelRequestWithID(const std::string& requestID);
  void cancelAllRequests();

  // Background transfers do not exist here: the handler runs at once.
  static void handleEventsForBackgroundURLSessionID(std::string_view sessionID,
                                                    std::function<void()> completionHandler);

  // Process-wide reachability answer for tests (nullopt: ask the machine). Every live object's
  // reachability delegate hears of the change.
  static void setNetworkConnectedOverride(std::optional<bool> connected);

  // Stands in for the machine's interfaces (nullptr: look at them again); the watcher sees the
  // probe's answer at its next look. For tests, like the interval below (nullopt: two seconds).
  static void setInterfaceProbeForTesting(std::function<bool()> probe);
  static void setReachabilityPollIntervalForTesting(std::optional<std::chrono::milliseconds> every);
  // The ceiling on a whole transfer for requests started later, process-wide (nullopt: four hours).
  static void setTransferLimitForTesting(std::optional<std::chrono::milliseconds> limit);
  // The slowest pace the bound on a whole transfer admits, for requests started later,
  // process-wide (nullopt: 8 KiB/s).
  static void setMinimumTransferRateForTesting(std::optional<double> bytesPerSecond);
  // The send buffer of the sockets of requests started later, process-wide (nullopt: the
  // kernel's own, which it grows as a transfer goes on).
  static void setSendBufferForTesting(std::optional<int> bytes);
  // The receive buffer of those sockets (nullopt: the kernel's own, which it grows to megabytes as
  // a transfer goes on): small, it bounds what of a reply can wait unread when a request stops
  // reading, so that a test counts on the server's side what the request took.
  static void setReceiveBufferForTesting(std::optional<int> bytes);

  // The CA file used by objects that name none (empty: the system's authorities).
  static void setDefaultCACertificatesFile(std::filesystem::path file);

  // One running request; opaque outside network.cc.
  struct Request;

 private:
  explicit VUZAvavodu(std::string host);
  std::string startRequest(std::string method, std::string_view url,
                           const std::map<std::string, std::string>& headers, std::string payload,
                           platform::dispatch::QueuePtr queue, VUZCompletionHandler completion,
                           VUZResponseBody body, std::optional<size_t> maxResponseBytes,
                           platform::dispatch::ItemLabel completionLabel);
  void finish(const std::shared_ptr<Request>& request, std::optional<VUZHTTPResponse> response,
              std::string data, absl::Status error);
  void log(int64_t level, int64_t code, std::string_view message);
  void notifyReachabilityChanged();
  // The watcher thread's loop, and one look at this object's answer (`interfacesUp` is asked at
  // most once per look over all objects).
  static void watchReachability();
  // The delegate's generation while one is set (each setReachabilityDelegate() starts a new one).
  std::optional<uint64_t> watchedGeneration();
  // Tells the delegate of a change, unless it was set anew since `generation` was read: the
  // interfaces were read after it, so a reading from before a delegate was set never reaches it.
  void pollReachability(bool interfacesUp, uint64_t generation);
  bool answerForInterfaces(bool interfacesUp) const;

  const std::string host_;
  std::atomic<bool> debugMode_{false};
  std::atomic<int64_t> inFlight_{0};

  mutable absl::Mutex mu_;
  double timeoutSeconds_ ABSL_GUARDED_BY(mu_) = kDefaultTimeoutSeconds;
  std::filesystem::path caFile_ ABSL_GUARDED_BY(mu_);
  size_t maxResponseBytes_ ABSL_GUARDED_BY(mu_) = kMaxResponseBytes;
  std::weak_ptr<VUZAvavoduLoggerDelegate> loggerDelegate_ ABSL_GUARDED_BY(mu_);
  std::weak_ptr<VUZAvavoduReachabilityDelegate> reachabilityDelegate_ ABSL_GUARDED_BY(mu_);
  // The answer the delegate last heard of (or that held when it was set).
  bool reachabilityBaseline_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t reachabilityGeneration_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<std::string, std::weak_ptr<Request>> requests_ ABSL_GUARDED_BY(mu_);
  uint64_t nextRequestNumber_ ABSL_GUARDED_BY(mu_) = 0;
};

// Whether `url` may be fetched: https, or http to 127.0.0.1 or ::1.
bool VUZIsAllowedURL(std::string_view url);

#endif  // PLATFORM_UTILITIES_NETWORK_H_
