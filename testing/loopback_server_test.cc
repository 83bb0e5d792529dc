#include "testing/loopback_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/digest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "platform/foundation/atomic_file.h"
#include "testing/self_signed_cert.h"
#include "testing/temp_dir.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;

// A small libcurl client, so the server is exercised by a real HTTP stack.
struct ClientRequest {
  explicit ClientRequest(std::string url, std::string method = "GET", std::string body = {})
      : method(std::move(method)), url(std::move(url)), body(std::move(body)) {}
  ClientRequest& header(std::string line) {
    headers.push_back(std::move(line));
    return *this;
  }
  // Sends the body with Transfer-Encoding: chunked.
  ClientRequest& chunkedUpload() {
    chunked = true;
    return *this;
  }
  // HTTPS: the only CA to trust.
  ClientRequest& trust(std::string ca) {
    ca_file = std::move(ca);
    return *this;
  }
  ClientRequest& timeout(long ms) {
    timeout_ms = ms;
    return *this;
  }

  std::string method;
  std::string url;
  std::string body;
  std::vector<std::string> headers;
  bool chunked = false;
  std::string ca_file;
  long timeout_ms = 20000;
};

struct ClientResponse {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::string> header_lines;

  bool hasHeaderLine(const std::string& line) const {
    return std::find(header_lines.begin(), header_lines.end(), line) != header_lines.end();
  }
};

struct UploadCursor {
  const std::string* body;
  size_t offset = 0;
};

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

size_t appendHeader(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty()) static_cast<std::vector<std::string>*>(out)->push_back(line);
  return size * count;
}

// Hands the body over in odd-sized pieces, so it travels as many chunks.
size_t readUpload(char* buffer, size_t size, size_t count, void* in) {
  auto* cursor = static_cast<UploadCursor*>(in);
  size_t n = std::min({size * count, cursor->body->size() - cursor->offset, size_t{7001}});
  std::copy_n(cursor->body->data() + cursor->offset, n, buffer);
  cursor->offset += n;
  return n;
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderSlist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Everything a prepared handle points at must outlive the transfer.
struct Transfer {
  ClientRequest request;
  ClientResponse response;
  UploadCursor cursor{nullptr};
  CurlPtr curl{curl_easy_init(), &curl_easy_cleanup};
  HeaderSlist headers{nullptr, &curl_slist_free_all};

  explicit Transfer(ClientRequest r) : request(std::move(r)) {
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &appendHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.header_lines);
    if (request.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (request.chunked) {
        cursor.body = &request.body;
        curl_easy_setopt(c, CURLOPT_READFUNCTION, &readUpload);
        curl_easy_setopt(c, CURLOPT_READDATA, &cursor);
        request.headers.push_back("Transfer-Encoding: chunked");
      } else {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
      }
    }
    for (const std::string& h : request.headers) {
      headers.reset(curl_slist_append(headers.release(), h.c_str()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (!request.ca_file.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    }
  }

  void finish(CURLcode code) {
    response.code = code;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  }
};

ClientResponse perform(ClientRequest request) {
  Transfer transfer(std::move(request));
  transfer.finish(curl_easy_perform(transfer.curl.get()));
  return transfer.response;
}

ClientResponse get(const std::string& url) { return perform(ClientRequest(url)); }

std::unique_ptr<LoopbackServer> startServer(LoopbackServer::Options options = {}) {
  absl::StatusOr<std::unique_ptr<LoopbackServer>> server = LoopbackServer::start(options);
  EXPECT_TRUE(server.ok()) << server.status();
  return server.ok() ? std::move(*server) : nullptr;
}

// Connects a plain TCP socket; returns 0 or the errno.
int connectTo(int family, const char* address, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, address, &in->sin_addr);
    length = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, address, &in6->sin6_addr);
    length = sizeof *in6;
  }
  int result = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

std::string binaryBody(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  return body;
}

TEST(LoopbackServerTest, AnswersEachPathFromItsScriptInOrder) {
  auto server = startServer();
  ASSERT_TRUE(server);
  server->enqueueReply("/upload", Reply(500, "busy"));
  server->enqueueReply("/upload", Reply::dropConnection());
  server->enqueueReply("/upload", Reply::cutOff(200, "stored in full", 6));
  server->enqueueReply("/upload", Reply(200, "stored").header("X-Attempt", "third"));
  server->setReply("/config",
                   Reply(200, "{\"on\":true}").header("Content-Type", "application/json"));
  server->enqueueReply("/config", Reply(304));
  server->setHandler("/echo", [](const RecordedRequest& r) {
    return Reply(201, r.method + " " + r.query + " " + r.body);
  });

  struct Step {
    ClientRequest request;
    long status;  // 0: no answer at all
    std::string body;
    std::string header_line;
  };
  const std::string base = server->baseUrl();
  const Step steps[] = {
      {ClientRequest(base + "/upload"), 500, "busy", ""},
      // The queue goes before the standing reply.
      {ClientRequest(base + "/config"), 304, "", ""},
      {ClientRequest(base + "/upload"), 0, "", ""},
      {ClientRequest(base + "/upload"), 0, "", ""},  // the body ends early
      {ClientRequest(base + "/config"), 200, "{\"on\":true}", "Content-Type: application/json"},
      {ClientRequest(base + "/upload"), 200, "stored", "X-Attempt: third"},
      {ClientRequest(base + "/upload"), 404, "not found", ""},  // script used up
      {ClientRequest(base + "/config?v=2"), 200, "{\"on\":true}", ""},
      {ClientRequest(base + "/echo?a=1", "POST", "hi"), 201, "POST a=1 hi", ""},
      {ClientRequest(base + "/upload/"), 404, "not found", ""},  // paths match exactly
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.request.url);
    ClientResponse response = perform(step.request);
    if (step.status == 0) {
      EXPECT_NE(response.code, CURLE_OK);
      continue;
    }
    ASSERT_EQ(response.code, CURLE_OK) << curl_easy_strerror(response.code);
    EXPECT_EQ(response.status, step.status);
    EXPECT_EQ(response.body, step.body);
    if (!step.header_line.empty()) {
      EXPECT_TRUE(response.hasHeaderLine(step.header_line));
    }
  }

  server->setFallback([](const RecordedRequest& r) { return Reply(410, r.path); });
  ClientResponse other = get(server->url("/anything"));
  EXPECT_EQ(other.status, 410);
  EXPECT_EQ(other.body, "/anything");
  EXPECT_EQ(server->requestCount(), std::size(steps) + 1);
}

// A body made as it is sent arrives whole, with its length or chunked, and the server counts what
// it sent of it and says when it let go of it: all of it for a client that read it all, less for
// one that stopped reading after a few bytes over a tight link.
TEST(LoopbackServerTest, AMadeBodyIsSentWithOrWithoutItsLengthAndCounted) {
  LoopbackServer::Options tight;
  tight.send_buffer_bytes = kTightLinkBufferBytes;
  auto server = startServer(tight);
  ASSERT_TRUE(server);
  constexpr size_t kLength = 300'001;
  for (Reply::Length length : {Reply::Length::kAnnounced, Reply::Length::kUnannounced}) {
    const bool announced = length == Reply::Length::kAnnounced;
    SCOPED_TRACE(announced ? "with its length" : "chunked");
    auto sent = std::make_shared<SentBytes>();
    server->enqueueReply("/made", Reply::made(503, kLength, length, 'q').countingSent(sent));
    ClientResponse response = get(server->url("/made"));
    ASSERT_EQ(response.code, CURLE_OK) << curl_easy_strerror(response.code);
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body, std::string(kLength, 'q'));
    EXPECT_EQ(response.hasHeaderLine("Transfer-Encoding: chunked"), !announced);
    EXPECT_EQ(response.hasHeaderLine("Content-Length: 300001"), announced);
    ASSERT_TRUE(sent->ended.WaitForNotificationWithTimeout(absl::Seconds(30)));
    EXPECT_EQ(sent->bytes.load(), kLength);
  }
  // A client that stops after 1 KiB of a 64 MiB body: the server sends no more than its client
  // read and what the tight link's buffers hold.
  auto sent = std::make_shared<SentBytes>();
  server->enqueueReply("/made",
                       Reply::made(200, 64 << 20, Reply::Length::kUnannounced).countingSent(sent));
  Transfer transfer{ClientRequest(server->url("/made"))};
  size_t read = 0;
  curl_easy_setopt(transfer.curl.get(), CURLOPT_BUFFERSIZE, 1024L);
  curl_easy_setopt(transfer.curl.get(), CURLOPT_WRITEDATA, &read);
  curl_easy_setopt(
      transfer.curl.get(), CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void* out) -> size_t {
        *static_cast<size_t*>(out) += size * count;
        return 0;  // stop
      });
  curl_easy_setopt(transfer.curl.get(), CURLOPT_SOCKOPTDATA, nullptr);
  curl_easy_setopt(
      transfer.curl.get(), CURLOPT_SOCKOPTFUNCTION,
      +[](void*, curl_socket_t socket, curlsocktype) -> int {
        const int bytes = kTightLinkBufferBytes;
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        return CURL_SOCKOPT_OK;
      });
  EXPECT_EQ(curl_easy_perform(transfer.curl.get()), CURLE_WRITE_ERROR);
  transfer.curl.reset();
  ASSERT_TRUE(sent->ended.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_LE(sent->bytes.load(), read + kTightLinkInFlightBytes);
}

TEST(LoopbackServerTest, RecordsEveryRequestCompletely) {
  auto server = startServer();
  ASSERT_TRUE(server);
  const std::string megabyte = binaryBody(1 << 20);
  const std::string chunked = binaryBody(300 * 1000 + 17);
  // The first bytes of a gzip stream, and a NUL: the body must arrive as bytes, never decoded.
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x00\xff", 12);

  struct Case {
    ClientRequest request;
    std::string method, path, query;
    std::vector<std::pair<std::string, std::string>> expected_headers;
  };
  const std::string base = server->baseUrl();
  const Case cases[] = {
      {ClientRequest(base + "/v1/items?x=1&name=a%20b").header("X-First: 1").header("X-Second: 2"),
       "GET",
       "/v1/items",
       "x=1&name=a%20b",
       {{"x-first", "1"}, {"X-SECOND", "2"}}},
      {ClientRequest(base + "/big", "POST", megabyte)
           .header("Content-Type: application/octet-stream"),
       "POST",
       "/big",
       "",
       {{"Content-Length", std::to_string(megabyte.size())}}},
      {ClientRequest(base + "/stream?part=2", "PUT", chunked).chunkedUpload(),
       "PUT",
       "/stream",
       "part=2",
       {{"Transfer-Encoding", "chunked"}}},
      {ClientRequest(base + "/a%2Fb", "POST", gzip).header("Content-Encoding: gzip"),
       "POST",
       "/a%2Fb",
       "",
       {{"Content-Encoding", "gzip"}}},
      {ClientRequest(base + "/item/7?", "DELETE"), "DELETE", "/item/7", "", {}},
  };
  for (const Case& c : cases) {
    ClientResponse response = perform(c.request);
    ASSERT_EQ(response.code, CURLE_OK)
        << c.request.url << ": " << curl_easy_strerror(response.code);
  }

  ASSERT_TRUE(server->waitForRequests(std::size(cases)));
  std::vector<RecordedRequest> recorded = server->requests();
  ASSERT_EQ(recorded.size(), std::size(cases));
  for (size_t i = 0; i < recorded.size(); ++i) {
    const Case& c = cases[i];
    const RecordedRequest& r = recorded[i];
    SCOPED_TRACE(c.request.url);
    EXPECT_EQ(r.index, i);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.body.size(), c.request.body.size());
    EXPECT_TRUE(r.body == c.request.body) << "body differs";
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server->port()));
    for (const auto& [name, value] : c.expected_headers) EXPECT_EQ(r.header(name), value) << name;
    EXPECT_EQ(r.header("X-Not-Sent"), std::nullopt);
  }
  // Headers keep the order they were sent in.
  const HeaderList& first = recorded[0].headers;
  auto at = [&](const char* name) {
    return std::find_if(first.begin(), first.end(), [&](const auto& h) { return h.first == name; });
  };
  EXPECT_LT(at("X-First"), at("X-Second"));
  EXPECT_NE(at("X-Second"), first.end());
}

TEST(LoopbackServerTest, ListensOnLoopbackOnlyOnAFreshPort) {
  auto first = startServer();
  auto second = startServer();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->port(), 0);
  EXPECT_NE(first->port(), second->port());
  EXPECT_EQ(first->baseUrl(), "http://127.0.0.1:" + std::to_string(first->port()));
  EXPECT_EQ(first->url("/p?q=1"), first->baseUrl() + "/p?q=1");

  EXPECT_EQ(connectTo(AF_INET, "127.0.0.1", first->port()), 0);
  // Bound to 127.0.0.1 itself, not to every address: another loopback address is refused.
  EXPECT_EQ(connectTo(AF_INET, "127.0.0.2", first->port()), ECONNREFUSED);
  int v6 = connectTo(AF_INET6, "::1", first->port());
  EXPECT_NE(v6, 0);

  first->stop();
  EXPECT_FALSE(first->isRunning());
  EXPECT_EQ(connectTo(AF_INET, "127.0.0.1", first->port()), ECONNREFUSED);
  EXPECT_EQ(get(second->url("/")).status, 404);
}

// Idle time is counted on the test's clock, so how slowly the machine runs decides nothing.
TEST(LoopbackServerTest, StopsByItselfWhenIdleButNotDuringAReply) {
  auto clock = std::make_shared<platform::ManualClock>();
  LoopbackServer::Options options;
  options.idle_timeout = milliseconds(700);
  options.clock = clock;
  auto server = startServer(options);
  ASSERT_TRUE(server);
  // A reply that takes longer than the idle time-out keeps the server up until it is sent.
  absl::Notification arrived;
  absl::Notification release;
  server->setHandler("/slow", [&](const RecordedRequest&) {
    arrived.Notify();
    release.WaitForNotification();
    return Reply(200, "late");
  });
  ClientResponse response;
  std::thread client([&] { response = get(server->url("/slow")); });
  ASSERT_TRUE(arrived.WaitForNotificationWithTimeout(absl::Seconds(30)));
  clock->advance(std::chrono::seconds(2));
  release.Notify();
  client.join();
  ASSERT_EQ(response.code, CURLE_OK) << curl_easy_strerror(response.code);
  EXPECT_EQ(response.body, "late");
  EXPECT_TRUE(server->isRunning());

  // Idle from the end of that exchange (which the server may still be closing): the clock moves
  // on past the time-out until the server has stopped.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server->waitUntilStopped(milliseconds(10))) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "never stopped";
    clock->advance(milliseconds(700));
  }
  EXPECT_FALSE(server->isRunning());
  EXPECT_EQ(connectTo(AF_INET, "127.0.0.1", server->port()), ECONNREFUSED);
  EXPECT_EQ(server->requestCount(), 1u);  // the record outlives the server
}

TEST(LoopbackServerTest, DelayedReplyOutlastsTheClientAndHoldsUpNothingElse) {
  auto server = startServer();
  ASSERT_TRUE(server);
  // Long enough to fail the test run if stopping waited for it.
  server->setReply("/slow", Reply(200).after(std::chrono::minutes(10)));
  server->setReply("/fast", Reply(200, "quick"));

  Transfer abandoned(ClientRequest(server->url("/slow")));
  Transfer slow(ClientRequest(server->url("/slow")));
  Transfer fast(ClientRequest(server->url("/fast")));
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              &curl_multi_cleanup);
  bool fast_done = false, slow_done = false;
  auto pump = [&] {
    int running = 0, left = 0;
    curl_multi_perform(multi.get(), &running);
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      if (msg->easy_handle == fast.curl.get()) {
        fast.finish(msg->data.result);
        fast_done = true;
      } else {
        slow_done = true;
      }
    }
    if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
    return running;
  };

  // A client that gives up on the delayed reply once its request is in (its own deadline,
  // whenever that comes) hears nothing before it hangs up; the server has the request.
  curl_multi_add_handle(multi.get(), abandoned.curl.get());
  while (server->requestCount() < 1 && pump() > 0) {
  }
  ASSERT_EQ(server->requestCount(), 1u);
  EXPECT_FALSE(slow_done);
  EXPECT_TRUE(abandoned.response.header_lines.empty());
  curl_multi_remove_handle(multi.get(), abandoned.curl.get());

  // One slow exchange in flight does not hold up another.
  curl_multi_add_handle(multi.get(), slow.curl.get());
  while (server->requestCount() < 2 && pump() > 0) {
  }
  ASSERT_EQ(server->requestCount(), 2u);  // the slow one is in
  curl_multi_add_handle(multi.get(), fast.curl.get());
  while (!fast_done && pump() > 0) {
  }
  EXPECT_TRUE(fast_done);
  EXPECT_FALSE(slow_done);
  EXPECT_EQ(fast.response.code, CURLE_OK);
  EXPECT_EQ(fast.response.body, "quick");
  curl_multi_remove_handle(multi.get(), slow.curl.get());
  curl_multi_remove_handle(multi.get(), fast.curl.get());

  server->stop();  // cuts the ten-minute delays short
  EXPECT_FALSE(server->isRunning());
  EXPECT_EQ(server->requestCount(), 3u);
}

// BoringSSL and the HTTPS stack (libcurl and libmicrohttpd over GnuTLS) in one process: a program
// that mixed in OpenSSL's libssl would fail here, or at start.
TEST(HttpsInOneProcessTest, BoringSslWorkAndAVerifiedHttpsRequest) {
  LoopbackServer::Options options;
  options.tls = true;
  auto server = startServer(options);
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->isTls());
  EXPECT_EQ(server->baseUrl(), "https://127.0.0.1:" + std::to_string(server->port()));

  // BoringSSL: the server's certificate is well formed, self-signed and names 127.0.0.1 only.
  absl::StatusOr<std::string> pem = platform::readFile(server->certificatePath());
  ASSERT_TRUE(pem.ok()) << pem.status();
  EXPECT_EQ(*pem, server->certificatePem());
  bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(pem->data(), pem->size()));
  bssl::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(cert);
  bssl::UniquePtr<EVP_PKEY> server_key(X509_get_pubkey(cert.get()));
  ASSERT_TRUE(server_key);
  EXPECT_EQ(EVP_PKEY_id(server_key.get()), EVP_PKEY_EC);
  EXPECT_EQ(X509_verify(cert.get(), server_key.get()), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_NE(X509_check_ip_asc(cert.get(), "127.0.0.2", 0), 1);

  // BoringSSL: sign with a freshly made key, verify with its certificate's public key.
  absl::StatusOr<SelfSignedCert> other = makeSelfSignedCert("127.0.0.1");
  ASSERT_TRUE(other.ok()) << other.status();
  bssl::UniquePtr<BIO> key_bio(BIO_new_mem_buf(other->key_pem.data(), other->key_pem.size()));
  bssl::UniquePtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  bssl::UniquePtr<BIO> other_bio(BIO_new_mem_buf(other->cert_pem.data(), other->cert_pem.size()));
  bssl::UniquePtr<X509> other_cert(PEM_read_bio_X509(other_bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key && other_cert);
  bssl::UniquePtr<EVP_PKEY> other_public(X509_get_pubkey(other_cert.get()));
  const std::string message = "vault index v1";
  std::vector<uint8_t> signature(EVP_PKEY_size(key.get()));
  size_t signature_length = signature.size();
  bssl::ScopedEVP_MD_CTX sign_ctx;
  ASSERT_EQ(EVP_DigestSignInit(sign_ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  ASSERT_EQ(EVP_DigestSign(sign_ctx.get(), signature.data(), &signature_length,
                           reinterpret_cast<const uint8_t*>(message.data()), message.size()),
            1);
  signature.resize(signature_length);
  auto verifies = [&](const EVP_PKEY* public_key, const std::string& text) {
    bssl::ScopedEVP_MD_CTX ctx;
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                                const_cast<EVP_PKEY*>(public_key)) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const uint8_t*>(text.data()), text.size()) == 1;
  };
  EXPECT_TRUE(verifies(other_public.get(), message));
  EXPECT_FALSE(verifies(other_public.get(), message + "!"));
  EXPECT_FALSE(verifies(server_key.get(), message));

  // HTTPS: libcurl over GnuTLS trusts exactly the server's certificate and checks the address.
  const curl_version_info_data* curl_info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(curl_info->ssl_version, nullptr);
  EXPECT_NE(std::string(curl_info->ssl_version).find("GnuTLS"), std::string::npos)
      << curl_info->ssl_version;
  server->enqueueReply("/v1/batch",
                       Reply(202, "{\"accepted\":2}").header("Content-Type", "application/json"));
  ClientResponse response =
      perform(ClientRequest(server->url("/v1/batch?compress=0"), "POST", message)
                  .header("Content-Type: text/plain")
                  .trust(server->certificatePath().string()));
  ASSERT_EQ(response.code, CURLE_OK) << curl_easy_strerror(response.code);
  EXPECT_EQ(response.status, 202);
  EXPECT_EQ(response.body, "{\"accepted\":2}");
  EXPECT_TRUE(response.hasHeaderLine("Content-Type: application/json"));

  ASSERT_TRUE(server->waitForRequests(1));
  RecordedRequest recorded = server->requests().front();
  EXPECT_EQ(recorded.method, "POST");
  EXPECT_EQ(recorded.path, "/v1/batch");
  EXPECT_EQ(recorded.query, "compress=0");
  EXPECT_EQ(recorded.header("content-type"), "text/plain");
  EXPECT_EQ(recorded.body, message);

  // A client that trusts another certificate refuses the server, and never sends the request.
  TempDir dir;
  ASSERT_TRUE(platform::writeFileAtomically(dir / "other.pem", other->cert_pem).ok());
  ClientResponse untrusted =
      perform(ClientRequest(server->url("/v1/batch")).trust((dir / "other.pem").string()));
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(untrusted.code);
  // Plain HTTP to the TLS port gets no HTTP answer.
  EXPECT_NE(get("http://127.0.0.1:" + std::to_string(server->port()) + "/v1/batch").status, 202);
  EXPECT_EQ(server->requestCount(), 1u);
}

TEST(SelfSignedCertTest, NamesTheGivenAddressAndRejectsAnythingElse) {
  struct Case {
    const char* ip;
    bool ok;
  };
  const Case cases[] = {{"127.0.0.1", true},  {"::1", true}, {"localhost", false},
                        {"127.0.0", false},   {"", false},   {"127.0.0.1 ", false},
                        {"10.0.0.1/8", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    absl::StatusOr<SelfSignedCert> made = makeSelfSignedCert(c.ip);
    if (!c.ok) {
      EXPECT_EQ(made.status().code(), absl::StatusCode::kInvalidArgument);
      continue;
    }
    ASSERT_TRUE(made.ok()) << made.status();
    EXPECT_EQ(made->key_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    bssl::UniquePtr<BIO> bio(BIO_new_mem_buf(made->cert_pem.data(), made->cert_pem.size()));
    bssl::UniquePtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), c.ip, 0), 1);
    EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(cert.get())), -1);
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(cert.get())), 1);
  }
}

}  // namespace
}  // namespace testing_support
