// The web server over a real loopback socket, driven by libcurl on other threads while the test's
// thread runs the main queue (manual runtime). The screen is a small demo vault: a counter, a
// field, a link, a preview, a thumbnail, a file picker and a lock cover.
#include "web/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/url.h"
#include "platform/ui/state.h"
#include "platform/ui/ui_test_util.h"
#include "platform/ui/view.h"
#include "platform/uikit/application.h"
#include "platform/uikit/image.h"
#include "testing/temp_dir.h"
#include "web/files.h"
#include "web/multipart.h"
#include "web/web_test_client.h"

namespace web {
namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using ::testing::HasSubstr;
using ::testing::Not;
using web_testing::HttpRequest;
using web_testing::HttpResponse;
using web_testing::PendingRequest;
using UIApplicationState = platform::uikit::UIApplicationState;

using web_testing::connectLoopback;
using web_testing::readUntil;
using web_testing::sendAll;

// A ceiling against hanging only: every wait below ends at an event long before it.
constexpr std::chrono::milliseconds kHang{30000};

// Whether the server closed (or reset) the connection within `within`.
bool closedByServer(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return false;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

struct DemoModel : ui::ObservableObject {
  ui::Published<bool> locked{this, false};
  ui::Published<int> count{this, 0};
  ui::Published<std::string> name{this, ""};
  ui::Published<bool> showPicker{this, true};
  std::vector<std::string> picked;
  std::vector<std::string> media;  // "pickImage <url>" or "pickMovie <url>"
  // Whether the app's import still reads the files it was handed (main thread).
  bool importing = true;
  fs::path root;
  std::shared_ptr<const platform::uikit::UIImage> thumbnail =
      platform::uikit::UIImage::withData("\x89PNG fake", "image/png", {250, 250}, "thumb-of-a");
};

struct Demo {
  std::shared_ptr<DemoModel> model;
  ui::AnyView body() const {
    auto m = model;
    auto fileURL = [m](const std::string& name) {
      return platform::URL::fileURL(m->root / name).value().string();
    };
    ui::AnyView vault = ui::NavigationView(
        ui::VStack({
                       ui::Text(absl::StrCat("Count ", m->count.get())),
                       ui::Button("Increment", [m] { m->count = m->count.get() + 1; }),
                       ui::TextField("Name", ui::bind(m, &DemoModel::name)),
                       ui::Button(
                           "Help",
                           [] {
                             auto app = platform::uikit::UIApplication::shared();
                             app->open(platform::URL::parse("https://example.org/help").value());
                             app->open(platform::URL::parse("itms-apps://x/developer").value());
                           }),
                       ui::Representable("PreviewController", {{"url", fileURL("a.txt")}}),
                       ui::Representable("PreviewController", {{"url", fileURL("page.html")}}),
                       ui::Image(m->thumbnail),
                       ui::If(m->showPicker.get(), ui::Representable("DocPicker", {},
                                                                     {{"pick",
                                                                       [m](const std::string& v) {
                                                                         m->picked.push_back(v);
                                                                         m->showPicker = false;
                                                                       }},
                                                                      {"cancel",
                                                                       [m](const std::string&) {
                                                                         m->showPicker = false;
                                                                       }}})),
                       // A platform view with an action of its own that the page never offers.
                       ui::Representable(
                           "VNDocumentCameraViewController", {},
                           {{"scan",
                             [m](const std::string& v) { m->picked.push_back("scan " + v); }}}),
                       ui::Representable(
                           "UIImagePickerController", {},
                           {{"pickImage",
                             [m](const std::string& v) { m->media.push_back("pickImage " + v); }},
                            {"pickMovie",
                             [m](const std::string& v) { m->media.push_back("pickMovie " + v); }}}),
                   })
            .navigationTitle("Demo Vault"));
    ui::AnyView cover = ui::If(
        m->locked.get(), ui::ZStack({ui::ColorView(ui::Color::systemBackground()).ignoresSafeArea(),
                                     ui::Text("Locked")}));
    return ui::ZStack({vault, cover});
  }
};

class ServerTest : public ui::testing::UiTest {
 protected:
  void SetUp() override {
    model_->root = root_.path();
    writeFile(root_.path() / "a.txt", "0123456789abcdefghij");
    writeFile(root_.path() / "page.html", "<script>alert(1)</script>");
    show(Demo{model_});
  }

  void start(WebServerOptions options = {}) {
    options.fileRoot = root_.path();
    options.stagingRoot = staging_.path() / "uploads";
    auto m = model_;
    options.isLocked = [m] { return m->locked.get(); };
    options.inUse = [m](const fs::path&) { return m->importing; };
    auto server = WebServer::start(scene(), std::move(options));
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    driver().runUntilIdle();
  }
  void TearDown() override { server_.reset(); }

  static void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  HttpResponse fetch(const HttpRequest& request) {
    return web_testing::fetchServing(*runtime(), server_->port(), request);
  }
  bool waitFor(const std::function<bool()>& condition) {
    return web_testing::serveUntil(*runtime(), condition);
  }
  // Waits until every connection so far has closed and the main thread has heard of each.
  void settle() {
    ASSERT_TRUE(waitFor([this] { return server_->counts().open == 0; }));
    driver().runUntilIdle();
  }
  std::string host() const { return absl::StrCat("Host: 127.0.0.1:", server_->port()); }
  std::string origin() const { return absl::StrCat("Origin: http://127.0.0.1:", server_->port()); }

  // Opens the printed address and keeps the session secret the page is handed.
  void login() {
    std::string query = server_->address().substr(server_->address().find('/', 7));
    HttpResponse r = fetch({.path = query});
    ASSERT_EQ(r.status, 200);
    secret_ = web_testing::sessionOf(r.body);
    ASSERT_EQ(secret_.size(), 43u) << r.body;
    session_ = absl::StrCat(kSessionHeader, ": ", secret_);
  }
  HttpResponse get(const std::string& path, std::vector<std::string> extra = {}) {
    extra.push_back(session_);
    return fetch({.path = path, .headers = extra});
  }
  HttpResponse post(const std::string& path, const std::string& body,
                    std::vector<std::string> extra = {}) {
    extra.push_back(session_);
    extra.push_back(origin());
    extra.push_back("Content-Type: application/json");
    return fetch({.method = "POST", .path = path, .headers = extra, .body = body});
  }
  HttpResponse act(const ui::Node* node, const std::string& action, const std::string& value = "") {
    nlohmann::json body = {{"id", node->id}, {"action", action}, {"value", value}};
    HttpResponse r = post("/action", body.dump());
    driver().runUntilIdle();
    return r;
  }
  using OpenStream = web_testing::OpenStream;
  OpenStream openStream() { return web_testing::openEventStream(server_->port(), secret_); }
  HttpResponse say(const std::string& phase, uint64_t stream = 0) {
    nlohmann::json body = {{"phase", phase}};
    if (stream) body["stream"] = stream;
    return post("/scene", body.dump());
  }
  // Sends `request` on a socket of its own, on another thread, while this thread serves the main
  // queue; returns what came back once `done` holds for it or the server closed.
  std::string exchange(const std::string& request,
                       const std::function<bool(const std::string&)>& done) {
    std::atomic<bool> finished{false};
    std::string answer;
    std::thread client([&] {
      int fd = connectLoopback(server_->port());
      sendAll(fd, request);
      answer = readUntil(fd, done);
      ::close(fd);
      finished = true;
    });
    waitFor([&] { return finished.load(); });
    client.join();
    return answer;
  }

  // The current screen's HTML, as the event stream sends it first.
  std::string screen() {
    return web_testing::firstRender(fetch(web_testing::screenRequest(secret_)).body);
  }
  // The handle of the first "/file/" or "/thumb/" link of the current screen.
  std::string handle(const std::string& prefix, const std::string& after = "") {
    std::string page = screen();
    size_t at = page.find(prefix, after.empty() ? 0 : page.find(after) + after.size());
    if (at == std::string::npos) return "";
    at += prefix.size();
    return page.substr(at, 32);
  }
  void lock() {
    model_->locked = true;
    driver().runUntilIdle();
  }
  // The files in staging now. The server adds and removes them while this runs: a listing that
  // met an entry going away is taken again, so a half listing is never the answer.
  std::vector<fs::path> staged() const {
    const fs::path root = staging_.path() / "uploads";
    while (true) {
      std::vector<fs::path> out;
      std::error_code ec;
      if (!fs::exists(root, ec)) return out;
      for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (it->is_regular_file(kind)) out.push_back(it->path());
      }
      if (!ec) return out;
    }
  }

  std::shared_ptr<DemoModel> model_ = std::make_shared<DemoModel>();
  testing_support::TempDir root_{"web-root"};
  testing_support::TempDir staging_{"web-staging"};
  std::unique_ptr<WebServer> server_;
  std::string secret_;
  std::string session_;  // the header that carries it
};

TEST_F(ServerTest, PrintedTokenHandsThePageTheSessionAndThePageHoldsNothingElse) {
  start();
  EXPECT_THAT(server_->address(),
              ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/\\?token=[A-Za-z0-9_-]{43}"));
  HttpResponse r = fetch({.path = "/?token=" + server_->token().value()});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Set-Cookie"), "");
  EXPECT_THAT(r.body, HasSubstr(absl::StrCat("<meta name=\"vault-session\" content=\"",
                                             server_->session().value(), "\">")));
  EXPECT_NE(server_->session().value(), server_->token().value());
  EXPECT_THAT(r.body, HasSubstr("<script src=\"/app.js\" defer></script>"));
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(r.header("Content-Security-Policy"), HasSubstr("script-src 'self'"));
  EXPECT_THAT(r.header("Content-Security-Policy"), HasSubstr("frame-ancestors 'none'"));
  // The screen itself comes only over the event stream.
  EXPECT_THAT(r.body, Not(HasSubstr("Count")));

  login();
  EXPECT_THAT(screen(), HasSubstr("Count 0"));
  // Without the token (a reload) the page is the same but holds no secret: the page's script
  // keeps the one it was handed.
  HttpResponse bare = fetch({.path = "/"});
  EXPECT_EQ(bare.status, 200);
  EXPECT_THAT(bare.body, Not(HasSubstr(server_->session().value())));
  EXPECT_THAT(bare.body, Not(HasSubstr("vault-session")));
  for (const char* path : {"/", "/app.js", "/app.css"}) {
    HttpResponse any = get(path);
    EXPECT_EQ(any.status, 200) << path;
    EXPECT_EQ(any.header("Cache-Control"), "no-store") << path;
    EXPECT_EQ(any.header("X-Content-Type-Options"), "nosniff") << path;
  }
}

// A browser sends a cookie of 127.0.0.1 to every port of it: a cookie, even the right secret in
// one, is never a credential. The secret travels in a header, or in the query of what the browser
// fetches by itself.
TEST_F(ServerTest, NothingIsServedWithoutTheSessionAndACookieIsNotOne) {
  start();
  login();
  const std::string file = handle("/file/");
  ASSERT_EQ(file.size(), 32u);
  const std::string wrong(43, 'A');
  const std::string secret = server_->session().value();
  struct Case {
    std::string path;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"/?token=" + wrong, {}},
      {"/?token=" + secret, {}},  // the session is not the token
      {"/events", {}},
      {"/events?session=" + wrong, {}},
      {"/events?token=" + server_->token().value(), {}},
      {"/file/" + file, {}},
      {"/file/" + file, {"Cookie: mv_session=" + secret}},
      {"/file/" + file, {"Cookie: session=" + secret}},
      {"/events", {"Cookie: mv_session=" + secret}},
      {"/file/" + file + "?session=" + wrong, {}},
      {"/file/" + file, {absl::StrCat(kSessionHeader, ": ", wrong)}},
      {"/file/" + file, {absl::StrCat(kSessionHeader, ": ", server_->token().value())}},
  };
  for (const auto& c : cases) {
    HttpResponse r = fetch({.path = c.path, .headers = c.headers});
    EXPECT_EQ(r.status, 403) << c.path << " " << ::testing::PrintToString(c.headers);
    EXPECT_EQ(r.header("Set-Cookie"), "") << c.path;
    EXPECT_THAT(r.body, Not(HasSubstr("Count"))) << c.path;
    EXPECT_THAT(r.body, Not(HasSubstr(secret))) << c.path;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << c.path;
  }
  EXPECT_EQ(fetch({.path = "/file/" + file + "?session=" + secret}).status, 200);
  EXPECT_EQ(get("/file/" + file).status, 200);

  // A change of state needs the header: neither a cookie nor the query will do.
  const ui::Node* button = driver().find("Increment").value();
  const std::string body = nlohmann::json({{"id", button->id}, {"action", "tap"}}).dump();
  for (const std::vector<std::string>& headers :
       std::vector<std::vector<std::string>>{{"Cookie: mv_session=" + secret}, {}}) {
    std::vector<std::string> all = headers;
    all.push_back(origin());
    all.push_back("Content-Type: application/json");
    HttpResponse r = fetch(
        {.method = "POST", .path = "/action?session=" + secret, .headers = all, .body = body});
    EXPECT_EQ(r.status, 403);
  }
  EXPECT_EQ(model_->count.get(), 0);
  EXPECT_EQ(post("/action", body).status, 200);
  EXPECT_EQ(model_->count.get(), 1);
}

TEST_F(ServerTest, HostMustNameTheLoopbackAddress) {
  start();
  login();
  const std::string port = absl::StrCat(server_->port());
  EXPECT_EQ(get("/", {"Host: localhost:" + port}).status, 200);
  for (const std::string& host :
       std::vector<std::string>{"evil.example:" + port, "evil.example", "127.0.0.1:1"}) {
    HttpResponse r = get("/", {"Host: " + host});
    EXPECT_EQ(r.status, 421) << host;
    EXPECT_THAT(r.body, Not(HasSubstr("Count"))) << host;
  }
  // The token does not work through a foreign name either.
  HttpResponse r = fetch({.path = "/?token=" + server_->token().value(),
                          .headers = {"Host: rebound.example:" + port}});
  EXPECT_EQ(r.status, 421);
  EXPECT_EQ(r.header("Set-Cookie"), "");
}

TEST_F(ServerTest, StateChangesMustComeFromOurOrigin) {
  start();
  login();
  const ui::Node* button = driver().find("Increment").value();
  const std::string body = nlohmann::json({{"id", button->id}, {"action", "tap"}}).dump();
  auto send = [&](std::vector<std::string> headers) {
    headers.push_back(session_);
    headers.push_back("Content-Type: application/json");
    HttpResponse r = fetch({.method = "POST", .path = "/action", .headers = headers, .body = body});
    driver().runUntilIdle();
    return r;
  };
  EXPECT_EQ(send({}).status, 403);
  EXPECT_EQ(send({"Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(send({"Origin: null"}).status, 403);
  EXPECT_EQ(send({origin(), "Sec-Fetch-Site: cross-site"}).status, 403);
  EXPECT_EQ(model_->count.get(), 0);
  // A form post from anywhere is not JSON either.
  HttpResponse form =
      fetch({.method = "POST",
             .path = "/action",
             .headers = {session_, origin(), "Content-Type: application/x-www-form-urlencoded"},
             .body = "id=1"});
  EXPECT_EQ(form.status, 415);

  HttpResponse ok = send({origin(), "Sec-Fetch-Site: same-origin"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(model_->count.get(), 1);
}

// A JSON request body is read whole up to 64 KiB (a text typed into a field, however long, is
// taken as it is) and refused past it, with nothing of it acted on.
TEST_F(ServerTest, AJsonBodyIsTakenWholeUpToItsBoundAndRefusedPastIt) {
  start();
  login();
  constexpr size_t kBound = 64 * 1024;
  const int64_t name = driver().find("Name").value()->id;
  // A body of exactly `length` bytes: a text of that much less the rest, or a phase and spaces.
  auto typed = [&](size_t length) {
    const std::string head = absl::StrCat(R"({"id":)", name, R"(,"action":"setText","value":")");
    const std::string tail = R"("})";
    return head + std::string(length - head.size() - tail.size(), 't') + tail;
  };
  auto phase = [](size_t length) {
    const std::string body = R"({"phase":"inactive"})";
    return body + std::string(length - body.size(), ' ');
  };
  const struct {
    const char* what;
    std::string path;
    std::string body;
    int status;
  } rows[] = {
      {"a text that makes the body the bound", "/action", typed(kBound), 200},
      {"one byte more", "/action", typed(kBound + 1), 413},
      {"a phase and spaces to the bound", "/scene", phase(kBound), 200},
      {"one byte more", "/scene", phase(kBound + 1), 413},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(absl::StrCat(row.path, ": ", row.what));
    ASSERT_EQ(row.body.size(), row.status == 200 ? kBound : kBound + 1);
    model_->name = "before";
    driver().runUntilIdle();
    HttpResponse r = post(row.path, row.body);
    driver().runUntilIdle();
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status == 413) {
      EXPECT_EQ(r.body, "The request is too large.");
      EXPECT_EQ(model_->name.get(), "before");
    } else if (row.path == "/action") {
      EXPECT_EQ(model_->name.get(), nlohmann::json::parse(row.body)["value"]);
    }
  }
}

TEST_F(ServerTest, ActionsReachTheTreeAndStaleOrBadOnesAreRefused) {
  start();
  login();
  EXPECT_EQ(act(driver().find("Increment").value(), "tap").status, 200);
  EXPECT_EQ(act(driver().find("Increment").value(), "tap").status, 200);
  EXPECT_EQ(model_->count.get(), 2);
  EXPECT_EQ(act(driver().find("Name").value(), "setText", "Ada <3").status, 200);
  EXPECT_EQ(model_->name.get(), "Ada <3");
  EXPECT_THAT(screen(), HasSubstr("value=\"Ada &lt;3\""));

  EXPECT_EQ(post("/action", R"({"id": 999999, "action": "tap"})").status, 409);
  EXPECT_EQ(post("/action", "not json").status, 400);
  EXPECT_EQ(post("/action", R"({"id": "1", "action": "tap"})").status, 400);
  EXPECT_EQ(post("/action", std::string(70 * 1024, ' ')).status, 413);
  EXPECT_EQ(act(driver().find("Increment").value(), "toggle").status, 409);  // not offered

  // Under the lock cover the vault's nodes take no input.
  const ui::Node* button = driver().find("Increment").value();
  const int64_t id = button->id;
  lock();
  EXPECT_EQ(post("/action", absl::StrCat(R"({"id": )", id, R"(, "action": "tap"})")).status, 409);
  EXPECT_EQ(model_->count.get(), 2);
}

TEST_F(ServerTest, LinksTheAppOpensGoToTheBrowserWhenTheyAreWebOrMail) {
  start();
  login();
  HttpResponse r = act(driver().find("Help").value(), "tap");
  ASSERT_EQ(r.status, 200);
  nlohmann::json reply = nlohmann::json::parse(r.body);
  EXPECT_EQ(reply["open"], nlohmann::json::array({"https://example.org/help"}));
}

TEST_F(ServerTest, EventStreamSendsTheScreenOnEveryChange) {
  start();
  login();
  std::atomic<bool> first{false};
  auto runtime = this->runtime();
  PendingRequest stream(runtime, server_->port(),
                        {.path = "/events",
                         .headers = {session_},
                         .stopWhen = [&first, runtime](const std::string& body) {
                           if (!first && body.find("Count 0") != std::string::npos) {
                             first = true;
                             runtime->wakeWaiters();
                           }
                           return body.find("Count 1") != std::string::npos;
                         }});
  // The first screen arrives as the stream opens; then the tree changes.
  runtime->runUntil([&first] { return first.load(); });
  model_->count = 1;
  HttpResponse r = stream.wait();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_THAT(r.body,
              ::testing::MatchesRegex("retry: 1000\n\nevent: hello\ndata: \\{\"stream\":[0-9]+\\}"
                                      "\n\nevent: render\ndata: \\{\"g\":(.|\n)*"));
  EXPECT_THAT(r.body, HasSubstr("Count 0"));
  EXPECT_THAT(r.body, HasSubstr("Count 1"));
}

TEST_F(ServerTest, FilesAreServedByHandleWithRangesAndNeverRunInThePage) {
  start();
  login();
  const std::string text = handle("/file/");
  ASSERT_EQ(text.size(), 32u);
  HttpResponse whole = get("/file/" + text);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789abcdefghij");
  EXPECT_EQ(whole.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(whole.header("Cache-Control"), "no-store");
  EXPECT_EQ(whole.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_THAT(whole.header("Content-Security-Policy"), ::testing::StartsWith("sandbox"));

  HttpResponse part = get("/file/" + text, {"Range: bytes=5-9"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "56789");
  EXPECT_EQ(part.header("Content-Range"), "bytes 5-9/20");
  HttpResponse tail = get("/file/" + text, {"Range: bytes=-3"});
  EXPECT_EQ(tail.body, "hij");
  HttpResponse beyond = get("/file/" + text, {"Range: bytes=20-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "bytes */20");

  HttpResponse download = get("/file/" + text + "?download=1");
  EXPECT_EQ(download.header("Content-Disposition"),
            "attachment; filename=\"a.txt\"; filename*=UTF-8''a.txt");

  // An HTML file is never HTML here: plain text for the preview, an opaque attachment otherwise.
  const std::string html = handle("/file/", "preview-text\" src=\"/file/" + text);
  ASSERT_EQ(html.size(), 32u);
  ASSERT_NE(html, text);
  HttpResponse asText = get("/file/" + html + "?as=text");
  EXPECT_EQ(asText.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_THAT(asText.header("Content-Security-Policy"), ::testing::StartsWith("sandbox"));
  HttpResponse direct = get("/file/" + html);
  EXPECT_EQ(direct.header("Content-Type"), "application/octet-stream");
  EXPECT_THAT(direct.header("Content-Disposition"), ::testing::StartsWith("attachment;"));
  HttpResponse saved = get("/file/" + html + "?download=1");
  EXPECT_EQ(saved.header("Content-Type"), "application/octet-stream");

  // Handles are opaque: paths and made-up handles find nothing.
  EXPECT_EQ(get("/file/" + std::string(32, 'f')).status, 404);
  EXPECT_EQ(get("/file/../../etc/passwd").status, 404);
  EXPECT_EQ(get("/thumb/" + text).status, 404);

  HttpResponse picture = get("/thumb/" + handle("/thumb/"));
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.body, "\x89PNG fake");
  EXPECT_EQ(picture.header("Content-Type"), "image/png");
}

TEST_F(ServerTest, AFileReplacedByALinkIsNotFollowed) {
  start();
  login();
  const std::string text = handle("/file/");
  fs::remove(root_.path() / "a.txt");
  fs::create_symlink("/etc/hostname", root_.path() / "a.txt");
  HttpResponse r = get("/file/" + text);
  EXPECT_EQ(r.status, 404);
}

// Only plain files are served: a FIFO put in a file's place would hold the connection's thread
// for ever (opening it waits for a writer).
TEST_F(ServerTest, AFileReplacedByAFifoIsNotServedAndHoldsNothing) {
  start();
  login();
  const std::string text = handle("/file/");
  fs::remove(root_.path() / "a.txt");
  ASSERT_EQ(::mkfifo((root_.path() / "a.txt").c_str(), 0600), 0);
  HttpResponse r = get("/file/" + text);
  EXPECT_EQ(r.status, 404);
  fs::remove(root_.path() / "a.txt");
}

TEST_F(ServerTest, WhileLockedFilesPicturesAndUploadsAreRefused) {
  start();
  login();
  const std::string file = handle("/file/");
  const std::string thumb = handle("/thumb/");
  const ui::Node* picker = driver().find(ui::byText("DocPicker")).value();
  const int64_t pickerId = picker->id;
  lock();
  const std::string page = screen();
  EXPECT_THAT(page, HasSubstr("Locked"));
  for (const char* hidden : {"Count", "Demo Vault", "/file/", "/thumb/", "file-input"}) {
    EXPECT_THAT(page, Not(HasSubstr(hidden))) << hidden;
  }
  EXPECT_EQ(get("/file/" + file).status, 403);
  EXPECT_EQ(get("/thumb/" + thumb).status, 403);
  HttpResponse upload = fetch({.method = "POST",
                               .path = absl::StrCat("/upload?id=", pickerId),
                               .headers = {session_, origin()},
                               .files = {{"x.jpg", "data"}}});
  EXPECT_EQ(upload.status, 403);
  EXPECT_TRUE(staged().empty());
  EXPECT_TRUE(model_->picked.empty());

  // Unlocked again, the same handles work; a handle whose file left the screen does not.
  model_->locked = false;
  driver().runUntilIdle();
  EXPECT_EQ(get("/file/" + file).status, 200);
  EXPECT_EQ(get("/thumb/" + thumb).status, 200);
}

TEST_F(ServerTest, TheHiddenPageIsTheSceneInTheBackgroundAndLocksFilesAtOnce) {
  start();
  login();
  const std::string file = handle("/file/");
  OpenStream page = openStream();
  ASSERT_NE(page.id, 0u);
  EXPECT_EQ(say("background").status, 200);
  EXPECT_EQ(app().applicationState(), UIApplicationState::kBackground);
  // The demo has no lock rule of its own: not being active is enough to refuse files.
  EXPECT_EQ(get("/file/" + file).status, 403);
  EXPECT_THAT(screen(), Not(HasSubstr("/file/")));
  // Shown again: only a page with its event stream open can say so.
  EXPECT_EQ(say("active").status, 409);
  EXPECT_EQ(say("active", page.id + 1000).status, 409);
  EXPECT_EQ(app().applicationState(), UIApplicationState::kBackground);
  EXPECT_EQ(say("active", page.id).status, 200);
  EXPECT_EQ(app().applicationState(), UIApplicationState::kActive);
  EXPECT_EQ(get("/file/" + file).status, 200);
  EXPECT_EQ(say("asleep").status, 400);
  ::close(page.fd);
}

// The app locks on its next pass after leaving the foreground; a page that connects before that
// pass (or the one hidden) gets nothing of the vault meanwhile, only the cover once it is drawn.
TEST_F(ServerTest, UntilTheLockCoverIsDrawnNothingOfTheVaultIsRendered) {
  start();
  login();
  auto m = model_;
  // The lock pass comes late: a moment after the app heard it left (the manual clock holds it).
  const int observer = app().addStateObserver([m](UIApplicationState s) {
    if (s == UIApplicationState::kActive) return;
    platform::dispatch::mainQueue()->asyncAfter(std::chrono::milliseconds(50),
                                                [m] { m->locked = true; });
  });
  OpenStream page = openStream();
  ASSERT_EQ(say("active", page.id).status, 200);
  ASSERT_THAT(screen(), HasSubstr("Demo Vault"));
  EXPECT_EQ(say("background").status, 200);
  for (const std::string& shown : {screen(), screen()}) {
    for (const char* hidden : {"Demo Vault", "Count", "Increment", "/file/", "/thumb/"}) {
      EXPECT_THAT(shown, Not(HasSubstr(hidden)));
    }
  }
  driver().advance(std::chrono::milliseconds(50));
  const std::string cover = screen();
  EXPECT_THAT(cover, HasSubstr("Locked"));
  EXPECT_THAT(cover, Not(HasSubstr("Demo Vault")));
  app().removeStateObserver(observer);
  ::close(page.fd);
}

// Locking fails closed: a page that dies without a word (a crash, a killed browser, a machine that
// slept) is found out by its event stream ending or by its silence.
TEST_F(ServerTest, ThePageGoneWithoutAWordLocksTheVault) {
  start({.presenceTimeout = std::chrono::seconds(10)});
  login();
  const std::string thumb = handle("/thumb/");
  std::vector<UIApplicationState> states;
  const int observer =
      app().addStateObserver([&states](UIApplicationState s) { states.push_back(s); });

  // Its event stream closed (the manual clock stands still, so no silence was counted). Another
  // page closing is not this one leaving: once the main thread has taken note of that end, the
  // app is still active.
  settle();
  const uint64_t ended = server_->counts().streamsEnded;
  OpenStream page = openStream();
  ASSERT_EQ(say("active", page.id).status, 200);
  EXPECT_EQ(get("/thumb/" + thumb).status, 200);
  OpenStream other = openStream();
  ::close(other.fd);
  ASSERT_TRUE(waitFor([&] { return server_->counts().streamsEnded == ended + 1; }));
  EXPECT_EQ(app().applicationState(), UIApplicationState::kActive);
  ::close(page.fd);
  EXPECT_TRUE(
      waitFor([this] { return app().applicationState() == UIApplicationState::kBackground; }));
  EXPECT_EQ(get("/thumb/" + thumb).status, 403);

  // Silent: the page says it is shown every few seconds; when it stops, the app leaves.
  page = openStream();
  ASSERT_EQ(say("active", page.id).status, 200);
  driver().advance(std::chrono::seconds(9));
  ASSERT_EQ(say("active", page.id).status, 200);
  driver().advance(std::chrono::seconds(9));
  EXPECT_EQ(app().applicationState(), UIApplicationState::kActive);
  EXPECT_EQ(get("/thumb/" + thumb).status, 200);
  driver().advance(std::chrono::seconds(2));
  EXPECT_EQ(app().applicationState(), UIApplicationState::kBackground);
  EXPECT_EQ(get("/thumb/" + thumb).status, 403);

  // Asleep: the wall clock moved an hour while the monotonic one (and its timers) stood still.
  ASSERT_EQ(say("active", page.id).status, 200);
  states.clear();
  auto clock = runtime()->manualClock();
  clock->setWallTime(clock->now() + std::chrono::hours(1));
  ASSERT_EQ(say("active", page.id).status, 200);
  EXPECT_EQ(states, (std::vector<UIApplicationState>{UIApplicationState::kInactive,
                                                     UIApplicationState::kBackground,
                                                     UIApplicationState::kActive}));

  // Taken over: a new page says it is shown while this one, closed or not, is still the one heard
  // from. The vault locks first, as when this page goes; the same page saying it again does not.
  OpenStream next = openStream();
  states.clear();
  ASSERT_EQ(say("active", next.id).status, 200);
  EXPECT_EQ(states, (std::vector<UIApplicationState>{UIApplicationState::kInactive,
                                                     UIApplicationState::kBackground,
                                                     UIApplicationState::kActive}));
  states.clear();
  ASSERT_EQ(say("active", next.id).status, 200);
  EXPECT_TRUE(states.empty());
  app().removeStateObserver(observer);
  ::close(next.fd);
  ::close(page.fd);
}

// A closed stream lets its connection go while other requests keep every stream waking: a page
// that polls, or is simply at work, must not leave the streams it closed holding connections (each
// until its next keep-alive) until the server's limit refuses the page that is still open.
TEST_F(ServerTest, AClosedStreamEndsWhileOtherRequestsKeepWakingTheStreams) {
  start({.streamKeepAlive = std::chrono::minutes(10)});
  login();
  OpenStream page = openStream();
  ASSERT_EQ(say("active", page.id).status, 200);
  const uint64_t ended = server_->counts().streamsEnded;
  OpenStream closed = openStream();
  ::close(closed.fd);
  // Each answer from the main queue wakes the streams, far more often than a stream looks at its
  // peer; the ceiling is long past that look and far short of the keep-alive.
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    ASSERT_EQ(say("active", page.id).status, 200);
    driver().runUntilIdle();
    gone = server_->counts().streamsEnded > ended;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the closed stream still holds its connection";
  EXPECT_EQ(app().applicationState(), UIApplicationState::kActive);
  ::close(page.fd);
}

TEST_F(ServerTest, UploadsAreStagedUnderSafeNamesAndHandedToThePicker) {
  start();
  login();
  const ui::Node* picker = driver().find(ui::byText("DocPicker")).value();
  HttpResponse r = fetch({.method = "POST",
                          .path = absl::StrCat("/upload?id=", picker->id),
                          .headers = {session_, origin()},
                          .files = {{"../../evil.jpg", "first"}, {"evil.jpg", "second"}}});
  driver().runUntilIdle();
  ASSERT_EQ(r.status, 200) << r.body;
  // Both are staged as "evil.jpg": the second is named in the answer, and only the first is handed
  // over.
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json::parse(R"({"skipped":[
                {"name":"evil.jpg","reason":"an earlier file of this upload has that name"}]})"));
  ASSERT_EQ(model_->picked.size(), 1u);
  std::vector<std::string> urls = absl::StrSplit(model_->picked[0], '\n');
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(platform::URL::parse(urls[0]).value().filePath().value().parent_path().filename(), "0");
  std::vector<fs::path> paths = staged();
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> contents;
  for (const auto& path : paths) {
    EXPECT_EQ(path.filename(), "evil.jpg");
    EXPECT_TRUE(isInside(path, staging_.path() / "uploads")) << path;
    EXPECT_EQ(fs::status(path.parent_path().parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    std::ifstream in(path);
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(fs::status(staging_.path() / "uploads").permissions() & fs::perms::all,
            fs::perms::owner_all);

  // The staged copies stay while the import reads them, however long it takes; once it has
  // ended, the next render removes them.
  EXPECT_EQ(staged().size(), 2u);
  writeFile(root_.path() / "evil.jpg", "second");
  driver().advance(std::chrono::hours(1));
  model_->count = 5;  // any change renders
  driver().runUntilIdle();
  EXPECT_EQ(staged().size(), 2u);
  model_->importing = false;
  model_->count = 6;
  driver().runUntilIdle();
  EXPECT_TRUE(staged().empty());
}

TEST_F(ServerTest, UploadsThatAreNotFilesForAnOpenPickerAreRefused) {
  start();
  login();
  const ui::Node* picker = driver().find(ui::byText("DocPicker")).value();
  HttpResponse none = fetch({.method = "POST",
                             .path = absl::StrCat("/upload?id=", picker->id),
                             .headers = {session_, origin(), "Content-Type: application/json"},
                             .body = "{}"});
  EXPECT_EQ(none.status, 415);
  HttpResponse notPicker =
      fetch({.method = "POST",
             .path = absl::StrCat("/upload?id=", driver().find("Increment").value()->id),
             .headers = {session_, origin()},
             .files = {{"a.bin", "a"}}});
  EXPECT_EQ(notPicker.status, 409);
  EXPECT_TRUE(staged().empty());
  EXPECT_TRUE(model_->picked.empty());
}

// The one bound on what an upload brings is the free space where it is staged: a declared length
// is refused at its headers, before a byte of its body is read, exactly when the content it must
// hold (the length less what the reader allows besides content: boundaries, headers, preamble)
// cannot fit there. An upload past the 2 GiB that was once the cap is taken (a few minutes of 4K
// video), and so is the longest body that fits; one byte more is refused with both sizes named,
// and nothing stored is touched. Where the free space cannot be told, the disk decides.
TEST_F(ServerTest, AnUploadIsRefusedAtItsHeadersOnlyWhenItCannotFitInTheFreeSpace) {
  std::atomic<uint64_t> room{0};
  std::atomic<bool> known{true};
  start({.freeSpace = [&]() -> absl::StatusOr<uint64_t> {
    if (!known) return absl::UnavailableError("no figure");
    return room.load();
  }});
  login();
  const std::string boundary = "----vellum";
  auto request = [&](uint64_t length, const std::string& expect) {
    const int64_t picker = driver().find(ui::byText("DocPicker")).value()->id;
    return absl::StrCat("POST /upload?id=", picker, " HTTP/1.1\r\n", host(), "\r\n", session_,
                        "\r\n", origin(),
                        "\r\nContent-Type: multipart/form-data; boundary=", boundary,
                        "\r\nContent-Length: ", length, expect, "\r\nConnection: close\r\n\r\n");
  };
  auto answered = [](const std::string& s) { return s.find("\r\n\r\n") != s.npos; };
  constexpr uint64_t kGB = 1000 * 1000 * 1000;
  const struct {
    const char* what;
    uint64_t free;
    bool known;
    uint64_t length;
    const char* refusal;  // null: the body is asked for
  } rows[] = {
      {"2.5 GB, past the 2 GiB once the cap, 3 GB free", 3 * kGB, true, 5 * kGB / 2, nullptr},
      {"the longest that fits", 3 * kGB, true, 3 * kGB + kMaxFramingBytes, nullptr},
      {"one byte more", 3 * kGB, true, 3 * kGB + kMaxFramingBytes + 1,
       "There is not enough free space for the upload: it is 3016 MB and 3000 MB are free."},
      {"nothing free, a body of framing alone", 0, true, kMaxFramingBytes, nullptr},
      {"nothing free, one byte of content", 0, true, kMaxFramingBytes + 1,
       "There is not enough free space for the upload: it is 16 MB and 0 MB are free."},
      {"the free space unknown", 0, false, uint64_t{1} << 62, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    room = row.free;
    known = row.known;
    // A client that waits to be asked for the body is asked once the headers are taken.
    const std::string answer = exchange(request(row.length, "\r\nExpect: 100-continue"), answered);
    if (row.refusal) {
      EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 507"));
      EXPECT_THAT(answer, ::testing::EndsWith(absl::StrCat("\r\n\r\n", row.refusal)));
    } else {
      EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 100 Continue")) << answer;
    }
    settle();
    EXPECT_TRUE(staged().empty());
    EXPECT_TRUE(model_->picked.empty());
  }
  // What the vault holds is as it was, and the picker still takes an upload.
  std::ifstream kept(root_.path() / "a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()),
            "0123456789abcdefghij");

  // The longest body that fits is read and taken whole.
  constexpr uint64_t kFree = 1000;
  room = kFree;
  known = true;
  const std::string rest = absl::StrCat(
      "\r\n--", boundary,
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"full.bin\"\r\n\r\n",
      std::string(kFree, 'c'), "\r\n--", boundary, "--\r\n");
  // Everything but the content is kMaxFramingBytes: the preamble makes up the rest.
  const std::string body = std::string(kMaxFramingBytes - (rest.size() - kFree), '.') + rest;
  ASSERT_EQ(body.size(), kFree + kMaxFramingBytes);
  const std::string over = exchange(request(body.size() + 1, ""), answered);
  EXPECT_THAT(over, ::testing::StartsWith("HTTP/1.1 507")) << "refused before the body";
  EXPECT_TRUE(staged().empty());
  const std::string whole = exchange(request(body.size(), "") + body, [](const std::string& s) {
    return s.find("\"skipped\"") != s.npos;
  });
  EXPECT_THAT(whole, ::testing::StartsWith("HTTP/1.1 200")) << whole;
  driver().runUntilIdle();
  ASSERT_EQ(model_->picked.size(), 1u);
  EXPECT_THAT(model_->picked[0], HasSubstr("full.bin"));
  const std::vector<fs::path> files = staged();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0]), kFree);

  // 600 files of one byte: their headers alone are far more than 64 KiB.
  model_->picked.clear();
  model_->showPicker = true;
  driver().runUntilIdle();
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 600; ++i) many.emplace_back(absl::StrCat("note-", i, ".txt"), "n");
  HttpResponse r = fetch(
      {.method = "POST",
       .path = absl::StrCat("/upload?id=", driver().find(ui::byText("DocPicker")).value()->id),
       .headers = {session_, origin()},
       .files = many});
  EXPECT_EQ(r.status, 200) << r.body;
  driver().runUntilIdle();
  ASSERT_EQ(model_->picked.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(absl::StrSplit(model_->picked[0], '\n')).size(), 600u);
}

// Without a figure given, the free space is the staging folder's file system's own: no disk holds
// an upload of an exabyte.
TEST_F(ServerTest, TheFreeSpaceIsTheStagingFileSystems) {
  start();
  login();
  const int64_t picker = driver().find(ui::byText("DocPicker")).value()->id;
  const std::string answer = exchange(
      absl::StrCat("POST /upload?id=", picker, " HTTP/1.1\r\n", host(), "\r\n", session_, "\r\n",
                   origin(), "\r\nContent-Type: multipart/form-data; boundary=b",
                   "\r\nContent-Length: ", uint64_t{1} << 60, "\r\nConnection: close\r\n\r\n"),
      [](const std::string& s) { return s.find("are free.") != s.npos; });
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 507"));
  EXPECT_THAT(answer, HasSubstr("it is 1152921504606 MB and "));
  settle();
  EXPECT_TRUE(staged().empty());
}

// An upload whose body is still arriving when the vault locks is cut off at once, without waiting
// for its next byte, and what it staged is deleted.
TEST_F(ServerTest, AnUploadStillArrivingWhenTheVaultLocksIsCutOffAndLeavesNothing) {
  start();
  login();
  const ui::Node* picker = driver().find(ui::byText("DocPicker")).value();
  const std::string boundary = "----vellum";
  const std::string head = absl::StrCat("--", boundary,
                                        "\r\nContent-Disposition: form-data; name=\"file\"; "
                                        "filename=\"late.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n",
                                        std::string(100000, 'x'));
  const std::string tail = absl::StrCat(std::string(1000, 'y'), "\r\n--", boundary, "--\r\n");
  // It says it brings far more than it sends before the lock.
  const std::string request = absl::StrCat(
      "POST /upload?id=", picker->id, " HTTP/1.1\r\n", host(), "\r\n", session_, "\r\n", origin(),
      "\r\nContent-Type: multipart/form-data; boundary=", boundary,
      "\r\nContent-Length: ", head.size() + tail.size() + 500 * 1000 * 1000, "\r\n\r\n");

  std::atomic<bool> sent{false}, proceed{false}, done{false};
  std::string answer;
  bool tailSent = true;
  std::thread client([&] {
    int fd = connectLoopback(server_->port());
    sendAll(fd, request + head);
    sent = true;
    while (!proceed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    answer = readUntil(fd, [](const std::string& s) { return s.find("\r\n\r\n") != s.npos; });
    tailSent = sendAll(fd, tail) && sendAll(fd, std::string(1 << 20, 'z'));
    ::close(fd);
    done = true;
  });
  // A failed assertion below returns early: the client is let go and joined all the same.
  absl::Cleanup joinClient = [&] {
    proceed = true;
    waitFor([&] { return done.load(); });
    if (client.joinable()) client.join();
  };
  // The server writes what it has into staging.
  ASSERT_TRUE(waitFor([&] { return sent && staged().size() == 1; }));
  lock();
  EXPECT_TRUE(waitFor([&] { return staged().empty(); }));
  std::move(joinClient).Invoke();
  EXPECT_EQ(answer, "");  // cut off: the connection ended
  EXPECT_FALSE(tailSent);
  EXPECT_TRUE(staged().empty());
  EXPECT_TRUE(model_->picked.empty());
}

// A browser's body reaches the server in pieces cut wherever its writes and the network end them.
// Here a three-file body comes in two writes, the second sent only once the server has read the
// first, cut at every position: each file arrives whole in the picker, byte for byte.
TEST_F(ServerTest, AnUploadOfSeveralFilesCutAnywhereHandsEveryFileWhole) {
  start();
  login();
  const std::string boundary = "----WebKitFormBoundaryQ2vT";
  // Backslashes in names come as they are, one at the end too.
  const std::vector<std::pair<std::string, std::string>> sent = {{"bulk-0205.txt", "note 205\n"},
                                                                 {"bulk-0206.txt", "note 206\n"},
                                                                 {"empty.txt", ""},
                                                                 {R"(ends in\)", "tail\n"},
                                                                 {R"(\\two\\x.txt)", "two\n"}};
  std::string body;
  for (const auto& [name, content] : sent) {
    body += absl::StrCat("--", boundary, "\r\nContent-Disposition: form-data; name=\"file\"; ",
                         "filename=\"", name, "\"\r\nContent-Type: text/plain\r\n\r\n", content,
                         "\r\n");
  }
  // A file in another field is not imported, and the answer says so.
  body += absl::StrCat("--", boundary, "\r\nContent-Disposition: form-data; name=\"other\"; ",
                       "filename=\"aside.txt\"\r\n\r\naside\r\n--", boundary, "--\r\n");
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    model_->picked.clear();
    model_->showPicker = true;
    driver().runUntilIdle();
    const int64_t picker = driver().find(ui::byText("DocPicker")).value()->id;
    const uint64_t before = server_->counts().uploadBytes;
    const std::string head =
        absl::StrCat("POST /upload?id=", picker, " HTTP/1.1\r\n", host(), "\r\n", session_, "\r\n",
                     origin(), "\r\nContent-Type: multipart/form-data; boundary=", boundary,
                     "\r\nContent-Length: ", body.size(), "\r\nConnection: close\r\n\r\n");
    std::atomic<bool> finished{false};
    std::string answer;
    std::thread client([&] {
      int fd = connectLoopback(server_->port());
      sendAll(fd, head + body.substr(0, cut));
      // The second write goes once the server has read the first: the cut is where it reads.
      while (server_->counts().uploadBytes < before + cut) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      sendAll(fd, body.substr(cut));
      answer = readUntil(fd, [](const std::string&) { return false; });
      ::close(fd);
      finished = true;
    });
    ASSERT_TRUE(waitFor([&] { return finished.load(); }));
    client.join();
    driver().runUntilIdle();
    ASSERT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200")) << "cut at " << cut;
    EXPECT_THAT(answer, ::testing::EndsWith(R"({"skipped":[{"name":"aside.txt",)"
                                            R"("reason":"it was not sent as one of the files to )"
                                            R"(import"}]})"))
        << "cut at " << cut;
    ASSERT_EQ(model_->picked.size(), 1u) << "cut at " << cut;
    std::vector<std::pair<std::string, std::string>> arrived;
    for (const auto& u : absl::StrSplit(model_->picked[0], '\n')) {
      fs::path path = platform::URL::parse(std::string(u)).value().filePath().value();
      std::ifstream in(path, std::ios::binary);
      arrived.emplace_back(path.filename().string(),
                           std::string(std::istreambuf_iterator<char>(in), {}));
    }
    EXPECT_EQ(arrived, sent) << "cut at " << cut;
  }
}

// An upload that cannot be taken is answered at its headers: not a byte of its body is read.
TEST_F(ServerTest, AnUploadIsRefusedBeforeItsBodyWhenLockedOrNoPickerIsOpen) {
  start();
  login();
  const int64_t picker = driver().find(ui::byText("DocPicker")).value()->id;
  const int64_t button = driver().find("Increment").value()->id;
  auto headersOnly = [&](int64_t id) {
    return exchange(absl::StrCat("POST /upload?id=", id, " HTTP/1.1\r\n", host(), "\r\n", session_,
                                 "\r\n", origin(),
                                 "\r\nContent-Type: multipart/form-data; boundary=x\r\n"
                                 "Content-Length: 100000000\r\n\r\n"),
                    [](const std::string& s) { return s.find("\r\n\r\n") != s.npos; });
  };
  EXPECT_THAT(headersOnly(button), ::testing::StartsWith("HTTP/1.1 409"));
  EXPECT_THAT(headersOnly(picker + 1000), ::testing::StartsWith("HTTP/1.1 409"));
  lock();
  EXPECT_THAT(headersOnly(picker), ::testing::StartsWith("HTTP/1.1 403"));
  EXPECT_FALSE(fs::exists(staging_.path() / "uploads") &&
               !fs::is_empty(staging_.path() / "uploads"));
}

// Picked files reach a picker only from an upload, and only the files that upload staged: an
// action naming any file (the vault's own, or anything else the user can read) is refused.
TEST_F(ServerTest, ActionsCannotHandAPickerFilesOnlyAnUploadCan) {
  start();
  login();
  const int64_t docs = driver().find(ui::byText("DocPicker")).value()->id;
  const int64_t photos = driver().find(ui::byText("UIImagePickerController")).value()->id;
  const std::string foreign = "file:///etc/hostname";
  const std::string own = platform::URL::fileURL(root_.path() / "a.txt").value().string();
  struct Case {
    int64_t id;
    const char* action;
    std::string value;
  };
  const Case cases[] = {
      {docs, "pick", foreign},
      {docs, "pick", own},
      {docs, "pick", foreign + "\n" + own},
      {photos, "pickImage", foreign},
      {photos, "pickMovie", foreign},
      {docs, "pickImage", foreign},
  };
  for (const auto& c : cases) {
    nlohmann::json body = {{"id", c.id}, {"action", c.action}, {"value", c.value}};
    HttpResponse r = post("/action", body.dump());
    driver().runUntilIdle();
    EXPECT_EQ(r.status, 403) << c.action << " " << c.value;
  }
  // Only what the page offers is taken: an action of a node that the screen never shows a control
  // for is refused whatever its name, and so is a control's action on the wrong node.
  const int64_t scanner = driver().find(ui::byText("VNDocumentCameraViewController")).value()->id;
  const int64_t increment = driver().find(ui::byText("Increment")).value()->id;
  const Case unoffered[] = {
      {scanner, "scan", foreign},
      {docs, "tap", ""},
      {increment, "longPress", ""},
      {increment, "setText", "x"},
  };
  for (const auto& c : unoffered) {
    nlohmann::json body = {{"id", c.id}, {"action", c.action}, {"value", c.value}};
    HttpResponse r = post("/action", body.dump());
    driver().runUntilIdle();
    EXPECT_EQ(r.status, 409) << c.action << " " << c.value;
  }
  EXPECT_TRUE(model_->picked.empty());
  // What is offered goes through.
  EXPECT_EQ(act(driver().find(ui::byText("Increment")).value(), "tap").status, 200);
  EXPECT_EQ(model_->count.get(), 1);
  EXPECT_TRUE(model_->media.empty());
  // The picker is still open and takes an upload.
  HttpResponse upload = fetch({.method = "POST",
                               .path = absl::StrCat("/upload?id=", docs),
                               .headers = {session_, origin()},
                               .files = {{"notes.txt", "mine"}}});
  driver().runUntilIdle();
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(upload.body, R"({"skipped":[]})");
  ASSERT_EQ(model_->picked.size(), 1u);
  EXPECT_TRUE(isInside(platform::URL::parse(model_->picked[0]).value().filePath().value(),
                       staging_.path() / "uploads"));

  // A file whose name the vault holds already is skipped by the import: the answer says so.
  model_->showPicker = true;
  driver().runUntilIdle();
  const int64_t again = driver().find(ui::byText("DocPicker")).value()->id;
  HttpResponse duplicate = fetch({.method = "POST",
                                  .path = absl::StrCat("/upload?id=", again),
                                  .headers = {session_, origin()},
                                  .files = {{"a.txt", "other"},
                                            {"new.txt", "new"},
                                            {"new.txt", "again"},
                                            {"..", "dots"},
                                            {"...", "more dots"},
                                            {"", "no name"}}});
  driver().runUntilIdle();
  EXPECT_EQ(duplicate.status, 200);
  // So is the second of two files of one name: the import copies the first. A name the vault
  // cannot hold as it is is listed as it was sent, with what it would have been stored as.
  EXPECT_EQ(nlohmann::json::parse(duplicate.body), nlohmann::json::parse(R"({"skipped":[
                {"name":"a.txt","reason":"a file of that name is already in the vault"},
                {"name":"new.txt","reason":"an earlier file of this upload has that name"},
                {"name":"...","reason":"it would be stored as \"upload\"; an earlier file of this upload has that name"},
                {"name":"","reason":"it would be stored as \"upload\"; an earlier file of this upload has that name"}]})"));
  // What the answer names is not handed over (the app would tell of it again): the first
  // "new.txt" and the first name stored as "upload" are.
  ASSERT_EQ(model_->picked.size(), 2u);
  std::vector<std::string> handed = absl::StrSplit(model_->picked[1], '\n');
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(platform::URL::parse(handed[0]).value().lastPathComponent(), "new.txt");
  EXPECT_EQ(platform::URL::parse(handed[1]).value().lastPathComponent(), "upload");

  // An upload whose every file the answer names closes the chooser, as a cancel does.
  model_->showPicker = true;
  driver().runUntilIdle();
  const int64_t third = driver().find(ui::byText("DocPicker")).value()->id;
  HttpResponse taken = fetch({.method = "POST",
                              .path = absl::StrCat("/upload?id=", third),
                              .headers = {session_, origin()},
                              .files = {{"a.txt", "other"}}});
  driver().runUntilIdle();
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(nlohmann::json::parse(taken.body), nlohmann::json::parse(R"({"skipped":[
                {"name":"a.txt","reason":"a file of that name is already in the vault"}]})"));
  EXPECT_EQ(model_->picked.size(), 2u);
  EXPECT_FALSE(model_->showPicker.get());
}

// An answered upload belongs to the import it was handed to until that import ends: every path
// that could remove it leaves it while the import reads it (a lock, another page taking over, the
// page hidden, the end of serving, the server's end), and removes it once the import has ended
// (the server's end: only then; a new start: always, as no import of an earlier run is left).
TEST_F(ServerTest, AnAnsweredUploadStaysUntilItsImportHasEnded) {
  enum class Site { kLock, kOtherPage, kPageHidden, kStopServing, kServerEnd };
  const struct {
    const char* what;
    Site site;
  } rows[] = {
      {"the vault locks", Site::kLock},          {"another page takes over", Site::kOtherPage},
      {"the page is hidden", Site::kPageHidden}, {"serving ends", Site::kStopServing},
      {"the server ends", Site::kServerEnd},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    model_->locked = false;
    model_->showPicker = true;
    model_->importing = true;
    platform::uikit::UIApplication::shared()->setApplicationState(
        platform::uikit::UIApplicationState::kActive);
    driver().runUntilIdle();
    start();
    login();
    OpenStream stream = openStream();
    ASSERT_EQ(say("active", stream.id).status, 200);
    const ui::Node* picker = driver().find(ui::byText("DocPicker")).value();
    HttpResponse r = fetch({.method = "POST",
                            .path = absl::StrCat("/upload?id=", picker->id),
                            .headers = {session_, origin()},
                            .files = {{"a.jpg", "a"}, {"b.jpg", "b"}}});
    driver().runUntilIdle();
    ASSERT_EQ(r.status, 200);
    ASSERT_EQ(staged().size(), 2u);
    // Whatever the site does, then a render: the import still reads the files.
    auto atSite = [&] {
      switch (row.site) {
        case Site::kLock:
          lock();
          break;
        case Site::kOtherPage: {
          OpenStream other = openStream();
          EXPECT_EQ(say("active", other.id).status, 200);
          ::close(other.fd);
          break;
        }
        case Site::kPageHidden:
          EXPECT_EQ(say("background").status, 200);
          break;
        case Site::kStopServing:
          server_->stopServing();
          break;
        case Site::kServerEnd:
          server_.reset();
          break;
      }
      model_->count = model_->count.get() + 1;
      driver().runUntilIdle();
    };
    atSite();
    EXPECT_EQ(staged().size(), 2u);
    model_->importing = false;
    if (row.site == Site::kServerEnd) {
      // Left for the next start, which clears what an earlier run left.
      start();
      EXPECT_TRUE(staged().empty());
    } else if (row.site == Site::kStopServing) {
      server_.reset();
      EXPECT_TRUE(staged().empty());
    } else {
      model_->count = model_->count.get() + 1;
      driver().runUntilIdle();
      EXPECT_TRUE(staged().empty());
    }
    ::close(stream.fd);
    server_.reset();
    driver().runUntilIdle();
  }
}

// A local process without the secret cannot hold the server: connections late with their headers
// are dropped, the newest arrivals push out the oldest of those still waiting, and real requests
// are served meanwhile. The server's own counts and the manual clock decide, never how long
// anything took.
TEST_F(ServerTest, SlowHeadersAreDroppedWhileRealRequestsAreServed) {
  start({.headerTimeout = std::chrono::milliseconds(1000)});
  login();
  const std::string thumb = handle("/thumb/");
  settle();  // every slow connection below is then taken, none refused at the connection cap
  const WebServerCounts before = server_->counts();
  std::vector<int> slow;
  absl::Cleanup closeAll = [&] {
    for (int fd : slow) ::close(fd);
  };
  for (int i = 0; i < 64; ++i) {
    int fd = connectLoopback(server_->port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "G");
    slow.push_back(fd);
  }
  ASSERT_TRUE(waitFor([&] { return server_->counts().accepted == before.accepted + slow.size(); }));
  // Each arrival past the cap pushed out the oldest still waiting; no deadline has passed.
  const size_t pushed = slow.size() - kMaxWaitingConnections;
  WebServerCounts now = server_->counts();
  EXPECT_EQ(now.pushedOut - before.pushedOut, pushed);
  EXPECT_EQ(now.late, before.late);
  for (size_t i = 0; i < pushed; ++i) EXPECT_TRUE(closedByServer(slow[i], kHang)) << i;
  ASSERT_TRUE(waitFor([&] { return server_->counts().open == kMaxWaitingConnections; }));

  // A real request is served meanwhile; its own arrival pushes out one more of the waiting.
  EXPECT_EQ(get("/thumb/" + thumb).status, 200);
  EXPECT_TRUE(closedByServer(slow[pushed], kHang));
  EXPECT_EQ(server_->counts().pushedOut - before.pushedOut, pushed + 1);
  ASSERT_TRUE(waitFor([&] { return server_->counts().open == kMaxWaitingConnections - 1; }));

  // The rest keep sending a byte now and then, which does not buy them time: past the header
  // timeout, the next arrival finds them late.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = pushed + 1; i < slow.size(); ++i) sendAll(slow[i], "E");
    driver().advance(std::chrono::milliseconds(600));
  }
  EXPECT_EQ(get("/thumb/" + thumb).status, 200);
  now = server_->counts();
  EXPECT_EQ(now.late - before.late, kMaxWaitingConnections - 1);
  EXPECT_EQ(now.pushedOut - before.pushedOut, pushed + 1);
  for (size_t i = pushed + 1; i < slow.size(); ++i) {
    EXPECT_TRUE(closedByServer(slow[i], kHang)) << i;
  }
}

}  // namespace
}  // namespace web

namespace web {
namespace {

TEST_F(ServerTest, PhotoPickersTakeOnePhotoOrVideo) {
  start();
  login();
  const int64_t id = driver().find(ui::byText("UIImagePickerController")).value()->id;
  auto upload = [&](std::vector<std::pair<std::string, std::string>> files) {
    HttpResponse r = fetch({.method = "POST",
                            .path = absl::StrCat("/upload?id=", id),
                            .headers = {session_, origin()},
                            .files = std::move(files)});
    driver().runUntilIdle();
    return r;
  };
  EXPECT_EQ(upload({{"clip.MP4", "video"}}).status, 200);
  EXPECT_EQ(upload({{"photo.jpeg", "image"}}).status, 200);
  ASSERT_EQ(model_->media.size(), 2u);
  EXPECT_THAT(model_->media[0], ::testing::MatchesRegex("pickMovie file:///.*/clip\\.MP4"));
  EXPECT_THAT(model_->media[1], ::testing::MatchesRegex("pickImage file:///.*/photo\\.jpeg"));

  HttpResponse text = upload({{"notes.txt", "text"}});
  EXPECT_EQ(text.status, 415);
  EXPECT_EQ(text.body, "Choose one photo or one video.");
  EXPECT_EQ(upload({{"a.jpg", "a"}, {"b.jpg", "b"}}).status, 415);
  EXPECT_EQ(model_->media.size(), 2u);
  EXPECT_EQ(staged().size(), 2u);  // only the two taken

  // Photos and videos the vault keeps though a browser cannot show them.
  struct Row {
    const char* name;
    const char* kind;
  } rows[] = {{"IMG_0001.HEIC", "pickImage"}, {"scan.tiff", "pickImage"},
              {"old.tif", "pickImage"},       {"raw.dng", "pickImage"},
              {"home.avi", "pickMovie"},      {"trip.mkv", "pickMovie"}};
  for (const Row& row : rows) {
    EXPECT_EQ(upload({{row.name, "bytes"}}).status, 200) << row.name;
    ASSERT_FALSE(model_->media.empty());
    EXPECT_EQ(model_->media.back().substr(0, model_->media.back().find(' ')), row.kind) << row.name;
    EXPECT_THAT(model_->media.back(), ::testing::EndsWith(row.name));
  }
  EXPECT_EQ(upload({{"song.mp3", "audio"}}).status, 415);
}

}  // namespace
}  // namespace web
