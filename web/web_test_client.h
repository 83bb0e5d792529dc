// Test support for the web front end (tests only): a libcurl client that runs each request on a
// thread of its own while the test's thread drives the manual runtime, so the server's hops onto
// the main queue are served by the test itself.
#ifndef WEB_WEB_TEST_CLIENT_H_
#define WEB_WEB_TEST_CLIENT_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/runtime.h"

namespace web_testing {

struct HttpRequest {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // Files sent as multipart form data, each as the field "file": (name, content).
  std::vector<std::pair<std::string, std::string>> files;
  // Ends a stream early (the request counts as answered) once the body read so far satisfies it.
  std::function<bool(const std::string&)> stopWhen;
  // How long the exchange may take (a ceiling against hanging, never what a row decides by).
  std::chrono::seconds timeout{30};
};

struct HttpResponse {
  long status = 0;
  std::string error;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (any case), or "".
  std::string header(std::string_view name) const;
};

// Runs `request` against 127.0.0.1:`port` on its own thread.
HttpResponse perform(uint16_t port, const HttpRequest& request);

// Runs the runtime's ready work until `condition` holds (real time, at most `within`) without
// moving its clock: a wait that moved it would fire timers early (the page's presence, say).
bool serveUntil(platform::dispatch::ManualRuntime& runtime, const std::function<bool()>& condition,
                std::chrono::seconds within = std::chrono::seconds(30));
// `request` on a thread of its own while this thread serves the runtime (see serveUntil).
HttpResponse fetchServing(platform::dispatch::ManualRuntime& runtime, uint16_t port,
                          const HttpRequest& request);

// The session secret a page was handed with the printed address ("" when none).
std::string sessionOf(const std::string& page);
// A GET of the event stream that ends once the first render is in; firstRender() takes its HTML.
HttpRequest screenRequest(const std::string& session);
std::string firstRender(const std::string& events);

// Raw sockets, for what a browser or curl will not do. Reads give up after 5 s without a byte.
int connectLoopback(uint16_t port);
bool sendAll(int fd, std::string_view data);
// Reads until `done` holds for what came, the peer closes, or 5 s pass without a byte.
std::string readUntil(int fd, const std::function<bool(const std::string&)>& done);

// An event stream held open on a raw socket, as a page holds it: the number the server gave it.
// Closing `fd` is the page going away.
struct OpenStream {
  int fd = -1;
  uint64_t id = 0;
};
OpenStream openEventStream(uint16_t port, const std::string& session);

// The vault's browser protocol as its page speaks it, against a vault that runs by itself (a
// program of its own): each look at the screen is a first render of a new event stream, and a
// control is found by what it shows. Every wait has a ceiling of 60 s against hanging.
class Page {
 public:
  Page(uint16_t port, std::string session) : port_(port), session_(std::move(session)) {}

  std::string screen() const;
  // The screen once it shows `text`, else "".
  std::string waitFor(const std::string& text) const;
  // Whether the screen stops showing `text`.
  bool waitUntilGone(const std::string& text) const;
  // The node and action of the control that shows `label` (as its text or its accessible name):
  // the nearest element before the label that carries a node.
  static std::optional<std::pair<std::string, std::string>> control(const std::string& html,
                                                                    const std::string& label);
  // What of `html` takes a person's clicks: the topmost layer, unless it is inert (covered) or
  // leaving (on its way out, it takes the clicks meant for what is under it and answers none);
  // then nothing, until the screen settles. A screen without layers is taken whole.
  static std::string_view clickable(std::string_view html);
  HttpResponse post(const std::string& path, const std::string& body) const;
  HttpResponse act(const std::string& id, const std::string& action,
                   const std::string& value = "") const;
  // Clicks the control that shows `label` once a person could: it is on the screen's clickable
  // part, and the vault takes the click (a screen that changed under it is looked at again). A
  // layer named by answerWhenShown that stands in the way is answered first.
  bool tap(const std::string& label) const;
  // A layer the vault may put up at a moment of its own (a question it asks once): whenever its
  // clickable part shows `shown` while a click waits, the control showing `answer` is clicked, as
  // a person answers it and goes on.
  void answerWhenShown(std::string shown, std::string answer) {
    answers_.emplace_back(std::move(shown), std::move(answer));
  }
  // Answers such a layer if `clickable` (a screen's clickable part) shows one; whether it did.
  bool answerIfShown(const std::string& clickable) const;
  // Types `password` into the screen's text field and submits it, as Enter does, once the field
  // is clickable.
  bool enterPassword(const std::string& password) const;
  uint16_t port() const { return port_; }
  const std::string& session() const { return session_; }

 private:
  uint16_t port_;
  std::string session_;
  std::vector<std::pair<std::string, std::string>> answers_;
};

// A request running on its own thread; wakes the manual runtime when it has its answer.
class PendingRequest {
 public:
  PendingRequest(std::shared_ptr<platform::dispatch::ManualRuntime> runtime, uint16_t port,
                 HttpRequest request);
  ~PendingRequest();
  bool done() const { return done_.load(); }
  // Drives the runtime until the answer is in, then returns it.
  HttpResponse wait();

 private:
  std::shared_ptr<platform::dispatch::ManualRuntime> runtime_;
  std::atomic<bool> done_{false};
  HttpResponse response_;
  std::thread thread_;
};

}  // namespace web_testing

#endif  // WEB_WEB_TEST_CLIENT_H_
