// A real HTTP (or HTTPS) server on 127.0.0.1 for tests of code that talks to the network.
//
// The server binds 127.0.0.1 only, on a port the system picks, and runs inside libmicrohttpd's own
// threads (one per connection, so a slow scripted reply never holds up another request). A test
// scripts what each path answers and afterwards reads back every request that arrived:
//
//   auto server = testing_support::LoopbackServer::start().value();
//   server->enqueueReply("/upload", Reply(500));
//   server->enqueueReply("/upload", Reply(204));
//   ... code under test posts to server->url("/upload") twice ...
//   ASSERT_TRUE(server->waitForRequests(2));
//   EXPECT_EQ(server->requests()[1].body, expected_payload);
//
// Which reply a request gets, in this order: the next queued reply for its path (each is used
// once), else the path's standing reply or handler, else the fallback handler, else 404 "not
// found". Paths are matched exactly, on the path as sent (percent escapes kept), without the query.
//
// For tests of time-outs and slow links, a reply can be trickled or stall part way
// (Reply::trickled, Reply::stallingAfter), and a path's request bodies read at a set pace or left
// unread past a point (setBodyReading); Options can give connections a real link's segment and
// buffer sizes. For tests of caps on what a client takes, a reply's body can be made as it is sent,
// with or without its length (Reply::made), and the bytes the server sent of it counted
// (Reply::countingSent).
//
// In TLS mode the server presents a self-signed certificate for 127.0.0.1 made when it starts;
// clients trust it through certificatePath().
//
// The server stops when it is destroyed or stop() is called, and also by itself once it has been
// idle (no request in progress and none arriving) for Options::idle_timeout, so a server a test
// forgot can never keep a run waiting (idle time is counted on Options::clock, the machine's
// unless a test gives its own). Handlers and replies run on libmicrohttpd's threads.
#ifndef TESTING_LOOPBACK_SERVER_H_
#define TESTING_LOOPBACK_SERVER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "platform/dispatch/clock.h"
#include "testing/temp_dir.h"

struct MHD_Daemon;
struct sockaddr_in;

namespace testing_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  size_t index = 0;  // 0-based, in the order requests were complete
  std::string method;
  std::string path;    // as sent, without the query
  std::string query;   // as sent, after '?' (empty when there is none)
  HeaderList headers;  // as sent, in order
  std::string body;    // the whole body, bytes as sent (chunked framing removed)

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// What the server sent of one reply's body: the bytes it handed to the connection (more than its
// client read by at most what the two sockets' buffers and the server's own hold), and whether it
// has let go of the reply (sent whole, or its client gone).
struct SentBytes {
  std::atomic<uint64_t> bytes{0};
  absl::Notification ended;
};

// What the server answers. Built in one expression:
//   Reply(200, "{}").header("Content-Type", "application/json").after(std::chrono::seconds(2))
struct Reply {
  Reply(int status = 200, std::string body = {}) : status(status), body(std::move(body)) {}
  // Closes the connection without any answer (for tests of dropped connections).
  static Reply dropConnection() {
    Reply reply;
    reply.drop_connection = true;
    return reply;
  }
  // Announces the whole body (its Content-Length) but sends only its first `sent` bytes, then
  // closes the connection (for tests of replies cut off in transfer).
  static Reply cutOff(int status, std::string body, size_t sent) {
    Reply reply(status, std::move(body));
    reply.cut_off_after = sent;
    return reply;
  }
  Reply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Reply& after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
  }
  // Sends the body `piece` bytes at a time, waiting `every` before each piece (a slow link).
  Reply& trickled(size_t piece, std::chrono::milliseconds every) {
    trickle_piece = piece;
    trickle_every = every;
    return *this;
  }
  // Sends the body's first `sent` bytes (of its announced length), then nothing more while the
  // connection stays open, until the server stops (a peer that stopped sending).
  Reply& stallingAfter(size_t sent) {
    stall_after = sent;
    return *this;
  }
  // A body of `length` copies of `byte`, made as it is sent and never held (a reply far past what
  // a client may take costs the test nothing), with its length announced (Content-Length) or
  // without it (chunked, so a client learns the size only as the bytes arrive).
  enum class Length { kAnnounced, kUnannounced };
  static Reply made(int status, size_t length, Length announced, char byte = 'm') {
    Reply reply(status);
    reply.made_length = length;
    reply.made_byte = byte;
    reply.announce_length = announced == Length::kAnnounced;
    return reply;
  }
  // Counts the body's bytes into `counter` as the server hands them to the connection, and
  // notifies it once the server has let go of the reply. Only for a reply made as it is sent.
  Reply& countingSent(std::shared_ptr<SentBytes> counter) {
    sent = std::move(counter);
    return *this;
  }

  int status;
  std::string body;
  HeaderList headers;
  // How long the server waits before answering (for client time-out tests). The wait ends early
  // when the server stops.
  std::chrono::milliseconds delay{0};
  bool drop_connection = false;
  std::optional<size_t> cut_off_after;
  size_t trickle_piece = 0;  // 0: the body as fast as the connection takes it
  std::chrono::milliseconds trickle_every{0};
  std::optional<size_t> stall_after;
  std::optional<size_t> made_length;
  char made_byte = 'm';
  bool announce_length = true;
  std::shared_ptr<SentBytes> sent;
};

// How the server reads the bodies of requests to one path (set before the request arrives): at the
// pace of `piece` bytes every `every` (the n-th piece is taken once n times `every` has passed
// since the first arrived), and none past `stop_after` bytes (the connection is then held open,
// unread, until the server stops).
struct BodyReading {
  size_t piece = 0;  // 0: as fast as it arrives
  std::chrono::milliseconds every{0};
  std::optional<size_t> stop_after;
};

// A link whose buffers hold little: the server's connections take their send buffer from
// Options::send_buffer_bytes and the client sets its own receive buffer, both to
// kTightLinkBufferBytes. What the server sent of a reply then tells what its client read, within
// kTightLinkInFlightBytes: the two sockets' buffers as the kernel doubles them, and about 96 KiB
// for libmicrohttpd's write buffer and the client's read buffer. (Left to itself, the kernel grows
// the buffers of a loopback connection to tens of megabytes.)
inline constexpr int kTightLinkBufferBytes = 32 << 10;
inline constexpr uint64_t kTightLinkInFlightBytes = 4 * kTightLinkBufferBytes + (96 << 10);

// Computes a reply; runs on a server thread, so it must be thread-safe with respect to the test.
using Handler = std::function<Reply(const RecordedRequest& request)>;

class LoopbackServer {
 public:
  struct Options {
    bool tls = false;
    // 0: a free port the system picks (what tests want); else that port, for a server a person
    // points a program at.
    uint16_t port = 0;
    // Generous by default: longer than any test waits between requests, shorter than the test
    // runner's own time-out.
    std::chrono::milliseconds idle_timeout = std::chrono::minutes(2);
    // The clock idle time is counted on; null: the machine's. A test's manual clock decides when
    // the server counts as idle, and the server looks at it every few milliseconds.
    std::shared_ptr<platform::Clock> clock;
    // Connections like a real link's rather than the loopback's (0: the system's): the receive
    // buffer of each connection (SO_RCVBUF) and the segment size offered to clients (TCP_MAXSEG;
    // the loopback's is 64 KiB, which also sizes a client's send buffer). Small figures keep the
    // bytes in flight between a client and a slow reader few, so that a client sees its body
    // move as the server reads it.
    int receive_buffer_bytes = 0;
    int max_segment_bytes = 0;
    // The send buffer of each connection (SO_SNDBUF; 0: the system's, which it grows to megabytes
    // on the loopback). With a client's small receive buffer it bounds the bytes of a reply that
    // can be on their way when the client stops reading.
    int send_buffer_bytes = 0;
  };

  static absl::StatusOr<std::unique_ptr<LoopbackServer>> start(Options options);
  static absl::StatusOr<std::unique_ptr<LoopbackServer>> start() { return start(Options()); }

  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Stops listening, ends open connections (cutting scripted delays short) and waits for the
  // server's threads. Recorded requests stay readable. Safe to call more than once.
  void stop();
  bool isRunning() const;
  // Waits until the server has stopped (by stop() or by itself). False on time-out.
  bool waitUntilStopped(std::chrono::milliseconds timeout) const;

  uint16_t port() const { return port_; }
  bool isTls() const { return tls_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string baseUrl() const;
  // baseUrl() + `path_and_query` ("/v1/upload?x=1").
  std::string url(std::string_view path_and_query) const;
  // TLS mode: the server's certificate, which is also the CA a client must trust. Empty otherwise.
  const std::filesystem::path& certificatePath() const { return certificate_path_; }
  const std::string& certificatePem() const { return certificate_pem_; }

  // Scripting. Safe to call while the server runs.
  void enqueueReply(std::string path, Reply reply);
  void setReply(std::string path, Reply reply);
  void setHandler(std::string path, Handler handler);
  void setFallback(Handler handler);
  void setBodyReading(std::string path, BodyReading reading);

  // Recording.
  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  // A copy of the request with that index alone (the last one: requestCount() - 1), or nullopt.
  std::optional<RecordedRequest> request(size_t index) const;
  // Waits until at least `count` requests are complete. False on time-out.
  bool waitForRequests(size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Exchange;   // one request in progress
  struct Callbacks;  // libmicrohttpd's entry points

  explicit LoopbackServer(const Options& options);
  absl::Status startDaemon();
  absl::StatusOr<int> listeningSocket(const sockaddr_in& address) const;
  void shutDown();
  void watchIdle();
  void touch() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Exchange* beginExchange(const char* uri);
  void endExchange(Exchange* exchange);
  RecordedRequest record(Exchange& exchange);
  Reply replyFor(const RecordedRequest& request);
  // Waits out a reply's delay; false when the server began stopping meanwhile.
  bool delay(std::chrono::milliseconds duration);
  // Waits until the server begins stopping.
  void holdUntilStopping();
  std::optional<BodyReading> bodyReadingFor(std::string_view uri);

  const bool tls_;
  const std::chrono::milliseconds idle_timeout_;
  const std::shared_ptr<platform::Clock> clock_;
  const bool own_clock_;  // a test's clock, which moves without waking the watchdog
  const uint16_t requested_port_;
  const int receive_buffer_bytes_;
  const int max_segment_bytes_;
  const int send_buffer_bytes_;
  uint16_t port_ = 0;
  std::optional<TempDir> tls_dir_;
  std::filesystem::path certificate_path_;
  std::string certificate_pem_;
  std::string key_pem_;

  // Guards the daemon handle only; never held while `mu_` is, so the server's threads (which take
  // `mu_`) can finish while stop waits for them.
  mutable absl::Mutex daemon_mu_;
  MHD_Daemon* daemon_ ABSL_GUARDED_BY(daemon_mu_) = nullptr;
  std::thread watchdog_;

  mutable absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  int busy_ ABSL_GUARDED_BY(mu_) = 0;  // replies being computed or delayed
  platform::MonotonicTime last_activity_ ABSL_GUARDED_BY(mu_);
  std::map<Exchange*, std::unique_ptr<Exchange>> exchanges_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::deque<Reply>> queued_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, Handler> handlers_ ABSL_GUARDED_BY(mu_);
  Handler fallback_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, BodyReading> body_readings_ ABSL_GUARDED_BY(mu_);
  std::vector<RecordedRequest> recorded_ ABSL_GUARDED_BY(mu_);
};

}  // namespace testing_support

#endif  // TESTING_LOOPBACK_SERVER_H_
