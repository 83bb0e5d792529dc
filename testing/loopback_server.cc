#include "testing/loopback_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "platform/foundation/atomic_file.h"
#include "testing/self_signed_cert.h"

namespace testing_support {
namespace {

// A null pointer becomes an empty view instead of reaching std::string_view's constructor.
std::string_view view(const char* text) {
  return text ? std::string_view(text) : std::string_view();
}

// Header iterator for MHD_get_connection_values_n: appends every header, duplicates included and
// in arrival order, to the HeaderList passed as `cls`; a header without a value is stored as an
// empty string, and returning MHD_YES keeps the iteration going.
MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, size_t key_size,
                         const char* value, size_t value_size) {
  static_cast<HeaderList*>(cls)->emplace_back(std::string(key, key_size),
                                              value ? std::string(value, value_size) : "");
  return MHD_YES;
}

// libmicrohttpd's own error messages, marked as the server's.
void logError(void*, const char* format, va_list args) {
  char message[512];
  // Longer messages are truncated to 511 characters; trailing newlines are then stripped so that
  // the newline added below is the only one.
  std::vsnprintf(message, sizeof message, format, args);
  std::string_view text(message);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::fprintf(stderr, "LoopbackServer (libmicrohttpd): %.*s\n", static_cast<int>(text.size()),
               text.data());
}

// The answer when a path has no queued reply, no handler and there is no fallback.
Reply notFound() { return Reply(404, "not found").header("Content-Type", "text/plain"); }

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Names compare without regard to case, and the first matching header wins when a name
    // repeats.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

// One request between its request line and its completion. Only the connection's own thread
// touches the fields; the server's map owns the object so that nothing leaks if a connection is cut
// off in a way that skips the completion callback.
struct LoopbackServer::Exchange {
  // The raw target from `onUri`, query included; `record` splits it.
  std::string uri;
  // Set once the headers are taken, so later calls to `onRequest` treat their data as body.
  bool started = false;
  std::string method;
  HeaderList headers;
  std::string body;
  // The path's pacing, looked up when the headers arrive, so changing it later does not affect an
  // exchange already under way.
  std::optional<BodyReading> reading;
  // Set when the first paced piece arrives; every due time is counted from it.
  std::chrono::steady_clock::time_point reading_since;
};

// Static functions handed to libmicrohttpd as C callbacks; `cls` is always the LoopbackServer.
struct LoopbackServer::Callbacks {
  // Called once per request, with the raw target before libmicrohttpd decodes it; what it returns
  // is the request's *con_cls.
  static void* onUri(void* cls, const char* uri, MHD_Connection*) {
    return static_cast<LoopbackServer*>(cls)->beginExchange(uri);
  }

  // Called first when the headers are in, then once per piece of body, then once more with no data
  // when the body is complete: that last call answers.
  static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char*,
                              const char* method, const char*, const char* upload_data,
                              size_t* upload_data_size, void** con_cls) {
    auto* server = static_cast<LoopbackServer*>(cls);
    auto* exchange = static_cast<Exchange*>(*con_cls);
    // Should `onUri` not have run, an exchange is made here with an empty target, so the request
    // is still recorded, with an empty path.
    if (exchange == nullptr) *con_cls = exchange = server->beginExchange("");
    if (!exchange->started) {
      exchange->started = true;
      exchange->method = view(method);
      MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &collectHeader, &exchange->headers);
      exchange->reading = server->bodyReadingFor(exchange->uri);
      return MHD_YES;  // also lets libmicrohttpd answer "Expect: 100-continue"
    }
    // A paced path takes its body through `readSlowly`.
    if (*upload_data_size != 0 && exchange->reading) {
      return readSlowly(server, *exchange, upload_data, upload_data_size);
    }
    // An unpaced body is taken whole: setting the size to zero marks it consumed, and touching
    // keeps a long upload from looking idle to the watchdog.
    if (*upload_data_size != 0) {
      exchange->body.append(upload_data, *upload_data_size);
      *upload_data_size = 0;
      absl::MutexLock lock(&server->mu_);
      server->touch();
      return MHD_YES;
    }
    // The last call, with no data, records the request and answers it.
    return answer(server, connection, server->record(*exchange));
  }

  // Takes the arrived body at the path's reading pace: each byte once the pace allows it, counted
  // from the first piece (libmicrohttpd offers what is left only when more arrives, so all of it is
  // taken before returning).
  static MHD_Result readSlowly(LoopbackServer* server, Exchange& exchange, const char* data,
                               size_t* size) {
    const BodyReading& reading = *exchange.reading;
    // Once the limit is reached the connection thread blocks until the server stops, so the client
    // sees the server stop reading; MHD_NO then aborts the connection.
    if (reading.stop_after && exchange.body.size() >= *reading.stop_after) {
      server->holdUntilStopping();
      return MHD_NO;
    }
    size_t n = *size;
    // Bytes past the limit stay in `*size`, unconsumed; the next call finds the limit reached and
    // holds.
    if (reading.stop_after) n = std::min(n, *reading.stop_after - exchange.body.size());
    if (reading.piece != 0) {
      if (exchange.body.empty()) exchange.reading_since = std::chrono::steady_clock::now();
      // Pieces complete after this append, rounded up: with piece 10, every 100 ms, 15 bytes held
      // and 20 arriving, (15 + 20 + 9) / 10 = 4, so the bytes are due 400 ms after the first
      // piece.
      const size_t pieces = (exchange.body.size() + n + reading.piece - 1) / reading.piece;
      const auto due = exchange.reading_since + reading.every * static_cast<int64_t>(pieces);
      const auto wait =
          std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
      // The wait returns early when the server stops, and the connection is then aborted.
      if (!server->delay(std::max(wait, std::chrono::milliseconds(0)))) return MHD_NO;
    }
    exchange.body.append(data, n);
    *size -= n;
    absl::MutexLock lock(&server->mu_);
    server->touch();
    return MHD_YES;
  }

  static MHD_Result answer(LoopbackServer* server, MHD_Connection* connection,
                           const RecordedRequest& request) {
    {
      absl::MutexLock lock(&server->mu_);
      // While `busy_` is above zero the watchdog will not stop the server, however long a handler
      // or delay takes.
      ++server->busy_;
    }
    Reply reply = server->replyFor(request);
    // The reply's delay comes before any response; a stop during it, or a reply marked to drop,
    // closes the connection with nothing sent.
    bool go_on = server->delay(reply.delay) && !reply.drop_connection;
    MHD_Result result = MHD_NO;  // closes the connection without an answer
    if (go_on) {
      // Precedence: a cut-off wins over pacing or stalling, which wins over a generated body;
      // otherwise the body is sent as it is.
      MHD_Response* response =
          reply.cut_off_after ? cutOffResponse(reply.body, *reply.cut_off_after)
          : reply.trickle_piece != 0 || reply.stall_after ? pacedResponse(server, std::move(reply))
          : reply.made_length                             ? madeResponse(reply)
                                                          : ownedResponse(std::move(reply.body));
      for (const auto& [name, value] : reply.headers) {
        // A refused header is logged and skipped; the response still goes out.
        if (MHD_add_response_header(response, name.c_str(), value.c_str()) != MHD_YES) {
          std::fprintf(stderr, "LoopbackServer: header %s refused\n", name.c_str());
        }
      }
      // libmicrohttpd holds its own reference to a queued response, so destroying here releases
      // only this one.
      result = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
      MHD_destroy_response(response);
    }
    absl::MutexLock lock(&server->mu_);
    --server->busy_;
    // Touching as the answer ends starts the idle count from the end of the answer, not its start.
    server->touch();
    return result;
  }

  // A response that sends `body` as it is, without a copy of its own (a large reply is held once,
  // not twice, while it is sent).
  static MHD_Response* ownedResponse(std::string body) {
    // Moved onto the heap and freed by the free callback once libmicrohttpd is done with the
    // buffer.
    auto* owned = new std::string(std::move(body));
    return MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(), [](void* cls) { delete static_cast<std::string*>(cls); },
        owned);
  }

  // A response of the body's full length whose reader fails after `sent` bytes, so that
  // libmicrohttpd closes the connection mid-body.
  struct CutOffBody {
    std::string body;
    size_t sent;
  };
  static MHD_Response* cutOffResponse(const std::string& body, size_t sent) {
    // `sent` is clamped to the body size: a body of 10 bytes with `sent` 4 announces 10, delivers
    // 4, then fails.
    auto* state = new CutOffBody{body, std::min(sent, body.size())};
    return MHD_create_response_from_callback(
        body.size(), 1024,
        [](void* cls, uint64_t pos, char* buf, size_t max) -> ssize_t {
          auto* cut = static_cast<CutOffBody*>(cls);
          // At or past the cut-off point the reader reports an error, which ends the connection
          // mid-body.
          if (pos >= cut->sent) return MHD_CONTENT_READER_END_WITH_ERROR;
          const size_t n = std::min<size_t>(max, cut->sent - static_cast<size_t>(pos));
          std::memcpy(buf, cut->body.data() + pos, n);
          return static_cast<ssize_t>(n);
        },
        state, [](void* cls) { delete static_cast<CutOffBody*>(cls); });
  }

  // A response of the body's full length sent in timed pieces, or stalling part way.
  struct PacedBody {
    LoopbackServer* server;
    Reply reply;
  };
  static MHD_Response* pacedResponse(LoopbackServer* server, Reply reply) {
    // Read before `reply` is moved into the state below.
    const size_t length = reply.body.size();
    auto* state = new PacedBody{server, std::move(reply)};
    return MHD_create_response_from_callback(
        length, 1024,
        [](void* cls, uint64_t pos, char* buf, size_t max) -> ssize_t {
          auto* paced = static_cast<PacedBody*>(cls);
          const Reply& reply = paced->reply;
          size_t end = reply.body.size();
          // A stall point shortens where data stops, while the announced length stays that of the
          // full body.
          if (reply.stall_after) end = std::min(end, *reply.stall_after);
          if (pos >= end) {
            // Stalls by holding the connection thread open until the server stops, so the client
            // sees silence rather than a close.
            paced->server->holdUntilStopping();
            return MHD_CONTENT_READER_END_WITH_ERROR;
          }
          // Every piece, the first included, waits `trickle_every`; a stop during the wait ends
          // the body with an error.
          if (!paced->server->delay(reply.trickle_every)) return MHD_CONTENT_READER_END_WITH_ERROR;
          size_t n = std::min<size_t>(max, end - static_cast<size_t>(pos));
          // A piece size of zero means only `max` and the stall point limit each read, as for a
          // stall without trickling.
          if (reply.trickle_piece != 0) n = std::min(n, reply.trickle_piece);
          std::memcpy(buf, reply.body.data() + pos, n);
          // Each piece marks activity, so a slowly trickled body does not look idle to the
          // watchdog.
          absl::MutexLock lock(&paced->server->mu_);
          paced->server->touch();
          return static_cast<ssize_t>(n);
        },
        state, [](void* cls) { delete static_cast<PacedBody*>(cls); });
  }

  // A response whose body is made as it is sent: `made_length` copies of its byte, announced or
  // chunked, each piece counted as it is handed to the connection.
  struct MadeBody {
    size_t length;
    char byte;
    std::shared_ptr<SentBytes> sent;
  };
  static MHD_Response* madeResponse(const Reply& reply) {
    // `sent` is shared with the test's SentBytes, so the test can watch progress from its own
    // thread.
    auto* state = new MadeBody{*reply.made_length, reply.made_byte, reply.sent};
    return MHD_create_response_from_callback(
        reply.announce_length ? *reply.made_length : MHD_SIZE_UNKNOWN, 16 << 10,
        [](void* cls, uint64_t pos, char* buf, size_t max) -> ssize_t {
          auto* made = static_cast<MadeBody*>(cls);
          if (pos >= made->length) return MHD_CONTENT_READER_END_OF_STREAM;
          const size_t n = std::min<size_t>(max, made->length - static_cast<size_t>(pos));
          std::memset(buf, made->byte, n);
          // Counts bytes handed to libmicrohttpd, not bytes the client has received.
          if (made->sent) made->sent->bytes.fetch_add(n);
          return static_cast<ssize_t>(n);
        },
        state,
        [](void* cls) {
          auto* made = static_cast<MadeBody*>(cls);
          // Notified when the response is freed, whether the body ended or the connection was cut;
          // copies of one Reply share one SentBytes, so the check keeps a second response from
          // notifying again.
          if (made->sent && !made->sent->ended.HasBeenNotified()) made->sent->ended.Notify();
          delete made;
        });
  }

  static void onCompleted(void* cls, MHD_Connection*, void** con_cls, MHD_RequestTerminationCode) {
    // Nothing to free when no exchange was attached.
    if (*con_cls == nullptr) return;
    static_cast<LoopbackServer*>(cls)->endExchange(static_cast<Exchange*>(*con_cls));
    *con_cls = nullptr;
  }
};

absl::StatusOr<std::unique_ptr<LoopbackServer>> LoopbackServer::start(Options options) {
  std::unique_ptr<LoopbackServer> server(new LoopbackServer(options));
  // On failure the server is destroyed here; its destructor's stop finds no watchdog to join.
  if (absl::Status status = server->startDaemon(); !status.ok()) return status;
  // The watchdog starts only once the daemon is up and `port_` is known.
  server->watchdog_ = std::thread([raw = server.get()] { raw->watchIdle(); });
  return server;
}

LoopbackServer::LoopbackServer(const Options& options)
    : tls_(options.tls),
      idle_timeout_(options.idle_timeout),
      clock_(options.clock ? options.clock : platform::Clock::system()),
      own_clock_(options.clock != nullptr),
      requested_port_(options.port),
      receive_buffer_bytes_(options.receive_buffer_bytes),
      max_segment_bytes_(options.max_segment_bytes),
      send_buffer_bytes_(options.send_buffer_bytes) {
  absl::MutexLock lock(&mu_);
  // The idle count starts at construction; `touch` writes `last_activity_`, which the watchdog
  // reads under `mu_`.
  touch();
}

LoopbackServer::~LoopbackServer() { stop(); }

absl::Status LoopbackServer::startDaemon() {
  // One thread per connection, so a callback that blocks (delays, holds, paced reads) stalls only
  // its own connection.
  unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION |
                       MHD_USE_POLL | MHD_USE_ERROR_LOG;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(requested_port_);  // 0: the system picks a free port
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&logError), nullptr},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Callbacks::onUri), this},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Callbacks::onCompleted), this},
  };
  // A socket of our own is made only when a buffer or segment size is asked for; otherwise
  // libmicrohttpd binds the address itself.
  if (receive_buffer_bytes_ > 0 || max_segment_bytes_ > 0 || send_buffer_bytes_ > 0) {
    // Accepted connections take these from the listening socket (the segment size is offered in
    // the handshake).
    absl::StatusOr<int> socket = listeningSocket(address);
    if (!socket.ok()) return socket.status();
    options.push_back({MHD_OPTION_LISTEN_SOCKET, *socket, nullptr});
  } else {
    options.push_back({MHD_OPTION_SOCK_ADDR, 0, &address});
  }
  if (tls_) {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
      return absl::FailedPreconditionError("libmicrohttpd was built without TLS");
    }
    absl::StatusOr<SelfSignedCert> cert = makeSelfSignedCert("127.0.0.1");
    if (!cert.ok()) return cert.status();
    // Kept in members, so the pointers handed to libmicrohttpd below stay valid for the server's
    // life.
    key_pem_ = std::move(cert->key_pem);
    certificate_pem_ = std::move(cert->cert_pem);
    tls_dir_.emplace("vellum-tls");
    certificate_path_ = *tls_dir_ / "loopback-cert.pem";
    // The certificate is also written to a file, so clients can be pointed at it by path.
    if (absl::Status s = platform::writeFileAtomically(certificate_path_, certificate_pem_);
        !s.ok()) {
      return s;
    }
    flags |= MHD_USE_TLS;
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, key_pem_.data()});
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, certificate_pem_.data()});
  }
  // MHD_OPTION_END ends the option array.
  options.push_back({MHD_OPTION_END, 0, nullptr});

  MHD_Daemon* daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Callbacks::onRequest, this,
                                        MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (daemon == nullptr) return absl::InternalError("libmicrohttpd did not start");
  // The port the daemon actually bound, which is the one the system chose when 0 was requested.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
  if (info == nullptr || info->port == 0) {
    // The daemon is stopped before the error is returned, so no connection thread outlives a
    // failed start.
    MHD_stop_daemon(daemon);
    return absl::InternalError("libmicrohttpd did not report its port");
  }
  port_ = info->port;
  absl::MutexLock lock(&daemon_mu_);
  daemon_ = daemon;
  return absl::OkStatus();
}

absl::StatusOr<int> LoopbackServer::listeningSocket(const sockaddr_in& address) const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return absl::InternalError(absl::StrCat("socket: ", std::strerror(errno)));
  const int on = 1;
  // Lets a fixed port be bound again right after an earlier server on it has closed.
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
  if (ok && receive_buffer_bytes_ > 0) {
    ok = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes_,
                      sizeof receive_buffer_bytes_) == 0;
  }
  if (ok && send_buffer_bytes_ > 0) {
    ok = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer_bytes_, sizeof send_buffer_bytes_) ==
         0;
  }
  if (ok && max_segment_bytes_ > 0) {
    // Set on the listening socket before `listen`, so accepted connections offer this segment size
    // in their handshake.
    ok = ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &max_segment_bytes_,
                      sizeof max_segment_bytes_) == 0;
  }
  // Each step runs only if every earlier one succeeded, so errno below is that of the first
  // failure.
  ok = ok && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
       ::listen(fd, SOMAXCONN) == 0;
  if (!ok) {
    // The status is built before `close`, which could overwrite errno.
    absl::Status status =
        absl::InternalError(absl::StrCat("listening socket: ", std::strerror(errno)));
    ::close(fd);
    return status;
  }
  return fd;
}

void LoopbackServer::stop() {
  shutDown();
  // The watchdog may itself have run `shutDown`; a second call finds `daemon_` null and only sets
  // the flags again.
  if (watchdog_.joinable()) watchdog_.join();
}

void LoopbackServer::shutDown() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;  // wakes the watchdog and cuts delays short
  }
  {
    // A separate mutex from `mu_`: stopping the daemon waits for connection threads that take
    // `mu_`, so `mu_` is released before this point.
    absl::MutexLock lock(&daemon_mu_);
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);  // waits for the connection threads
    daemon_ = nullptr;
  }
  absl::MutexLock lock(&mu_);
  // Set only once the daemon and its connection threads are gone, which is what `isRunning` and
  // `waitUntilStopped` report.
  stopped_ = true;
}

void LoopbackServer::watchIdle() {
  {
    absl::MutexLock lock(&mu_);
    while (!stopping_) {
      const platform::Duration idle = clock_->monotonicNow() - last_activity_;
      // Stops only when no answer is in progress and the last activity is at least the timeout
      // ago.
      if (busy_ == 0 && idle >= idle_timeout_) break;
      // With a 1000 ms timeout and 300 ms idle the wait is 700 ms; while an answer is in progress
      // the loop just rechecks after a full timeout.
      platform::Duration wait = busy_ == 0 ? idle_timeout_ - idle : idle_timeout_;
      if (own_clock_) wait = std::min<platform::Duration>(wait, std::chrono::milliseconds(5));
      // Only `stopping_` ends the wait early; activity does not, and the loop recomputes the idle
      // time after every wake.
      mu_.AwaitWithTimeout(absl::Condition(&stopping_), absl::FromChrono(wait));
    }
    // A stop requested from elsewhere ends the watchdog without the idle message.
    if (stopping_) return;
  }
  std::fprintf(stderr, "LoopbackServer on port %u: idle for %lld ms, stopping\n", port_,
               static_cast<long long>(idle_timeout_.count()));
  shutDown();
}

bool LoopbackServer::isRunning() const {
  absl::MutexLock lock(&mu_);
  return !stopped_;
}

bool LoopbackServer::waitUntilStopped(std::chrono::milliseconds timeout) const {
  absl::MutexLock lock(&mu_);
  // True if the server stopped within the timeout.
  return mu_.AwaitWithTimeout(absl::Condition(&stopped_), absl::FromChrono(timeout));
}

// Callers hold `mu_`.
void LoopbackServer::touch() { last_activity_ = clock_->monotonicNow(); }

LoopbackServer::Exchange* LoopbackServer::beginExchange(const char* uri) {
  // The exchange is owned by `exchanges_`, keyed by its own address, which is what libmicrohttpd
  // keeps as `*con_cls`.
  auto exchange = std::make_unique<Exchange>();
  exchange->uri = view(uri);
  Exchange* raw = exchange.get();
  absl::MutexLock lock(&mu_);
  exchanges_.emplace(raw, std::move(exchange));
  touch();
  return raw;
}

void LoopbackServer::endExchange(Exchange* exchange) {
  absl::MutexLock lock(&mu_);
  // Erasing destroys the exchange, so the pointer libmicrohttpd held must not be used after this.
  exchanges_.erase(exchange);
  touch();
}

RecordedRequest LoopbackServer::record(Exchange& exchange) {
  RecordedRequest request;
  std::string_view uri = exchange.uri;
  // Split at the first '?': "/odm/psm?x=1" gives path "/odm/psm" and query "x=1"; without one the
  // query stays empty.
  size_t question = uri.find('?');
  request.path = std::string(uri.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(uri.substr(question + 1));
  // The exchange's fields are moved out, since nothing reads them after the request is recorded.
  request.method = std::move(exchange.method);
  request.headers = std::move(exchange.headers);
  request.body = std::move(exchange.body);

  absl::MutexLock lock(&mu_);
  // The index is the position in `recorded_`, assigned under the lock, so indices follow recording
  // order.
  request.index = recorded_.size();
  recorded_.push_back(request);
  touch();
  return request;
}

Reply LoopbackServer::replyFor(const RecordedRequest& request) {
  Handler handler;
  {
    absl::MutexLock lock(&mu_);
    // A queued reply is used once and removed, and takes precedence over the path's handler or the
    // fallback.
    if (auto queue = queued_.find(request.path); queue != queued_.end() && !queue->second.empty()) {
      Reply reply = std::move(queue->second.front());
      queue->second.pop_front();
      return reply;
    }
    if (auto found = handlers_.find(request.path); found != handlers_.end()) {
      handler = found->second;
    } else {
      handler = fallback_;
    }
  }
  return handler ? handler(request) : notFound();  // outside the lock: handlers may call back in
}

bool LoopbackServer::delay(std::chrono::milliseconds duration) {
  absl::MutexLock lock(&mu_);
  // Waits up to `duration` but wakes at once if the server is stopping; a zero or negative
  // duration only checks the flag.
  if (duration.count() > 0) {
    mu_.AwaitWithTimeout(absl::Condition(&stopping_), absl::FromChrono(duration));
  }
  // False tells the caller to abandon the connection.
  return !stopping_;
}

void LoopbackServer::holdUntilStopping() {
  absl::MutexLock lock(&mu_);
  // Blocks the calling connection thread until the server begins stopping.
  mu_.Await(absl::Condition(&stopping_));
}

std::optional<BodyReading> LoopbackServer::bodyReadingFor(std::string_view uri) {
  // Pacing is looked up by path alone; any query is ignored.
  std::string path(uri.substr(0, uri.find('?')));
  absl::MutexLock lock(&mu_);
  auto found = body_readings_.find(path);
  if (found == body_readings_.end()) return std::nullopt;
  return found->second;
}

std::string LoopbackServer::baseUrl() const {
  return absl::StrCat(tls_ ? "https" : "http", "://127.0.0.1:", port_);
}

std::string LoopbackServer::url(std::string_view path_and_query) const {
  return absl::StrCat(baseUrl(), absl::string_view(path_and_query.data(), path_and_query.size()));
}

void LoopbackServer::enqueueReply(std::string path, Reply reply) {
  absl::MutexLock lock(&mu_);
  // Replies queued for one path are sent in the order they were queued.
  queued_[std::move(path)].push_back(std::move(reply));
}

void LoopbackServer::setReply(std::string path, Reply reply) {
  // Held once and shared: a request copies the handler, and only the reply it sends is a copy.
  setHandler(std::move(path), [reply = std::make_shared<const Reply>(std::move(reply))](
                                  const RecordedRequest&) { return *reply; });
}

void LoopbackServer::setHandler(std::string path, Handler handler) {
  absl::MutexLock lock(&mu_);
  handlers_[std::move(path)] = std::move(handler);
}

void LoopbackServer::setBodyReading(std::string path, BodyReading reading) {
  absl::MutexLock lock(&mu_);
  // Takes effect for requests whose headers arrive after this call.
  body_readings_[std::move(path)] = reading;
}

void LoopbackServer::setFallback(Handler handler) {
  absl::MutexLock lock(&mu_);
  fallback_ = std::move(handler);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  absl::MutexLock lock(&mu_);
  // A copy, so callers may keep or move it while requests keep arriving.
  return recorded_;
}

std::optional<RecordedRequest> LoopbackServer::request(size_t index) const {
  absl::MutexLock lock(&mu_);
  if (index >= recorded_.size()) return std::nullopt;
  return recorded_[index];
}

size_t LoopbackServer::requestCount() const {
  absl::MutexLock lock(&mu_);
  return recorded_.size();
}

bool LoopbackServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  absl::MutexLock lock(&mu_);
  auto enough = [this, count]()
                    ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return recorded_.size() >= count; };
  return mu_.AwaitWithTimeout(absl::Condition(&enough), absl::FromChrono(timeout));
}

}  // namespace testing_support
