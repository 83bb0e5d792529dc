/*
 * A libcurl and raw-socket HTTP client for tests, plus a `Page` driver that works the vault's
 * browser protocol by reading rendered HTML. `perform` runs one blocking exchange against the
 * loopback address. `PendingRequest` and `fetchServing` run that exchange on another thread while
 * the calling thread drives the `ManualRuntime` through `runUntil` or `serveUntil`, so server work
 * queued on the runtime still gets run. `Page` reads the screen by opening an event stream,
 * cutting it off once the first render event is complete, and taking the `html` field of its JSON.
 * It finds controls by the label they show, posts actions to /action, and polls every 50 ms for up
 * to 60 s.
 */
#include "web/web_test_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "web/server.h"

namespace web_testing {

namespace {

// State shared by both libcurl callbacks through WRITEDATA and HEADERDATA. `stopped` records that
// `onBody` ended the transfer on purpose, so `perform` can tell that apart from a real write
// failure.
struct Transfer {
  const HttpRequest* request;
  HttpResponse* response;
  bool stopped = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response->body.append(data, size * count);
  // Returning fewer bytes than libcurl handed over makes it abort with CURLE_WRITE_ERROR, which
  // `perform` treats as success when `stopped` is set.
  if (t->request->stopWhen && t->request->stopWhen(t->response->body)) {
    t->stopped = true;
    return 0;  // ends the transfer
  }
  return size * count;
}

// libcurl passes one raw header line per call, including the status line and the final blank line.
// Lines without a colon are skipped. For example, "Content-Type:  text/html\r\n" becomes
// ("Content-Type", "text/html"); only leading spaces and trailing CR/LF are trimmed.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    t->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

}  // namespace

// The equal-length check plus `strncasecmp` gives a case-insensitive whole-name match, and the
// first match wins. A missing header and an empty value both give "".
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

HttpResponse perform(uint16_t port, const HttpRequest& request) {
  static std::once_flag once;
  // `curl_global_init` is not thread-safe and must run before any easy handle is made; `call_once`
  // guards it across the threads that `PendingRequest` and `fetchServing` start.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpResponse response;
  Transfer transfer{&request, &response};
  CURL* curl = curl_easy_init();
  const std::string url = absl::StrCat("http://127.0.0.1:", port, request.path);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // Without NOBODY, curl would wait for a body that a HEAD answer never sends.
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // A timeout of 0 means no limit in libcurl.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
  // NOSIGNAL keeps libcurl from using signals for timeouts, which is needed when it runs off the
  // main thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // A header given with an empty value removes it, so curl never sends "Expect: 100-continue" and
  // then waits for the server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_mime* mime = nullptr;
  // When files are present, the request goes out as multipart and `body` is ignored, even for a
  // POST.
  if (!request.files.empty()) {
    mime = curl_mime_init(curl);
    for (const auto& [name, content] : request.files) {
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, "file");
      curl_mime_filename(part, name.c_str());
      curl_mime_data(part, content.data(), content.size());
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  } else if (request.method == "POST") {
    // libcurl does not copy POSTFIELDS, so `request.body` must outlive `curl_easy_perform`.
    // Setting an explicit size lets the body contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  CURLcode code = curl_easy_perform(curl);
  // `error` stays empty both on success and when `stopWhen` cut the stream short.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.stopped)) {
    response.error = curl_easy_strerror(code);
  }
  // The status is read even after a failure; it stays 0 when no response arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  if (mime) curl_mime_free(mime);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

// The worker sets `done_` before waking the runtime, so a `runUntil` predicate that re-checks
// `done()` after the wake sees it as true.
PendingRequest::PendingRequest(std::shared_ptr<platform::dispatch::ManualRuntime> runtime,
                               uint16_t port, HttpRequest request)
    : runtime_(std::move(runtime)) {
  thread_ = std::thread([this, port, request = std::move(request)] {
    response_ = perform(port, request);
    done_ = true;
    runtime_->wakeWaiters();
  });
}

// If `wait()` was never called, the runtime must still be driven until the answer arrives. Joining
// alone would hang whenever the server needs the runtime to answer.
PendingRequest::~PendingRequest() {
  if (thread_.joinable()) {
    runtime_->runUntil([this] { return done(); });
    thread_.join();
  }
}

// This joins the thread, so the destructor finds it unjoinable and skips its own wait.
HttpResponse PendingRequest::wait() {
  runtime_->runUntil([this] { return done(); });
  thread_.join();
  return response_;
}

// Each pass runs whatever is ready. When nothing ran (the call returned 0), it sleeps 1 ms rather
// than spinning. It returns false once the real-time deadline passes with the condition still
// unmet.
bool serveUntil(platform::dispatch::ManualRuntime& runtime, const std::function<bool()>& condition,
                std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (runtime.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

HttpResponse fetchServing(platform::dispatch::ManualRuntime& runtime, uint16_t port,
                          const HttpRequest& request) {
  std::atomic<bool> done{false};
  HttpResponse response;
  // The thread captures locals by reference; the join below keeps them alive until it finishes. If
  // `serveUntil` gives up, the join still waits out curl's own timeout.
  std::thread client([&] {
    response = perform(port, request);
    done = true;
  });
  serveUntil(
      runtime, [&] { return done.load(); }, request.timeout);
  client.join();
  return response;
}

// For a page containing <meta name="vault-session" content="abc">, this returns "abc".
std::string sessionOf(const std::string& page) {
  const std::string meta = "<meta name=\"vault-session\" content=\"";
  const size_t at = page.find(meta);
  if (at == std::string::npos) return "";
  const size_t start = at + meta.size();
  return page.substr(start, page.find('"', start) - start);
}

namespace {
// The start of a server-sent event named render, up to its data payload.
constexpr std::string_view kRender = "event: render\ndata: ";
}  // namespace

HttpRequest screenRequest(const std::string& session) {
  return {.path = absl::StrCat("/events?", web::kSessionParameter, "=", session),
          .stopWhen = [](const std::string& body) {
            const size_t at = body.find(kRender);
            return at != std::string::npos && body.find("\n\n", at) != std::string::npos;
          }};
}

// Only the first data line is parsed, with exceptions off, so bad JSON yields a non-object and "".
// For example, "event: render\ndata: {\"html\":\"<p>x</p>\"}\n\n" gives "<p>x</p>".
std::string firstRender(const std::string& events) {
  const size_t at = events.find(kRender);
  if (at == std::string::npos) return "";
  const size_t start = at + kRender.size();
  nlohmann::json data =
      nlohmann::json::parse(events.substr(start, events.find('\n', start) - start), nullptr, false);
  return data.is_object() ? data.value("html", "") : "";
}

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Sets a 5 s idle limit on receives, after which `recv` fails and `readUntil` stops.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // `send` may write only part of the data, so the loop advances by what it took. MSG_NOSIGNAL
    // turns a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string readUntil(int fd, const std::function<bool(const std::string&)>& done) {
  std::string got;
  char buffer[4096];
  // `done` is checked before every read, so input that already satisfies it triggers no read.
  while (!done(got)) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

OpenStream openEventStream(uint16_t port, const std::string& session) {
  OpenStream stream;
  stream.fd = connectLoopback(port);
  sendAll(stream.fd, absl::StrCat("GET /events?", web::kSessionParameter, "=", session,
                                  " HTTP/1.1\r\nHost: 127.0.0.1:", port, "\r\n\r\n"));
  constexpr std::string_view kHello = "{\"stream\":";
  // Reads until the server's first JSON object, such as {"stream":42}, has arrived in full; the
  // digits between the key and the brace become `id`, here 42. If they are not a number, `id`
  // stays 0.
  const std::string got = readUntil(stream.fd, [&](const std::string& s) {
    const size_t at = s.find(kHello);
    return at != std::string::npos && s.find('}', at) != std::string::npos;
  });
  const size_t at = got.find(kHello);
  if (at != std::string::npos) {
    const size_t start = at + kHello.size();
    (void)absl::SimpleAtoi(got.substr(start, got.find('}', start) - start), &stream.id);
  }
  return stream;
}

// Each look opens a fresh event stream and keeps only its first render.
std::string Page::screen() const {
  return firstRender(perform(port_, screenRequest(session_)).body);
}

std::string Page::waitFor(const std::string& text) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string html = screen();
    if (html.find(text) != std::string::npos) return html;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

bool Page::waitUntilGone(const std::string& text) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (screen().find(text) == std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> Page::control(const std::string& html,
                                                                 const std::string& label) {
  // Looks first for the label as element text (">Save<"), then as an accessible name. The element
  // is then the tag enclosing the nearest preceding data-id, cut from its '<' to its '>'. For
  // example, <button data-id="7" data-act="press">Save gives ("7", "press"); with no data-act, the
  // action is "tap".
  size_t at = html.find(">" + label + "<");
  if (at == std::string::npos) at = html.find("aria-label=\"" + label + "\"");
  if (at == std::string::npos) return std::nullopt;
  const size_t tag = html.rfind("data-id=\"", at);
  if (tag == std::string::npos) return std::nullopt;
  const size_t open = html.rfind('<', tag);
  const size_t close = html.find('>', tag);
  const std::string element = html.substr(open, close - open);
  std::smatch id, act;
  static const std::regex idPattern("data-id=\"(\\d+)\""), actPattern("data-act=\"(\\w+)\"");
  if (!std::regex_search(element, id, idPattern)) return std::nullopt;
  return std::make_pair(id[1].str(),
                        std::regex_search(element, act, actPattern) ? act[1].str() : "tap");
}

HttpResponse Page::post(const std::string& path, const std::string& body) const {
  HttpRequest request;
  request.method = "POST";
  request.path = path;
  request.headers = {"X-Vault-Session: " + session_,
                     absl::StrCat("Origin: http://127.0.0.1:", port_),
                     "Content-Type: application/json"};
  request.body = body;
  return perform(port_, request);
}

HttpResponse Page::act(const std::string& id, const std::string& action,
                       const std::string& value) const {
  // `id` goes in unquoted as a JSON number; `action` and `value` go in as strings.
  return post("/action", absl::StrCat("{\"id\":", id, ",\"action\":\"", action, "\",\"value\":\"",
                                      value, "\"}"));
}

std::string_view Page::clickable(std::string_view html) {
  constexpr std::string_view kLayer = "<div class=\"layer ";
  // Layers later in the document are drawn on top, so the last opening layer tag is the topmost.
  // An empty view holds no controls, which makes callers wait.
  const size_t top = html.rfind(kLayer);
  if (top == std::string_view::npos) return html;
  const std::string_view tag = html.substr(top, html.find('>', top) - top);
  if (tag.find(" inert") != std::string_view::npos ||
      tag.find(" leaving") != std::string_view::npos) {
    return {};
  }
  return html.substr(top);
}

bool Page::answerIfShown(const std::string& clickable) const {
  // Answers are tried in the order registered; the first whose text is shown and whose click the
  // vault accepts ends the search.
  for (const auto& [shown, answer] : answers_) {
    if (clickable.find(shown) == std::string::npos) continue;
    std::optional<std::pair<std::string, std::string>> found = control(clickable, answer);
    if (found && act(found->first, found->second).status == 200) return true;
  }
  return false;
}

bool Page::tap(const std::string& label) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // The string that `screen()` returns lives only until this full expression ends, so the view
    // must be copied into `top` here.
    const std::string top(clickable(screen()));
    std::optional<std::pair<std::string, std::string>> found = control(top, label);
    if (found && act(found->first, found->second).status == 200) return true;
    // After answering a question layer, the screen is looked at again at once, without the 50 ms
    // pause.
    if (!found && answerIfShown(top)) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool Page::enterPassword(const std::string& password) const {
  // Matches only an input tag whose data-id comes before a data-act of setText.
  static const std::regex fieldPattern("<input[^>]*data-id=\"(\\d+)\"[^>]*data-act=\"setText\"");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string top(clickable(screen()));
    std::smatch field;
    if (std::regex_search(top, field, fieldPattern)) {
      const std::string id = field[1].str();
      // `submit` is sent only if the vault accepted the text.
      if (act(id, "setText", password).status == 200 && act(id, "submit").status == 200) {
        return true;
      }
    } else if (answerIfShown(top)) {
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace web_testing
