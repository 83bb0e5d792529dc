#include "platform/utilities/network.h"

#include <curl/curl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "platform/dispatch/clock.h"

namespace {

// Message codes of the network object.
constexpr int64_t kLogRequestStarted = 901001;
constexpr int64_t kLogRequestFailed = 901002;
constexpr int64_t kLogHeaderDropped = 901003;
constexpr int64_t kLogURLRefused = 901004;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool isLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "[::1]" || host == "localhost";
}

// Scheme and host of a URL, through libcurl's own parser so that we judge the URL exactly as
// libcurl will fetch it.
bool schemeAndHost(std::string_view url, std::string& scheme, std::string& host) {
  CURLU* handle = curl_url();
  if (!handle) return false;
  bool ok = false;
  std::string text(url);
  if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* s = nullptr;
    char* h = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &s, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
      scheme = s;
      host = h;
      std::transform(scheme.begin(), scheme.end(), scheme.begin(), lower);
      ok = true;
    }
    curl_free(s);
    curl_free(h);
  }
  curl_url_cleanup(handle);
  return ok;
}

bool headerNameEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 && c != '\t';
  });
}

bool machineHasNetwork() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (struct ifaddrs* it = list; it; it = it->ifa_next) {
    unsigned flags = it->ifa_flags;
    if ((flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK)) {
      found = true;
      break;
    }
  }
  freeifaddrs(list);
  return found;
}

constexpr std::chrono::milliseconds kReachabilityPollInterval{2000};

// The most one transfer may take, however steadily its bytes move: far above the largest body
// the object sends (an upload batch of at most 10 MiB) or accepts (the 32 MiB response cap) on a
// slow link (32 MiB at 64 kbit/s takes 70 minutes; the bound admits it down to 19 kbit/s), and
// above the longest request timeout a served setting gives (an hour). A ceiling over the bound
// each request derives from its own bytes (below).
constexpr std::chrono::milliseconds kTransferLimit = std::chrono::hours(4);

// The slowest pace an honest transfer keeps: 8 KiB/s (64 kbit/s, a throttled or 2G plan). A
// request's whole transfer is bounded by its bytes at that pace (the payload it sends and the most
// its reply may bring: the request's cap, nothing when the body is discarded), plus twice its
// timeout for connecting and awaiting the answer. It ends a peer that trickles a byte just often
// enough to beat the idle timeout: with the default timeout a 64 KiB reply is held at most 128 s,
// the configuration's 5.5 MiB 14 minutes, an upload batch's 10 MiB 23 minutes.
constexpr double kMinimumTransferBytesPerSecond = 8 << 10;

struct Registry {
  absl::Mutex mu;
  std::optional<bool> connectedOverride ABSL_GUARDED_BY(mu);
  std::function<bool()> interfaceProbe ABSL_GUARDED_BY(mu);
  std::chrono::milliseconds pollInterval ABSL_GUARDED_BY(mu) = kReachabilityPollInterval;
  std::chrono::milliseconds transferLimit ABSL_GUARDED_BY(mu) = kTransferLimit;
  double minimumRate ABSL_GUARDED_BY(mu) = kMinimumTransferBytesPerSecond;
  std::optional<int> sendBuffer ABSL_GUARDED_BY(mu);
  std::optional<int> receiveBuffer ABSL_GUARDED_BY(mu);
  bool watcherStarted ABSL_GUARDED_BY(mu) = false;
  absl::CondVar intervalChanged;
  std::filesystem::path defaultCAFile ABSL_GUARDED_BY(mu);
  std::vector<std::weak_ptr<VUZAvavodu>> objects ABSL_GUARDED_BY(mu);
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::chrono::milliseconds transferLimit() {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  return r.transferLimit;
}

double minimumTransferRate() {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  return r.minimumRate;
}

// The socket buffers a test asked for (nullopt: the kernel's own).
struct SocketBuffers {
  std::optional<int> send;
  std::optional<int> receive;
};

SocketBuffers socketBuffers() {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  return {r.sendBuffer, r.receiveBuffer};
}

// Sets the buffers a test asked for on each socket a transfer opens.
int setSocketBuffers(void* buffers, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const SocketBuffers& asked = *static_cast<const SocketBuffers*>(buffers);
    if (asked.send) setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &*asked.send, sizeof(int));
    if (asked.receive) setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &*asked.receive, sizeof(int));
  }
  return CURL_SOCKOPT_OK;
}

// How long one look at the machine's interfaces answers for. Asking is a getifaddrs() call (a
// netlink round trip), and the upload schedule asks after every stored event; changes are noticed
// within this time, shorter than the reachability watcher's own poll interval.
constexpr std::chrono::milliseconds kInterfaceAnswerLifetime{1000};

struct InterfaceAnswer {
  absl::Mutex mu;
  std::optional<std::chrono::steady_clock::time_point> takenAt ABSL_GUARDED_BY(mu);
  bool up ABSL_GUARDED_BY(mu) = false;
};

InterfaceAnswer& interfaceAnswer() {
  static InterfaceAnswer* answer = new InterfaceAnswer;
  return *answer;
}

bool interfacesUp() {
  std::function<bool()> probe;
  {
    Registry& r = registry();
    absl::MutexLock lock(&r.mu);
    probe = r.interfaceProbe;
  }
  if (probe) return probe();
  InterfaceAnswer& answer = interfaceAnswer();
  absl::MutexLock lock(&answer.mu);
  const auto now = std::chrono::steady_clock::now();
  if (!answer.takenAt || now - *answer.takenAt >= kInterfaceAnswerLifetime) {
    answer.up = machineHasNetwork();
    answer.takenAt = now;
  }
  return answer.up;
}

}  // namespace

bool VUZHeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

bool VUZIsAllowedURL(std::string_view url) {
  std::string scheme, host;
  if (!schemeAndHost(url, scheme, host)) return false;
  if (scheme == "https") return true;
  return scheme == "http" && (host == "127.0.0.1" || host == "[::1]" || host == "::1");
}

struct VUZAvavodu::Request {
  std::string id;
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string payload;
  platform::dispatch::QueuePtr queue;
  VUZCompletionHandler completion;
  platform::dispatch::ItemLabel completionLabel = platform::dispatch::ItemLabel::here();
  double timeoutSeconds = kDefaultTimeoutSeconds;
  std::filesystem::path caFile;
  size_t maxResponseBytes = VUZAvavodu::kMaxResponseBytes;
  bool discardBody = false;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};

  // Filled while the transfer runs (one thread).
  std::string body;
  bool bodyTooLarge = false;
  bool bodyDiscarded = false;
  VUZHeaderFields responseHeaders;
  // The idle check: bytes moved so far (both ways), when that count last changed, and whether the
  // transfer ended because it stood still for the request's timeout.
  curl_off_t bytesMoved = 0;
  std::chrono::steady_clock::time_point lastMoved;
  bool idleTimedOut = false;
  // The bound on the whole transfer, on the clock of the dispatch runtime the request started
  // under (tests move a manual one), and whether the transfer ended there.
  std::shared_ptr<platform::Clock> clock;
  platform::MonotonicTime transferDeadline;
  std::chrono::milliseconds transferBound{0};
  bool transferTimedOut = false;
};

namespace {

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<VUZAvavodu::Request*>(user);
  size_t n = size * count;
  if (request->discardBody) {
    request->bodyDiscarded = true;
    return 0;  // the status and headers are in; the transfer ends here
  }
  if (n > request->maxResponseBytes - request->body.size()) {
    request->bodyTooLarge = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  request->body.append(data, n);
  return n;
}

size_t readHeader(char* data, size_t size, size_t count, void* user) {
  auto* request = static_cast<VUZAvavodu::Request*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (after a 100 Continue, for one): forget earlier headers.
    request->responseHeaders.clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string name(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  auto it = request->responseHeaders.find(name);
  if (it == request->responseHeaders.end()) {
    request->responseHeaders.emplace(std::move(name), std::string(value));
  } else {
    it->second += ", ";
    it->second.append(value);
  }
  return n;
}

std::chrono::milliseconds millisecondsOf(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(seconds, 86400.0) * 1000));
}

// The bound on a request's whole transfer: its bytes at the slowest honest pace, and twice its
// timeout for connecting and awaiting the answer, never above the ceiling.
std::chrono::milliseconds transferBoundFor(const VUZAvavodu::Request& request) {
  const double bytes = static_cast<double>(request.payload.size()) +
                       (request.discardBody ? 0.0 : static_cast<double>(request.maxResponseBytes));
  const double seconds =
      2 * std::min(request.timeoutSeconds, 86400.0) + bytes / minimumTransferRate();
  return std::min(transferLimit(), millisecondsOf(seconds));
}

// Also counts the body's bytes as they arrive, before any decoding: a compressed body is held to
// the cap by what it brings as well as by what it inflates to (writeBody), so a stream that
// inflates to little or nothing cannot run on past it. libcurl calls this after every read, the
// last one included (before the transfer counts as done), so the count holds to the last byte
// however the body ends: no count after the transfer is needed.
//
// The request's timeout is an idle timeout: the transfer ends when no byte has moved either way
// (sent or received) for that long, from the start (connecting, sending, waiting for the answer)
// to the end. libcurl calls this at least once a second while nothing moves, so a stall is seen
// within a second of the timeout.
int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* request = static_cast<VUZAvavodu::Request*>(user);
  if (request->cancelled.load()) return 1;
  if (!request->discardBody && received > 0 &&
      static_cast<uint64_t>(received) > request->maxResponseBytes) {
    request->bodyTooLarge = true;
    return 1;
  }
  if (request->clock->monotonicNow() >= request->transferDeadline) {
    request->transferTimedOut = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  const curl_off_t moved = received + sent;
  if (moved != request->bytesMoved) {
    request->bytesMoved = moved;
    request->lastMoved = now;
  } else if (now - request->lastMoved >= millisecondsOf(request->timeoutSeconds)) {
    request->idleTimedOut = true;
    return 1;
  }
  return 0;
}

absl::Status statusForCurlError(CURLcode rc, const VUZAvavodu::Request& request,
                                const char* detail) {
  std::string text =
      absl::StrCat(curl_easy_strerror(rc), detail && *detail ? ": " : "", detail ? detail : "");
  if ((request.bodyTooLarge && !request.cancelled.load() &&
       (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK)) ||
      rc == CURLE_FILESIZE_EXCEEDED) {
    return absl::ResourceExhaustedError(
        absl::StrCat("response body exceeds ", request.maxResponseBytes, " bytes"));
  }
  switch (rc) {
    case CURLE_ABORTED_BY_CALLBACK:
      if (request.transferTimedOut && !request.cancelled.load()) {
        return absl::DeadlineExceededError(absl::StrCat(
            curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), ": the transfer took longer than ",
            request.transferBound.count(), " milliseconds"));
      }
      if (request.idleTimedOut && !request.cancelled.load()) {
        return absl::DeadlineExceededError(
            absl::StrCat(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), ": no data moved for ",
                         millisecondsOf(request.timeoutSeconds).count(), " milliseconds"));
      }
      return absl::CancelledError("request cancelled");
    case CURLE_WRITE_ERROR:
      return absl::InternalError(text);
    case CURLE_OPERATION_TIMEDOUT:
      return absl::DeadlineExceededError(text);
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return absl::InvalidArgumentError(text);
    default:
      // Cannot resolve or connect, connection dropped, nothing received, TLS failures.
      return absl::UnavailableError(text);
  }
}

}  // namespace

std::shared_ptr<VUZAvavodu> VUZAvavodu::initWithReachabilityHost(std::string_view host) {
  initCurlOnce();
  std::shared_ptr<VUZAvavodu> object(new VUZAvavodu(std::string(host)));
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  r.objects.erase(std::remove_if(r.objects.begin(), r.objects.end(),
                                 [](const std::weak_ptr<VUZAvavodu>& w) { return w.expired(); }),
                  r.objects.end());
  r.objects.push_back(object);
  return object;
}

std::shared_ptr<VUZAvavodu> VUZAvavodu::init() { return initWithReachabilityHost(""); }

VUZAvavodu::VUZAvavodu(std::string host) : host_(std::move(host)) {}

VUZAvavodu::~VUZAvavodu() = default;

void VUZAvavodu::setLoggerDelegate(std::weak_ptr<VUZAvavoduLoggerDelegate> delegate) {
  absl::MutexLock lock(&mu_);
  loggerDelegate_ = std::move(delegate);
}

void VUZAvavodu::setReachabilityDelegate(std::weak_ptr<VUZAvavoduReachabilityDelegate> delegate) {
  const bool watched = !delegate.expired();
  // Changes count from now on: the answer of this moment is where the watcher starts.
  const bool baseline = watched && answerForInterfaces(interfacesUp());
  {
    absl::MutexLock lock(&mu_);
    reachabilityDelegate_ = std::move(delegate);
    reachabilityBaseline_ = baseline;
    ++reachabilityGeneration_;
  }
  if (!watched) return;
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  if (r.watcherStarted) return;
  r.watcherStarted = true;
  // The thread lives as long as the process, like the registry it reads.
  std::thread(&VUZAvavodu::watchReachability).detach();
}

bool VUZAvavodu::answerForInterfaces(bool up) const { return isLoopbackHost(host_) || up; }

bool VUZAvavodu::isNetworkConnected() const {
  {
    Registry& r = registry();
    absl::MutexLock lock(&r.mu);
    if (r.connectedOverride) return *r.connectedOverride;
  }
  return answerForInterfaces(interfacesUp());
}

void VUZAvavodu::watchReachability() {
  Registry& r = registry();
  while (true) {
    std::vector<std::shared_ptr<VUZAvavodu>> objects;
    {
      absl::MutexLock lock(&r.mu);
      r.intervalChanged.WaitWithTimeout(&r.mu, absl::FromChrono(r.pollInterval));
      // An override is announced by setNetworkConnectedOverride() itself.
      if (r.connectedOverride) continue;
      for (auto& weak : r.objects) {
        if (auto o = weak.lock()) objects.push_back(std::move(o));
      }
    }
    // Each delegate's generation is read before the interfaces, so a delegate set after the
    // reading (which starts from the answer of its own moment) is not told of it.
    std::vector<std::pair<std::shared_ptr<VUZAvavodu>, uint64_t>> watched;
    for (auto& o : objects) {
      if (std::optional<uint64_t> generation = o->watchedGeneration()) {
        watched.emplace_back(std::move(o), *generation);
      }
    }
    if (watched.empty()) continue;
    const bool up = interfacesUp();
    for (auto& [o, generation] : watched) o->pollReachability(up, generation);
  }
}

std::optional<uint64_t> VUZAvavodu::watchedGeneration() {
  absl::MutexLock lock(&mu_);
  if (reachabilityDelegate_.expired()) return std::nullopt;
  return reachabilityGeneration_;
}

void VUZAvavodu::pollReachability(bool up, uint64_t generation) {
  const bool connected = answerForInterfaces(up);
  std::shared_ptr<VUZAvavoduReachabilityDelegate> delegate;
  {
    absl::MutexLock lock(&mu_);
    if (generation != reachabilityGeneration_) return;
    delegate = reachabilityDelegate_.lock();
    if (!delegate || connected == reachabilityBaseline_) return;
    reachabilityBaseline_ = connected;
  }
  delegate->reachabilityDidChange();
}

void VUZAvavodu::setInterfaceProbeForTesting(std::function<bool()> probe) {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  r.interfaceProbe = std::move(probe);
}

void VUZAvavodu::setReachabilityPollIntervalForTesting(
    std::optional<std::chrono::milliseconds> every) {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  r.pollInterval = every.value_or(kReachabilityPollInterval);
  r.intervalChanged.SignalAll();
}

void VUZAvavodu::setTransferLimitForTesting(std::optional<std::chrono::milliseconds> limit) {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  r.transferLimit = limit.value_or(kTransferLimit);
}

void VUZAvavodu::setMinimumTransferRateForTesting(std::optional<double> bytesPerSecond) {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  r.minimumRate = bytesPerSecond.value_or(kMinimumTransferBytesPerSecond);
}

void VUZAvavodu::setSendBufferForTesting(std::optional<int> bytes) {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  r.sendBuffer = bytes;
}

void VUZAvavodu::setReceiveBufferForTesting(std::optional<int> bytes) {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  r.receiveBuffer = bytes;
}

void VUZAvavodu::setTimeoutInterval(double seconds) {
  absl::MutexLock lock(&mu_);
  timeoutSeconds_ = (std::isnan(seconds) || seconds <= 0) ? kDefaultTimeoutSeconds : seconds;
}

double VUZAvavodu::timeoutInterval() const {
  absl::MutexLock lock(&mu_);
  return timeoutSeconds_;
}

void VUZAvavodu::setCACertificatesFile(std::filesystem::path file) {
  absl::MutexLock lock(&mu_);
  caFile_ = std::move(file);
}

void VUZAvavodu::setMaximumResponseSize(size_t bytes) {
  absl::MutexLock lock(&mu_);
  maxResponseBytes_ = bytes;
}

void VUZAvavodu::setDefaultCACertificatesFile(std::filesystem::path file) {
  Registry& r = registry();
  absl::MutexLock lock(&r.mu);
  r.defaultCAFile = std::move(file);
}

std::string VUZAvavodu::postURL(std::string_view url,
                                const std::map<std::string, std::string>& headers,
                                std::string payload, platform::dispatch::QueuePtr queue,
                                bool /*usingBackgroundSession*/, VUZCompletionHandler completion,
                                VUZResponseBody body, std::optional<size_t> maxResponseBytes,
                                platform::dispatch::ItemLabel completionLabel) {
  return startRequest("POST", url, headers, std::move(payload), std::move(queue),
                      std::move(completion), body, maxResponseBytes, completionLabel);
}

std::string VUZAvavodu::postURL(std::string_view url, std::string payload,
                                platform::dispatch::QueuePtr queue, bool usingBackgroundSession,
                                VUZCompletionHandler completion,
                                platform::dispatch::ItemLabel completionLabel) {
  return postURL(url, {}, std::move(payload), std::move(queue), usingBackgroundSession,
                 std::move(completion), VUZResponseBody::kKeep, std::nullopt, completionLabel);
}

std::string VUZAvavodu::getURL(std::string_view url,
                               const std::map<std::string, std::string>& headers,
                               platform::dispatch::QueuePtr queue, bool /*usingBackgroundSession*/,
                               VUZCompletionHandler completion,
                               std::optional<size_t> maxResponseBytes,
                               platform::dispatch::ItemLabel completionLabel) {
  return startRequest("GET", url, headers, "", std::move(queue), std::move(completion),
                      VUZResponseBody::kKeep, maxResponseBytes, completionLabel);
}

std::string VUZAvavodu::startRequest(std::string method, std::string_view url,
                                     const std::map<std::string, std::string>& headers,
                                     std::string payload, platform::dispatch::QueuePtr queue,
                                     VUZCompletionHandler completion, VUZResponseBody body,
                                     std::optional<size_t> maxResponseBytes,
                                     platform::dispatch::ItemLabel completionLabel) {
  auto request = std::make_shared<Request>();
  request->discardBody = body == VUZResponseBody::kDiscard;
  request->method = std::move(method);
  request->url = std::string(url);
  request->headers = headers;
  request->payload = std::move(payload);
  request->queue = queue ? std::move(queue) : platform::dispatch::globalQueue();
  request->completion = std::move(completion);
  request->completionLabel = completionLabel;
  {
    absl::MutexLock lock(&mu_);
    request->id = absl::StrCat("VUZAvavodu-", ++nextRequestNumber_);
    request->timeoutSeconds = timeoutSeconds_;
    request->caFile = caFile_;
    request->maxResponseBytes = std::min(maxResponseBytes_, maxResponseBytes.value_or(SIZE_MAX));
    requests_[request->id] = request;
  }
  if (request->caFile.empty()) {
    Registry& r = registry();
    absl::MutexLock lock(&r.mu);
    request->caFile = r.defaultCAFile;
  }
  inFlight_.fetch_add(1);

  if (!VUZIsAllowedURL(request->url)) {
    log(1, kLogURLRefused, "Refused a URL that is not HTTPS");
    finish(request, std::nullopt, "",
           absl::InvalidArgumentError("only HTTPS URLs (or HTTP to the loopback address)"));
    return "";
  }
  log(7, kLogRequestStarted, absl::StrCat(request->method, " request started"));

  std::shared_ptr<VUZAvavodu> self = shared_from_this();
  platform::dispatch::globalQueue(platform::dispatch::QoS::kUtility)->async([self, request] {
    if (request->cancelled.load()) {
      self->finish(request, std::nullopt, "", absl::CancelledError("request cancelled"));
      return;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
      self->finish(request, std::nullopt, "", absl::InternalError("cannot create a transfer"));
      return;
    }
    std::string scheme, host;
    schemeAndHost(request->url, scheme, host);
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_URL, request->url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, scheme == "http" ? "http" : "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // The request's timeout bounds the connection's set-up and, in onProgress, each stretch in
    // which nothing moves; the transfer as a whole is bounded far above what any honest transfer
    // takes.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(millisecondsOf(request->timeoutSeconds).count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(transferLimit().count()));
    const SocketBuffers buffers = socketBuffers();
    if (buffers.send || buffers.receive) {
      curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &setSocketBuffers);
      curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &buffers);
    }
    request->lastMoved = std::chrono::steady_clock::now();
    request->transferBound = transferBoundFor(*request);
    request->clock = platform::dispatch::runtimeClock();
    request->transferDeadline = request->clock->monotonicNow() + request->transferBound;
    if (!request->discardBody) {
      curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
      // A reply that announces more than the cap is refused before its body.
      curl_easy_setopt(
          curl, CURLOPT_MAXFILESIZE_LARGE,
          static_cast<curl_off_t>(std::min<size_t>(request->maxResponseBytes, INT64_MAX)));
    }
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string caFile = request->caFile.string();
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, request.get());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &readHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, request.get());
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.get());
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    struct curl_slist* headerList = nullptr;
    bool hasContentType = false;
    for (const auto& [name, value] : request->headers) {
      if (name.empty() || name.find(':') != std::string::npos || hasControlCharacter(name) ||
          hasControlCharacter(value)) {
        self->log(4, kLogHeaderDropped, "Dropped a request header with an invalid name or value");
        continue;
      }
      if (headerNameEquals(name, "Content-Type")) hasContentType = true;
      headerList = curl_slist_append(headerList, absl::StrCat(name, ": ", value).c_str());
    }
    // No "Expect: 100-continue" round trip, and no form content type that the body is not.
    headerList = curl_slist_append(headerList, "Expect:");
    if (request->method == "POST") {
      if (!hasContentType) headerList = curl_slist_append(headerList, "Content-Type:");
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request->payload.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request->payload.size()));
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);

    CURLcode rc = curl_easy_perform(curl);
    // A body that is not kept ends the transfer after the headers: the exchange is complete.
    if (rc == CURLE_WRITE_ERROR && request->bodyDiscarded) rc = CURLE_OK;
    std::optional<VUZHTTPResponse> response;
    absl::Status status;
    // A body refused for its size refuses only the body: the status and headers that came before
    // it stay, so that a caller can tell a success too large to read from an error page.
    const bool refusedForSize = rc == CURLE_FILESIZE_EXCEEDED ||
                                (request->bodyTooLarge && !request->cancelled.load() &&
                                 (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK));
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (rc == CURLE_OK || (refusedForSize && code != 0)) {
      VUZHTTPResponse r;
      curl_off_t length = -1;
      curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      char* effective = nullptr;
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
      r.statusCode = static_cast<int>(code);
      r.expectedContentLength = static_cast<int64_t>(length);
      r.url = effective ? effective : request->url;
      r.allHeaderFields = std::move(request->responseHeaders);
      response = std::move(r);
    }
    if (rc != CURLE_OK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK && !request->cancelled.load() && !request->bodyTooLarge &&
          !request->idleTimedOut && !request->transferTimedOut) {
        rc = CURLE_RECV_ERROR;
      }
      status = statusForCurlError(rc, *request, errorText);
      self->log(4, kLogRequestFailed, absl::StrCat("Request failed: ", status.ToString()));
    }
    curl_slist_free_all(headerList);
    curl_easy_cleanup(curl);
    std::string body = rc == CURLE_OK ? std::move(request->body) : std::string();
    self->finish(request, std::move(response), std::move(body), std::move(status));
  });
  return request->id;
}

void VUZAvavodu::finish(const std::shared_ptr<Request>& request,
                        std::optional<VUZHTTPResponse> response, std::string data,
                        absl::Status error) {
  if (request->finished.exchange(true)) return;
  {
    absl::MutexLock lock(&mu_);
    requests_.erase(request->id);
  }
  inFlight_.fetch_sub(1);
  VUZCompletionHandler completion = std::move(request->completion);
  if (!completion) return;
  request->queue->async(
      [completion = std::move(completion), response = std::move(response), data = std::move(data),
       error = std::move(error)] { completion(response, data, error); },
      request->completionLabel);
}

bool VUZAvavodu::cancelRequestWithID(const std::string& requestID) {
  std::shared_ptr<Request> request;
  {
    absl::MutexLock lock(&mu_);
    auto it = requests_.find(requestID);
    if (it == requests_.end()) return false;
    request = it->second.lock();
  }
  if (!request || request->finished.load()) return false;
  request->cancelled.store(true);
  return true;
}

void VUZAvavodu::cancelAllRequests() {
  std::vector<std::shared_ptr<Request>> running;
  {
    absl::MutexLock lock(&mu_);
    for (auto& [id, weak] : requests_) {
      if (auto r = weak.lock()) running.push_back(std::move(r));
    }
  }
  for (auto& r : running) r->cancelled.store(true);
}

void VUZAvavodu::handleEventsForBackgroundURLSessionID(std::string_view /*sessionID*/,
                                                       std::function<void()> completionHandler) {
  if (completionHandler) completionHandler();
}

void VUZAvavodu::setNetworkConnectedOverride(std::optional<bool> connected) {
  std::vector<std::shared_ptr<VUZAvavodu>> objects;
  {
    Registry& r = registry();
    absl::MutexLock lock(&r.mu);
    r.connectedOverride = connected;
    for (auto& weak : r.objects) {
      if (auto o = weak.lock()) objects.push_back(std::move(o));
    }
  }
  for (auto& o : objects) o->notifyReachabilityChanged();
}

void VUZAvavodu::notifyReachabilityChanged() {
  std::shared_ptr<VUZAvavoduReachabilityDelegate> delegate;
  {
    absl::MutexLock lock(&mu_);
    delegate = reachabilityDelegate_.lock();
  }
  if (delegate) delegate->reachabilityDidChange();
}

void VUZAvavodu::log(int64_t level, int64_t code, std::string_view message) {
  std::shared_ptr<VUZAvavoduLoggerDelegate> delegate;
  {
    absl::MutexLock lock(&mu_);
    delegate = loggerDelegate_.lock();
  }
  if (delegate) delegate->VUZAvavodu_logWithLevel(level, code, message);
}
