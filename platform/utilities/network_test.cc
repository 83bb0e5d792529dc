#include "platform/utilities/network.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"
#include "platform/utilities/gzip.h"
#include "testing/loopback_server.h"

namespace {

using platform::dispatch::ManualRuntime;
using platform::dispatch::ScopedRuntime;
using platform::dispatch::ThreadedRuntime;
using std::chrono::milliseconds;
using testing_support::LoopbackServer;
using testing_support::Reply;

// Records every call of a completion.
struct Outcome {
  mutable absl::Mutex mu;
  int calls ABSL_GUARDED_BY(mu) = 0;
  std::optional<VUZHTTPResponse> response ABSL_GUARDED_BY(mu);
  std::string data ABSL_GUARDED_BY(mu);
  absl::Status error ABSL_GUARDED_BY(mu);
  absl::Notification done;

  VUZCompletionHandler handler() {
    return [this](const std::optional<VUZHTTPResponse>& r, const std::string& d,
                  const absl::Status& e) {
      absl::MutexLock lock(&mu);
      ++calls;
      response = r;
      data = d;
      // A status of its own, not a share of the network's: the share would be let go on the
      // network's thread while the test reads it, which the thread checker cannot see ordered
      // (the count lives in an uninstrumented library).
      error = e.ok() ? absl::OkStatus() : absl::Status(e.code(), std::string(e.message()));
      if (!done.HasBeenNotified()) done.Notify();
    };
  }
  int callCount() const {
    absl::MutexLock lock(&mu);
    return calls;
  }
  absl::Status status() const {
    absl::MutexLock lock(&mu);
    return error;
  }
  std::optional<VUZHTTPResponse> http() const {
    absl::MutexLock lock(&mu);
    return response;
  }
  std::string body() const {
    absl::MutexLock lock(&mu);
    return data;
  }
};

// Requests run on the manual runtime: draining it performs the transfer on the test's thread and
// then runs the completion on its queue.
class NetworkTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  void SetUp() override {
    server_ = LoopbackServer::start().value();
    network_ = VUZAvavodu::initWithReachabilityHost("127.0.0.1");
  }

  platform::dispatch::QueuePtr queue_ = platform::dispatch::makeSerialQueue("completions");
  std::unique_ptr<LoopbackServer> server_;
  std::shared_ptr<VUZAvavodu> network_;
};

TEST_F(NetworkTest, PostSucceedsWithHeadersAndBodyAndCompletesOnce) {
  server_->enqueueReply("/a", Reply(200, "accepted")
                                  .header("ETag", "\"v1\"")
                                  .header("Last-Modified", "Tue, 01 Oct 2024 10:00:00 GMT"));
  Outcome outcome;
  std::string id =
      network_->postURL(server_->url("/a"), {{"X-Ztm-Server-Preview", "abc"}},
                        std::string("\x08\x01\x00\xff", 4), queue_, false, outcome.handler());
  EXPECT_FALSE(id.empty());
  EXPECT_TRUE(network_->hasUploadInProgress());
  runtime_->runUntilIdle();
  EXPECT_FALSE(network_->hasUploadInProgress());
  ASSERT_EQ(outcome.callCount(), 1);
  EXPECT_TRUE(outcome.status().ok()) << outcome.status();
  std::optional<VUZHTTPResponse> response = outcome.http();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->statusCode, kVUZAvavoduHTTPStatusOK);
  EXPECT_EQ(response->expectedContentLength, 8);
  EXPECT_EQ(response->allHeaderFields.at("etag"), "\"v1\"");
  EXPECT_EQ(response->allHeaderFields.at("last-modified"), "Tue, 01 Oct 2024 10:00:00 GMT");
  EXPECT_EQ(outcome.body(), "accepted");

  ASSERT_EQ(server_->requestCount(), 1u);
  testing_support::RecordedRequest sent = server_->requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, std::string("\x08\x01\x00\xff", 4));
  EXPECT_EQ(sent.header("X-Ztm-Server-Preview"), "abc");
  EXPECT_EQ(sent.header("Expect"), std::nullopt);
  EXPECT_EQ(sent.header("Content-Type"), std::nullopt);
}

TEST_F(NetworkTest, GetCarriesHeadersAndTheQuery) {
  server_->enqueueReply("/config/app/1:123:ios:abc", Reply(304));
  Outcome outcome;
  network_->getURL(server_->url("/config/app/1:123:ios:abc?platform=ios&zmp_version=120500"),
                   {{"If-None-Match", "\"v1\""}}, queue_, false, outcome.handler());
  runtime_->runUntilIdle();
  ASSERT_EQ(outcome.callCount(), 1);
  EXPECT_EQ(outcome.http()->statusCode, kVUZAvavoduHTTPStatusNotModified);
  testing_support::RecordedRequest sent = server_->requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.query, "platform=ios&zmp_version=120500");
  EXPECT_EQ(sent.header("If-None-Match"), "\"v1\"");
}

// A request's completion runs on its queue as an item labelled with the line that sent the
// request, on every road to it (each request form; a refused URL, which completes at once), so
// that whoever times the queue's items knows which request's completion ran.
TEST_F(NetworkTest, EachCompletionRunsAsAnItemLabelledWhereItsRequestWasSent) {
  server_->setFallback([](const testing_support::RecordedRequest&) { return Reply(204); });
  std::vector<std::string> labels;
  platform::dispatch::setItemObserverForTesting(
      [&](const platform::dispatch::ItemRun& item) { labels.emplace_back(item.label); },
      "completions");
  Outcome a, b, c, d;
  VUZAvavodu& n = *network_;
  const platform::dispatch::QueuePtr& q = queue_;
  const std::string url = server_->url("/x");
  // Each request and __LINE__ in one expression, so that they stay on one line.
  const std::vector<int> lines = {
      (n.postURL(url, {}, "1", q, false, a.handler()), __LINE__),
      (n.postURL(url, "2", q, false, b.handler()), __LINE__),
      (n.getURL(url, {}, q, false, c.handler()), __LINE__),
      (n.getURL("ftp://127.0.0.1/", {}, q, false, d.handler()), __LINE__),
  };
  runtime_->runUntilIdle();
  platform::dispatch::setItemObserverForTesting(nullptr);
  std::vector<std::string> expected;
  for (int line : lines)
    expected.push_back(absl::StrCat("platform/utilities/network_test.cc:", line));
  std::sort(labels.begin(), labels.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(labels, expected);
}

TEST_F(NetworkTest, EveryPathCompletesExactlyOnce) {
  struct Row {
    const char* what;
    Reply reply;
    double timeout;
    absl::StatusCode code;
    int status;  // 0: no HTTP response
  };
  const Row rows[] = {
      {"server error", Reply(500, "oops"), 10, absl::StatusCode::kOk, 500},
      {"unavailable", Reply(503), 10, absl::StatusCode::kOk, 503},
      // The answer waits until the server stops: only the client's time limit ends this row.
      {"timeout", Reply(200).after(std::chrono::hours(1)), 0.3, absl::StatusCode::kDeadlineExceeded,
       0},
      {"dropped connection", Reply::dropConnection(), 10, absl::StatusCode::kUnavailable, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    server_->enqueueReply("/a", r.reply);
    network_->setTimeoutInterval(r.timeout);
    Outcome outcome;
    network_->postURL(server_->url("/a"), "payload", queue_, false, outcome.handler());
    runtime_->runUntilIdle();
    EXPECT_EQ(outcome.callCount(), 1);
    EXPECT_EQ(outcome.status().code(), r.code) << outcome.status();
    EXPECT_EQ(outcome.http().has_value(), r.status != 0);
    if (r.status != 0) {
      EXPECT_EQ(outcome.http()->statusCode, r.status);
    }
    EXPECT_FALSE(network_->hasUploadInProgress());
  }
}

TEST_F(NetworkTest, ConnectionRefusedCompletesOnce) {
  std::string url = server_->url("/a");
  server_->stop();
  Outcome outcome;
  network_->postURL(url, "x", queue_, false, outcome.handler());
  runtime_->runUntilIdle();
  EXPECT_EQ(outcome.callCount(), 1);
  EXPECT_EQ(outcome.status().code(), absl::StatusCode::kUnavailable);
}

TEST_F(NetworkTest, OnlyHttpsOrLoopbackHttpIsFetched) {
  EXPECT_TRUE(VUZIsAllowedURL("https://example.com/a"));
  EXPECT_TRUE(VUZIsAllowedURL("HTTPS://example.com/a"));
  EXPECT_TRUE(VUZIsAllowedURL("http://127.0.0.1:8080/a"));
  EXPECT_TRUE(VUZIsAllowedURL("http://[::1]:8080/a"));
  EXPECT_FALSE(VUZIsAllowedURL("http://example.com/a"));
  EXPECT_FALSE(VUZIsAllowedURL("http://localhost/a"));
  EXPECT_FALSE(VUZIsAllowedURL("http://127.0.0.2/a"));
  EXPECT_FALSE(VUZIsAllowedURL("ftp://127.0.0.1/a"));
  EXPECT_FALSE(VUZIsAllowedURL("file:///etc/passwd"));
  EXPECT_FALSE(VUZIsAllowedURL("not a url"));

  Outcome outcome;
  std::string id = network_->postURL("http://example.com/a", "x", queue_, false, outcome.handler());
  EXPECT_TRUE(id.empty());
  runtime_->runUntilIdle();
  EXPECT_EQ(outcome.callCount(), 1);
  EXPECT_EQ(outcome.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_FALSE(network_->hasUploadInProgress());
}

TEST_F(NetworkTest, CancelBeforeTheTransferStartsSendsNothing) {
  Outcome outcome;
  std::string id = network_->postURL(server_->url("/a"), "x", queue_, false, outcome.handler());
  EXPECT_TRUE(network_->cancelRequestWithID(id));
  runtime_->runUntilIdle();
  EXPECT_EQ(outcome.callCount(), 1);
  EXPECT_EQ(outcome.status().code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(server_->requestCount(), 0u);
  EXPECT_FALSE(network_->cancelRequestWithID(id));
  EXPECT_FALSE(network_->cancelRequestWithID("unknown"));
}

TEST_F(NetworkTest, HeadersWithLineBreaksAreNotSent) {
  server_->enqueueReply("/a", Reply(204));
  Outcome outcome;
  network_->postURL(server_->url("/a"),
                    {{"X-Good", "1"}, {"X-Bad", "v\r\nX-Injected: 1"}, {"Bad:Name", "2"}}, "x",
                    queue_, false, outcome.handler());
  runtime_->runUntilIdle();
  ASSERT_EQ(outcome.callCount(), 1);
  testing_support::RecordedRequest sent = server_->requests()[0];
  EXPECT_EQ(sent.header("X-Good"), "1");
  EXPECT_EQ(sent.header("X-Bad"), std::nullopt);
  EXPECT_EQ(sent.header("X-Injected"), std::nullopt);
}

TEST_F(NetworkTest, GzipRoundTripAndInflateCap) {
  std::string payload(20000, 'e');
  std::string zipped = doz_dataByGzippingData(payload).value();
  // The server sends back what it received, as an opaque body.
  server_->setHandler("/echo", [](const testing_support::RecordedRequest& request) {
    return Reply(200, request.body);
  });
  Outcome outcome;
  network_->postURL(server_->url("/echo"), {{"Content-Encoding", "gzip"}}, zipped, queue_, false,
                    outcome.handler());
  runtime_->runUntilIdle();
  ASSERT_TRUE(outcome.status().ok());
  EXPECT_EQ(server_->requests()[0].body, zipped);
  EXPECT_EQ(doz_dataByInflatingGzippedData(outcome.body()).value(), payload);

  // A small body that would inflate to 4 MiB, against a 1 MiB cap.
  std::string bomb = doz_dataByGzippingData(std::string(4 << 20, '\0')).value();
  server_->setReply("/bomb", Reply(200, bomb));
  Outcome bombOutcome;
  network_->getURL(server_->url("/bomb"), {}, queue_, false, bombOutcome.handler());
  runtime_->runUntilIdle();
  ASSERT_TRUE(bombOutcome.status().ok());
  EXPECT_EQ(bombOutcome.body(), bomb);
  EXPECT_EQ(doz_dataByInflatingGzippedData(bombOutcome.body(), 1 << 20).status().code(),
            absl::StatusCode::kResourceExhausted);

  // The same body as Content-Encoding is decoded on the way in, within the response cap.
  server_->setReply("/bomb-encoded", Reply(200, bomb).header("Content-Encoding", "gzip"));
  network_->setMaximumResponseSize(1 << 20);
  Outcome encodedOutcome;
  network_->getURL(server_->url("/bomb-encoded"), {}, queue_, false, encodedOutcome.handler());
  runtime_->runUntilIdle();
  EXPECT_EQ(encodedOutcome.callCount(), 1);
  EXPECT_EQ(encodedOutcome.status().code(), absl::StatusCode::kResourceExhausted);
  // The error names the limit in force for this request, not the default one.
  EXPECT_EQ(encodedOutcome.status().message(), "response body exceeds 1048576 bytes");
}

// A gzip stream of empty stored blocks: `size` bytes on the wire that inflate to nothing.
std::string EmptyBlocksGzip(size_t size) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  const std::string block("\x00\x00\x00\xff\xff", 5);  // not final, stored, length 0
  while (out.size() + block.size() + 10 <= size) out += block;
  out += std::string("\x03\x00", 2);  // the final block: fixed, empty
  out += std::string(8, '\0');        // CRC-32 and size of nothing
  return out;
}

// Each request's own cap holds as the body arrives and as it inflates, below the object's cap:
// the largest body within it is taken whole, one byte more ends the transfer with
// ResourceExhausted, whether the bytes come plain, inflate past it, or arrive past it inflating
// to nothing.
TEST_F(NetworkTest, EachRequestHoldsItsOwnCapAsBytesArriveAndInflate) {
  constexpr size_t kCap = 64 << 10;
  const std::string atCap(kCap, 'a');
  const std::string pastCap(kCap + 1, 'a');
  ASSERT_EQ(doz_dataByInflatingGzippedData(EmptyBlocksGzip(1 << 20), 1).value(), "");
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> body;  // nullopt: refused
  };
  const Case cases[] = {
      {"plain at the cap", Reply(200, atCap), atCap},
      {"plain past the cap", Reply(200, pastCap), std::nullopt},
      {"inflating to the cap",
       Reply(200, doz_dataByGzippingData(atCap).value()).header("Content-Encoding", "gzip"), atCap},
      {"inflating past the cap",
       Reply(200, doz_dataByGzippingData(pastCap).value()).header("Content-Encoding", "gzip"),
       std::nullopt},
      {"a small body inflating to 32 MiB",
       Reply(200, doz_dataByGzippingData(std::string(32 << 20, '\0')).value())
           .header("Content-Encoding", "gzip"),
       std::nullopt},
      {"compressed bytes to the cap inflating to nothing",
       Reply(200, EmptyBlocksGzip(kCap)).header("Content-Encoding", "gzip"), ""},
      {"compressed bytes past the cap inflating to nothing",
       Reply(200, EmptyBlocksGzip(1 << 20)).header("Content-Encoding", "gzip"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->setReply("/capped", c.reply);
    Outcome get;
    network_->getURL(server_->url("/capped"), {}, queue_, false, get.handler(), kCap);
    Outcome post;
    network_->postURL(server_->url("/capped"), {}, "payload", queue_, false, post.handler(),
                      VUZResponseBody::kKeep, kCap);
    runtime_->runUntilIdle();
    for (const Outcome* outcome : {&get, &post}) {
      ASSERT_EQ(outcome->callCount(), 1);
      if (c.body) {
        EXPECT_TRUE(outcome->status().ok()) << outcome->status();
        EXPECT_EQ(outcome->body(), *c.body);
      } else {
        EXPECT_EQ(outcome->status().code(), absl::StatusCode::kResourceExhausted);
        EXPECT_EQ(outcome->status().message(), "response body exceeds 65536 bytes");
        EXPECT_TRUE(outcome->body().empty());
      }
    }
  }
  // The object's own cap still holds for a request that names a larger one.
  network_->setMaximumResponseSize(kCap);
  server_->setReply("/capped", Reply(200, pastCap));
  Outcome larger;
  network_->getURL(server_->url("/capped"), {}, queue_, false, larger.handler(), size_t{1} << 20);
  runtime_->runUntilIdle();
  EXPECT_EQ(larger.status().code(), absl::StatusCode::kResourceExhausted);
}

// A body refused for its size refuses only the body: the status and headers the server sent stay,
// so an error page past the cap is still told from a success past it.
TEST_F(NetworkTest, ABodyRefusedForItsSizeKeepsItsStatus) {
  constexpr size_t kCap = 64 << 10;
  struct Case {
    const char* name;
    Reply reply;
  };
  const Case cases[] = {
      {"a 503 with a 70 KB body", Reply(503, std::string(70'000, 'u'))},
      {"a 429 with a 100 KB page",
       Reply(429, std::string(100'000, 'h')).header("Content-Type", "text/html")},
      {"a 503 declaring 1 MiB, cut short", Reply::cutOff(503, std::string(1 << 20, 'c'), 1000)},
      {"a 200 past the cap", Reply(200, std::string(kCap + 1, 'a'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->setReply("/page", c.reply);
    Outcome outcome;
    network_->getURL(server_->url("/page"), {}, queue_, false, outcome.handler(), kCap);
    runtime_->runUntilIdle();
    ASSERT_EQ(outcome.callCount(), 1);
    EXPECT_EQ(outcome.status().code(), absl::StatusCode::kResourceExhausted) << outcome.status();
    ASSERT_TRUE(outcome.http().has_value());
    EXPECT_EQ(outcome.http()->statusCode, c.reply.status);
    EXPECT_TRUE(outcome.body().empty());
  }
}

// A peer on a raw socket: accepts one connection, reads the request's head, then runs its script on
// the socket and closes it. For replies no HTTP server library sends (a chunked body without its
// end, a length with nothing behind it).
class RawPeer {
 public:
  using Script = std::function<void(int socket)>;

  explicit RawPeer(Script script) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback address";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      const int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
      }
      script(connection);
      close(connection);
    });
  }
  ~RawPeer() {
    join();
    close(listener_);
  }
  // Waits for the script to end (a peer whose client never came is released by closing its
  // listener).
  void join() {
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return absl::StrCat("http://127.0.0.1:", port_, "/reply"); }

  // Sends all of `bytes`; false once the client has gone.
  static bool send(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  static std::string chunk(std::string_view bytes) {
    return absl::StrCat(absl::Hex(bytes.size()), "\r\n", std::string(bytes), "\r\n");
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A gzip member's header, then empty stored blocks (not final): compressed bytes that inflate to
// nothing and never end.
std::string GzipHeader() { return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10); }
std::string EmptyStoredBlocks(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out.append("\x00\x00\x00\xff\xff", 5);
  return out;
}

// A whole gzip member of exactly `size` bytes (at least 22) that inflates to nothing: a header
// whose extra field takes up what empty blocks cannot, empty stored blocks, the final block and the
// trailer.
std::string GzipOfNothing(size_t size) {
  const size_t extra = (size - 22) % 5;
  std::string out("\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff", 10);
  out += static_cast<char>(extra);
  out += '\0';
  out += std::string(extra, 'e');
  out += EmptyStoredBlocks((size - 22) / 5);
  out += std::string("\x03\x00", 2) + std::string(8, '\0');
  return out;
}

// Each of the two guards that hold a request's cap on the compressed bytes it receives has replies
// only it refuses: the count as bytes arrive (a chunked body without end that inflates to nothing,
// and one just past the cap that ends, arriving in one piece), and the announced length (a length
// past the cap with nothing behind it). Without its guard each would run until the peer gives up,
// be taken, or fail as a broken transfer. A body past the cap with its length has both.
TEST_F(NetworkTest, EachGuardOnTheBytesReceivedRefusesItsOwnReply) {
  constexpr size_t kCap = 64 << 10;
  ASSERT_EQ(doz_dataByInflatingGzippedData(GzipOfNothing(kCap + 5), 1).value(), "");
  const std::string gzipHead =
      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    RawPeer::Script script;
  };
  const Case cases[] = {
      {"a chunked body with no end",
       [&](int socket) {
         if (!RawPeer::send(socket, gzipHead + RawPeer::chunk(GzipHeader()))) return;
         // Up to 256 times the cap, then the peer leaves without ending the body.
         const std::string piece = RawPeer::chunk(EmptyStoredBlocks(1 << 10));
         for (size_t sent = 0; sent < 256 * kCap; sent += piece.size()) {
           if (!RawPeer::send(socket, piece)) return;
         }
       }},
      {"a body of the cap and 5 bytes with a length",
       [&](int socket) {
         const std::string body = GzipOfNothing(kCap + 5);
         EXPECT_EQ(body.size(), kCap + 5);
         RawPeer::send(socket, absl::StrCat("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n",
                                            "Content-Length: ", body.size(), "\r\n\r\n", body));
       }},
      {"a chunked body of the cap and 5 bytes, ended",
       [&](int socket) {
         const std::string body = GzipOfNothing(kCap + 5);
         RawPeer::send(socket, gzipHead + RawPeer::chunk(body) + "0\r\n\r\n");
       }},
      {"a length declared past the cap with nothing sent",
       [&](int socket) {
         RawPeer::send(socket,
                       absl::StrCat("HTTP/1.1 200 OK\r\nContent-Length: ", kCap + 1, "\r\n\r\n"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.script);
    Outcome outcome;
    network_->getURL(peer.url(), {}, queue_, false, outcome.handler(), kCap);
    runtime_->runUntilIdle();
    ASSERT_EQ(outcome.callCount(), 1);
    EXPECT_EQ(outcome.status().code(), absl::StatusCode::kResourceExhausted) << outcome.status();
    EXPECT_EQ(outcome.http().has_value() ? outcome.http()->statusCode : 0, 200);
  }
}

// The whole transfer is bounded by the request's bytes at the slowest honest pace, and twice its
// timeout for connecting and awaiting the answer: 2 x 60 s + 64 KiB at 8 KiB/s = 128 s here. The
// peers move the runtime's manual clock as they send, so the bound is met at a set byte, whatever
// the machine's pace: a reply at the cap that keeps the slowest pace after an answer 119 s in
// coming is taken; one that trickles a byte every 30 s (inside any idle timeout) is cut at 128 s,
// and one whose body is discarded at 120 s.
TEST_F(NetworkTest, TheWholeTransferIsBoundedByItsBytesAtTheSlowestHonestPace) {
  constexpr size_t kCap = 64 << 10;
  ASSERT_EQ(network_->timeoutInterval(), 60);
  platform::ManualClock& clock = *runtime_->manualClock();
  const std::string honestBody(kCap, 'h');
  RawPeer honest([&](int socket) {
    clock.advance(std::chrono::seconds(119));
    if (!RawPeer::send(socket,
                       absl::StrCat("HTTP/1.1 200 OK\r\nContent-Length: ", kCap, "\r\n\r\n"))) {
      return;
    }
    // 8 KiB/s: 1 KiB every 125 ms, the last piece at 127 s.
    for (size_t at = 0; at < kCap; at += 1024) {
      clock.advance(std::chrono::milliseconds(125));
      if (!RawPeer::send(socket, std::string_view(honestBody).substr(at, 1024))) return;
    }
  });
  Outcome taken;
  network_->getURL(honest.url(), {}, queue_, false, taken.handler(), kCap);
  runtime_->runUntilIdle();
  ASSERT_EQ(taken.callCount(), 1);
  ASSERT_TRUE(taken.status().ok()) << taken.status();
  EXPECT_EQ(taken.body(), honestBody);

  RawPeer trickle([&](int socket) {
    if (!RawPeer::send(socket, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    // A byte every 30 s, for up to an hour (the peer then leaves, and the reply fails as broken).
    for (int i = 0; i < 120; ++i) {
      clock.advance(std::chrono::seconds(30));
      if (!RawPeer::send(socket, RawPeer::chunk("t"))) return;
    }
  });
  Outcome refused;
  network_->getURL(trickle.url(), {}, queue_, false, refused.handler(), kCap);
  runtime_->runUntilIdle();
  ASSERT_EQ(refused.callCount(), 1);
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kDeadlineExceeded) << refused.status();
  EXPECT_EQ(refused.status().message(),
            "Timeout was reached: the transfer took longer than 128000 milliseconds");

  // A request that discards its reply's body counts no reply in its bound: its payload (7 bytes)
  // and twice its timeout, 120 s. (Its answer is what trickles: a header line every 30 s.)
  RawPeer discarding([&](int socket) {
    if (!RawPeer::send(socket, "HTTP/1.1 200 OK\r\n")) return;
    for (int i = 0; i < 120; ++i) {
      clock.advance(std::chrono::seconds(30));
      if (!RawPeer::send(socket, absl::StrCat("X-Slow-", i, ": d\r\n"))) return;
    }
  });
  Outcome discarded;
  network_->postURL(discarding.url(), {}, "payload", queue_, false, discarded.handler(),
                    VUZResponseBody::kDiscard);
  runtime_->runUntilIdle();
  ASSERT_EQ(discarded.callCount(), 1);
  EXPECT_EQ(discarded.status().code(), absl::StatusCode::kDeadlineExceeded) << discarded.status();
  EXPECT_EQ(discarded.status().message(),
            "Timeout was reached: the transfer took longer than 120000 milliseconds");
}

// A request whose status alone decides keeps no body: a 2xx with a body over the cap, even a
// gzip bomb, is a completed exchange with its status and an empty body.
TEST_F(NetworkTest, ADiscardedBodyIsNeverKeptAndTheStatusStands) {
  network_->setMaximumResponseSize(1 << 20);
  const std::string bomb = doz_dataByGzippingData(std::string(8 << 20, '\0')).value();
  struct Case {
    const char* path;
    Reply reply;
    bool fitsWhenKept;
  };
  const Case cases[] = {
      {"/big", Reply(201, std::string(2 << 20, 'x')), false},
      {"/bomb", Reply(200, bomb).header("Content-Encoding", "gzip"), false},
      {"/refused", Reply(503, std::string(2 << 20, 'y')), false},
      {"/empty", Reply(204), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    server_->setReply(c.path, c.reply);
    Outcome kept;
    network_->postURL(server_->url(c.path), {}, "payload", queue_, false, kept.handler());
    Outcome discarded;
    network_->postURL(server_->url(c.path), {}, "payload", queue_, false, discarded.handler(),
                      VUZResponseBody::kDiscard);
    runtime_->runUntilIdle();
    ASSERT_EQ(discarded.callCount(), 1);
    ASSERT_TRUE(discarded.status().ok()) << discarded.status();
    ASSERT_TRUE(discarded.http().has_value());
    EXPECT_EQ(discarded.http()->statusCode, c.reply.status);
    EXPECT_TRUE(discarded.body().empty());
    // Kept, the same bodies are refused once they pass the cap.
    EXPECT_EQ(kept.status().ok(), c.fitsWhenKept) << kept.status();
  }
  // The server saw every request's payload.
  EXPECT_EQ(server_->requests().size(), 8u);
}

struct CountingDelegate : VUZAvavoduReachabilityDelegate {
  void reachabilityDidChange() override { ++changes; }
  std::atomic<int> changes{0};
};

TEST_F(NetworkTest, ReachabilityCanBeSetByTests) {
  auto delegate = std::make_shared<CountingDelegate>();
  auto remote = VUZAvavodu::initWithReachabilityHost("measurement.marrow-vellum.invalid");
  remote->setReachabilityDelegate(delegate);
  EXPECT_TRUE(network_->isNetworkConnected());  // the loopback host is always reachable
  VUZAvavodu::setNetworkConnectedOverride(false);
  EXPECT_FALSE(remote->isNetworkConnected());
  EXPECT_FALSE(network_->isNetworkConnected());
  VUZAvavodu::setNetworkConnectedOverride(true);
  EXPECT_TRUE(remote->isNetworkConnected());
  EXPECT_EQ(delegate->changes.load(), 2);
  remote->setReachabilityDelegate({});
  VUZAvavodu::setNetworkConnectedOverride(std::nullopt);
  EXPECT_EQ(delegate->changes.load(), 2);
  EXPECT_TRUE(network_->isNetworkConnected());
}

// Waits in real time (the watcher is a thread of its own) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + platform::dispatch::kTestHangLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(NetworkTest, AWatchedObjectHearsWhenTheInterfacesChange) {
  std::atomic<bool> up{false};
  VUZAvavodu::setInterfaceProbeForTesting([&up] { return up.load(); });
  VUZAvavodu::setReachabilityPollIntervalForTesting(std::chrono::milliseconds(2));
  auto remote = VUZAvavodu::initWithReachabilityHost("measurement.marrow-vellum.invalid");
  auto delegate = std::make_shared<CountingDelegate>();
  auto loopbackDelegate = std::make_shared<CountingDelegate>();
  remote->setReachabilityDelegate(delegate);
  network_->setReachabilityDelegate(loopbackDelegate);  // its answer never changes
  EXPECT_FALSE(remote->isNetworkConnected());

  up = true;
  EXPECT_TRUE(eventually([&] { return delegate->changes.load() == 1; }));
  EXPECT_TRUE(remote->isNetworkConnected());
  up = false;
  EXPECT_TRUE(eventually([&] { return delegate->changes.load() == 2; }));

  // A delegate set anew starts from the answer of that moment; a cleared one hears nothing.
  remote->setReachabilityDelegate({});
  up = true;
  remote->setReachabilityDelegate(delegate);
  remote->setReachabilityDelegate({});
  auto other = VUZAvavodu::initWithReachabilityHost("other.marrow-vellum.invalid");
  auto otherDelegate = std::make_shared<CountingDelegate>();
  other->setReachabilityDelegate(otherDelegate);
  up = false;
  EXPECT_TRUE(eventually([&] { return otherDelegate->changes.load() == 1; }));
  EXPECT_EQ(delegate->changes.load(), 2);
  EXPECT_EQ(loopbackDelegate->changes.load(), 0);

  // While tests set the answer, only the override speaks.
  VUZAvavodu::setNetworkConnectedOverride(false);
  EXPECT_EQ(otherDelegate->changes.load(), 2);
  up = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(otherDelegate->changes.load(), 2);
  VUZAvavodu::setNetworkConnectedOverride(std::nullopt);
  other->setReachabilityDelegate({});
  network_->setReachabilityDelegate({});
  VUZAvavodu::setInterfaceProbeForTesting(nullptr);
  VUZAvavodu::setReachabilityPollIntervalForTesting(std::nullopt);
}

TEST_F(NetworkTest, TimeoutSettingFallsBackToTheDefault) {
  network_->setTimeoutInterval(12);
  EXPECT_EQ(network_->timeoutInterval(), 12);
  network_->setTimeoutInterval(0);
  EXPECT_EQ(network_->timeoutInterval(), VUZAvavodu::kDefaultTimeoutSeconds);
  network_->setTimeoutInterval(std::nan(""));
  EXPECT_EQ(network_->timeoutInterval(), VUZAvavodu::kDefaultTimeoutSeconds);
}

// Real threads: requests run on the threaded runtime's pool.
class ThreadedNetworkTest : public ::testing::Test {
 protected:
  std::shared_ptr<ThreadedRuntime> runtime_ = std::make_shared<ThreadedRuntime>();
  ScopedRuntime scoped_{runtime_};
};

TEST_F(ThreadedNetworkTest, CancelEndsARunningRequestOnce) {
  auto server = LoopbackServer::start().value();
  absl::Notification arrived;
  server->setHandler("/slow", [&arrived](const testing_support::RecordedRequest&) {
    arrived.Notify();
    return Reply(200).after(std::chrono::hours(1));  // until the server stops
  });
  auto network = VUZAvavodu::init();
  Outcome outcome;
  std::string id = network->postURL(server->url("/slow"), "x",
                                    platform::dispatch::makeSerialQueue("completions"), false,
                                    outcome.handler());
  ASSERT_TRUE(arrived.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_TRUE(network->hasUploadInProgress());
  EXPECT_TRUE(network->cancelRequestWithID(id));
  ASSERT_TRUE(outcome.done.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_EQ(outcome.status().code(), absl::StatusCode::kCancelled);
  server->stop();
  EXPECT_EQ(outcome.callCount(), 1);
  EXPECT_FALSE(network->hasUploadInProgress());
}

TEST_F(ThreadedNetworkTest, HttpsTrustsTheConfiguredCertificateOnly) {
  LoopbackServer::Options options;
  options.tls = true;
  auto server = LoopbackServer::start(options).value();
  server->setReply("/a", Reply(204));
  auto queue = platform::dispatch::makeSerialQueue("completions");

  auto untrusting = VUZAvavodu::init();
  Outcome refused;
  untrusting->postURL(server->url("/a"), "x", queue, false, refused.handler());
  ASSERT_TRUE(refused.done.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kUnavailable);

  auto trusting = VUZAvavodu::init();
  trusting->setCACertificatesFile(server->certificatePath());
  Outcome accepted;
  trusting->postURL(server->url("/a"), "x", queue, false, accepted.handler());
  ASSERT_TRUE(accepted.done.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_TRUE(accepted.status().ok()) << accepted.status();
  EXPECT_EQ(accepted.http()->statusCode, kVUZAvavoduHTTPStatusNoContent);
  EXPECT_EQ(accepted.callCount(), 1);
}

// The request's timeout counts only time in which nothing moves. T is a second here (two for the
// upload); a transfer that keeps moving moves a piece every tenth of T or more often, for well over
// three times T, so a deadline on the whole transfer would end it; a stall is waited for by its
// failure alone.
class IdleTimeoutTest : public ThreadedNetworkTest {
 protected:
  static constexpr double kIdleSeconds = 1;

  void SetUp() override {
    server_ = LoopbackServer::start().value();
    network_ = VUZAvavodu::init();
    network_->setTimeoutInterval(kIdleSeconds);
  }

  // Waits for the request's one outcome (the wait is only a ceiling against hanging).
  void finish(Outcome& outcome) {
    ASSERT_TRUE(outcome.done.WaitForNotificationWithTimeout(absl::Seconds(60)))
        << "the request never ended";
    EXPECT_EQ(outcome.callCount(), 1);
  }

  platform::dispatch::QueuePtr queue_ = platform::dispatch::makeSerialQueue("completions");
  std::unique_ptr<LoopbackServer> server_;
  std::shared_ptr<VUZAvavodu> network_;
};

TEST_F(IdleTimeoutTest, AnUploadReadSlowlyButSteadilyCompletes) {
  // The client sees its body move only as the kernel takes it, so at the end whatever waits in its
  // send buffer and the server's receive buffer drains unseen. Left to itself the kernel grows the
  // send buffer to megabytes, which would drain within the timeout only if the server kept a pace
  // no loaded machine promises; so both buffers are set small (the kernel doubles what is asked,
  // for its own overhead): 64 KiB and 32 KiB, with a link's segments. The body is read at 640
  // KiB/s, a piece every 50 ms, for three and a half times the timeout of 2 s; what waits at the
  // end drains in under half a second at that pace, and within the timeout at a quarter of it.
  struct Restore {
    ~Restore() { VUZAvavodu::setSendBufferForTesting(std::nullopt); }
  } restore;
  VUZAvavodu::setSendBufferForTesting(64 << 10);
  const size_t piece = 32 << 10;
  LoopbackServer::Options link;
  link.receive_buffer_bytes = 32 << 10;
  link.max_segment_bytes = 1460;
  server_ = LoopbackServer::start(link).value();
  network_->setTimeoutInterval(2);
  const std::string body(piece * 140, 'u');
  server_->setBodyReading("/upload", {.piece = piece, .every = milliseconds(50)});
  server_->setReply("/upload", Reply(204));
  Outcome outcome;
  network_->postURL(server_->url("/upload"), {}, body, queue_, false, outcome.handler(),
                    VUZResponseBody::kDiscard);
  finish(outcome);
  ASSERT_TRUE(outcome.status().ok()) << outcome.status();
  EXPECT_EQ(outcome.http()->statusCode, kVUZAvavoduHTTPStatusNoContent);
  ASSERT_EQ(server_->requestCount(), 1u);
  EXPECT_EQ(server_->requests()[0].body, body);
}

TEST_F(IdleTimeoutTest, AReplyTrickledSteadilyCompletes) {
  // A byte every 100 ms for 4 s.
  const std::string reply = "0123456789012345678901234567890123456789";
  server_->setReply("/config", Reply(200, reply).trickled(1, milliseconds(100)));
  Outcome outcome;
  network_->getURL(server_->url("/config"), {}, queue_, false, outcome.handler());
  finish(outcome);
  ASSERT_TRUE(outcome.status().ok()) << outcome.status();
  EXPECT_EQ(outcome.body(), reply);
}

TEST_F(IdleTimeoutTest, APeerThatStopsMovingBytesFailsAfterTheTimeout) {
  struct Row {
    const char* what;
    std::function<void(LoopbackServer&)> script;
    size_t bodyBytes;
  };
  const Row rows[] = {
      {"the reply stops part way",
       [](LoopbackServer& s) {
         s.setReply("/a", Reply(200, std::string(4096, 'r')).stallingAfter(100));
       },
       10},
      {"the server stops reading the body",
       [](LoopbackServer& s) {
         s.setBodyReading("/a", {.stop_after = 64 << 10});
         s.setReply("/a", Reply(204));
       },
       size_t{32} << 20},
      {"no answer comes",
       [](LoopbackServer& s) { s.setReply("/a", Reply(204).after(std::chrono::hours(1))); }, 10},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    server_ = LoopbackServer::start().value();
    r.script(*server_);
    Outcome outcome;
    network_->postURL(server_->url("/a"), std::string(r.bodyBytes, 'b'), queue_, false,
                      outcome.handler());
    finish(outcome);
    EXPECT_EQ(outcome.status().code(), absl::StatusCode::kDeadlineExceeded) << outcome.status();
    EXPECT_TRUE(absl::StartsWith(outcome.status().message(), "Timeout was reached"))
        << outcome.status();
    EXPECT_FALSE(outcome.http().has_value());
    server_->stop();
    // A request still held by the stalled server ends with it, before its outcome goes away.
    ASSERT_TRUE(outcome.done.WaitForNotificationWithTimeout(absl::Seconds(60)));
    EXPECT_FALSE(network_->hasUploadInProgress());
  }
}

TEST_F(IdleTimeoutTest, CancelEndsATransferThatIsStillMoving) {
  server_->setReply("/config", Reply(200, std::string(1000, 'c')).trickled(1, milliseconds(100)));
  Outcome outcome;
  std::string id = network_->getURL(server_->url("/config"), {}, queue_, false, outcome.handler());
  ASSERT_TRUE(server_->waitForRequests(1, std::chrono::seconds(30)));
  EXPECT_TRUE(network_->cancelRequestWithID(id));
  finish(outcome);
  EXPECT_EQ(outcome.status().code(), absl::StatusCode::kCancelled);
  EXPECT_EQ(outcome.status().message(), "request cancelled");
}

// The bound on the whole transfer, set small: a transfer moving steadily for well under it ends
// ok; one moving as steadily without end is cut at it. Both run at once.
TEST_F(IdleTimeoutTest, TheWholeTransferIsBoundedFarAboveAnHonestOne) {
  struct Restore {
    ~Restore() { VUZAvavodu::setTransferLimitForTesting(std::nullopt); }
  } restore;
  VUZAvavodu::setTransferLimitForTesting(std::chrono::seconds(12));
  const std::string honest(30, 'h');  // 3 s
  server_->setReply("/honest", Reply(200, honest).trickled(1, milliseconds(100)));
  server_->setReply("/endless",
                    Reply(200, std::string(1 << 20, 'e')).trickled(1, milliseconds(100)));
  Outcome taken;
  Outcome refused;
  network_->getURL(server_->url("/honest"), {}, queue_, false, taken.handler());
  network_->getURL(server_->url("/endless"), {}, queue_, false, refused.handler());
  finish(taken);
  ASSERT_TRUE(taken.status().ok()) << taken.status();
  EXPECT_EQ(taken.body(), honest);
  finish(refused);
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kDeadlineExceeded) << refused.status();
  EXPECT_TRUE(absl::StartsWith(refused.status().message(), "Timeout was reached"))
      << refused.status();
}

}  // namespace
