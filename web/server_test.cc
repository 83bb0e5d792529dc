// The web server over a real loopback socket, driven by libcurl on other threads while the test's
// thread runs the main queue (manual runtime). The screen is a small demo vault: a counter, a
// field, a link, a preview, a thumbnail, a file picker and a lock cover.
#include "web/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/foundation/url.h"
#include "platform/ui/state.h"
#include "platform/ui/ui_test_util.h"
#include "platform/ui/view.h"
#include "platform/uikit/application.h"
#include "platform/uikit/image.h"
#include "testing/temp_dir.h"
#include "web/files.h"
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

struct DemoModel : ui::ObservableObject {
  ui::Published<bool> locked{this, false};
  ui::Published<int> count{this, 0};
  ui::Published<std::string> name{this, ""};
  ui::Published<bool> showPicker{this, true};
  std::vector<std::string> picked;
  std::vector<std::string> media;  // "pickImage <url>" or "pickMovie <url>"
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
    options.imageFor = [m](const ui::Node& n) {
      return n.text == m->thumbnail->description() ? m->thumbnail : nullptr;
    };
    auto server = WebServer::start(scene(), std::move(options));
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    driver().runUntilIdle();
  }
  void TearDown() override { server_.reset(); }

  static void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }

  HttpResponse fetch(HttpRequest request) {
    return PendingRequest(runtime(), server_->port(), std::move(request)).wait();
  }
  std::string host() const { return absl::StrCat("Host: 127.0.0.1:", server_->port()); }
  std::string origin() const { return absl::StrCat("Origin: http://127.0.0.1:", server_->port()); }

  // Signs in with the printed address and keeps the session cookie.
  void login() {
    std::string query = server_->address().substr(server_->address().find('/', 7));
    HttpResponse r = fetch({.path = query});
    ASSERT_EQ(r.status, 303);
    std::string setCookie = r.header("Set-Cookie");
    cookie_ = absl::StrCat("Cookie: ", setCookie.substr(0, setCookie.find(';')));
  }
  HttpResponse get(const std::string& path, std::vector<std::string> extra = {}) {
    extra.push_back(cookie_);
    return fetch({.path = path, .headers = extra});
  }
  HttpResponse post(const std::string& path, const std::string& body,
                    std::vector<std::string> extra = {}) {
    extra.push_back(cookie_);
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
  // The handle of the first "/file/" or "/thumb/" link of the current page.
  std::string handle(const std::string& prefix, const std::string& after = "") {
    std::string page = get("/").body;
    size_t at = page.find(prefix, after.empty() ? 0 : page.find(after) + after.size());
    if (at == std::string::npos) return "";
    at += prefix.size();
    return page.substr(at, 32);
  }
  void lock() {
    model_->locked = true;
    driver().runUntilIdle();
  }
  std::vector<fs::path> staged() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(staging_.path() / "uploads")) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    return out;
  }

  std::shared_ptr<DemoModel> model_ = std::make_shared<DemoModel>();
  testing_support::TempDir root_{"web-root"};
  testing_support::TempDir staging_{"web-staging"};
  std::unique_ptr<WebServer> server_;
  std::string cookie_;
};

TEST_F(ServerTest, PrintedTokenIsSwappedForASessionCookieAndTheAddressCleaned) {
  start();
  EXPECT_THAT(server_->address(),
              ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/\\?token=[A-Za-z0-9_-]{43}"));
  HttpResponse r = fetch({.path = "/?token=" + server_->token().value()});
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/");
  const std::string cookie = r.header("Set-Cookie");
  EXPECT_THAT(cookie, ::testing::StartsWith("mv_session="));
  EXPECT_THAT(cookie, HasSubstr("; HttpOnly"));
  EXPECT_THAT(cookie, HasSubstr("; SameSite=Strict"));
  EXPECT_THAT(cookie, Not(HasSubstr(server_->token().value())));
  EXPECT_THAT(r.body, Not(HasSubstr("Count")));

  login();
  HttpResponse page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Count 0"));
  EXPECT_THAT(page.body, HasSubstr("<script src=\"/app.js\" defer></script>"));
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(page.header("Content-Security-Policy"), HasSubstr("script-src 'self'"));
  EXPECT_THAT(page.header("Content-Security-Policy"), HasSubstr("frame-ancestors 'none'"));
  for (const char* path : {"/", "/app.js", "/app.css"}) {
    HttpResponse any = get(path);
    EXPECT_EQ(any.status, 200) << path;
    EXPECT_EQ(any.header("Cache-Control"), "no-store") << path;
    EXPECT_EQ(any.header("X-Content-Type-Options"), "nosniff") << path;
  }
}

TEST_F(ServerTest, NothingIsServedWithoutTheSession) {
  start();
  const std::string wrong(43, 'A');
  struct Case {
    std::string path;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"/", {}},
      {"/?token=" + wrong, {}},
      {"/?token=", {}},
      {"/events", {}},
      {"/app.js", {}},
      {"/file/" + std::string(32, '0'), {}},
      // The token itself is not a session, nor is a wrong cookie.
      {"/", {"Cookie: mv_session=" + server_->token().value()}},
      {"/", {"Cookie: mv_session=" + wrong}},
  };
  for (const auto& c : cases) {
    HttpResponse r = fetch({.path = c.path, .headers = c.headers});
    EXPECT_EQ(r.status, 403) << c.path;
    EXPECT_EQ(r.header("Set-Cookie"), "") << c.path;
    EXPECT_THAT(r.body, Not(HasSubstr("Count"))) << c.path;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << c.path;
  }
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
    headers.push_back(cookie_);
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
             .headers = {cookie_, origin(), "Content-Type: application/x-www-form-urlencoded"},
             .body = "id=1"});
  EXPECT_EQ(form.status, 415);

  HttpResponse ok = send({origin(), "Sec-Fetch-Site: same-origin"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(model_->count.get(), 1);
}

TEST_F(ServerTest, ActionsReachTheTreeAndStaleOrBadOnesAreRefused) {
  start();
  login();
  EXPECT_EQ(act(driver().find("Increment").value(), "tap").status, 200);
  EXPECT_EQ(act(driver().find("Increment").value(), "tap").status, 200);
  EXPECT_EQ(model_->count.get(), 2);
  EXPECT_EQ(act(driver().find("Name").value(), "setText", "Ada <3").status, 200);
  EXPECT_EQ(model_->name.get(), "Ada <3");
  EXPECT_THAT(get("/").body, HasSubstr("value=\"Ada &lt;3\""));

  EXPECT_EQ(post("/action", R"({"id": 999999, "action": "tap"})").status, 409);
  EXPECT_EQ(post("/action", "not json").status, 400);
  EXPECT_EQ(post("/action", R"({"id": "1", "action": "tap"})").status, 400);
  EXPECT_EQ(post("/action", std::string(70 * 1024, ' ')).status, 413);
  EXPECT_EQ(act(driver().find("Increment").value(), "toggle").status, 400);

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
                         .headers = {cookie_},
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
  EXPECT_THAT(r.body, ::testing::StartsWith("retry: 1000\n\nevent: render\ndata: {\"g\":"));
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

TEST_F(ServerTest, WhileLockedFilesPicturesAndUploadsAreRefused) {
  start();
  login();
  const std::string file = handle("/file/");
  const std::string thumb = handle("/thumb/");
  const ui::Node* picker = driver().find(ui::byText("DocPicker")).value();
  const int64_t pickerId = picker->id;
  lock();
  HttpResponse page = get("/");
  EXPECT_THAT(page.body, HasSubstr("Locked"));
  for (const char* hidden : {"Count", "Demo Vault", "/file/", "/thumb/", "file-input"}) {
    EXPECT_THAT(page.body, Not(HasSubstr(hidden))) << hidden;
  }
  EXPECT_EQ(get("/file/" + file).status, 403);
  EXPECT_EQ(get("/thumb/" + thumb).status, 403);
  HttpResponse upload = fetch({.method = "POST",
                               .path = absl::StrCat("/upload?id=", pickerId),
                               .headers = {cookie_, origin()},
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
  EXPECT_EQ(post("/scene", R"({"phase": "background"})").status, 200);
  EXPECT_EQ(app().applicationState(), platform::uikit::UIApplicationState::kBackground);
  // The demo has no lock rule of its own: not being active is enough to refuse files.
  EXPECT_EQ(get("/file/" + file).status, 403);
  EXPECT_THAT(get("/").body, Not(HasSubstr("/file/")));
  EXPECT_EQ(post("/scene", R"({"phase": "active"})").status, 200);
  EXPECT_EQ(app().applicationState(), platform::uikit::UIApplicationState::kActive);
  EXPECT_EQ(post("/scene", R"({"phase": "asleep"})").status, 400);
}

TEST_F(ServerTest, UploadsAreStagedUnderSafeNamesAndHandedToThePicker) {
  start();
  login();
  const ui::Node* picker = driver().find(ui::byText("DocPicker")).value();
  HttpResponse r = fetch({.method = "POST",
                          .path = absl::StrCat("/upload?id=", picker->id),
                          .headers = {cookie_, origin()},
                          .files = {{"../../evil.jpg", "first"}, {"evil.jpg", "second"}}});
  driver().runUntilIdle();
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(model_->picked.size(), 1u);
  std::vector<std::string> urls = absl::StrSplit(model_->picked[0], '\n');
  ASSERT_EQ(urls.size(), 2u);
  std::vector<std::string> contents;
  for (const auto& u : urls) {
    fs::path path = platform::URL::parse(u).value().filePath().value();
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

  // Once the import has the file in the vault, the staged copies go.
  EXPECT_EQ(staged().size(), 2u);
  writeFile(root_.path() / "evil.jpg", "second");
  model_->count = 5;  // any change renders
  driver().runUntilIdle();
  EXPECT_EQ(staged().size(), 2u);  // the first has another size: not imported (yet)
  driver().advance(std::chrono::seconds(601));
  model_->count = 6;
  driver().runUntilIdle();
  EXPECT_TRUE(staged().empty());
}

TEST_F(ServerTest, UploadsOverTheCapAreRefusedWithAClearMessage) {
  start({.uploadLimit = 1000});
  login();
  const ui::Node* picker = driver().find(ui::byText("DocPicker")).value();
  HttpResponse r =
      fetch({.method = "POST",
             .path = absl::StrCat("/upload?id=", picker->id),
             .headers = {cookie_, origin()},
             .files = {{"a.bin", std::string(600, 'a')}, {"b.bin", std::string(600, 'b')}}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "The files are too large to import at once: the limit is 0 MB.");
  EXPECT_TRUE(staged().empty());
  EXPECT_TRUE(model_->picked.empty());

  HttpResponse none = fetch({.method = "POST",
                             .path = absl::StrCat("/upload?id=", picker->id),
                             .headers = {cookie_, origin(), "Content-Type: application/json"},
                             .body = "{}"});
  EXPECT_EQ(none.status, 415);
  HttpResponse notPicker =
      fetch({.method = "POST",
             .path = absl::StrCat("/upload?id=", driver().find("Increment").value()->id),
             .headers = {cookie_, origin()},
             .files = {{"a.bin", "a"}}});
  EXPECT_EQ(notPicker.status, 409);
  EXPECT_TRUE(staged().empty());
}

// An upload whose body is still arriving when the vault locks is refused and deleted.
TEST_F(ServerTest, UploadThatFinishesAfterTheLockIsDeletedFromStaging) {
  start();
  login();
  const ui::Node* picker = driver().find(ui::byText("DocPicker")).value();
  const std::string boundary = "----vellum";
  const std::string head = absl::StrCat("--", boundary,
                                        "\r\nContent-Disposition: form-data; name=\"file\"; "
                                        "filename=\"late.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n",
                                        std::string(1000, 'x'));
  const std::string tail = absl::StrCat(std::string(1000, 'y'), "\r\n--", boundary, "--\r\n");
  const std::string request =
      absl::StrCat("POST /upload?id=", picker->id, " HTTP/1.1\r\n", host(), "\r\n", cookie_, "\r\n",
                   origin(), "\r\nContent-Type: multipart/form-data; boundary=", boundary,
                   "\r\nContent-Length: ", head.size() + tail.size(), "\r\n\r\n");

  std::atomic<bool> firstHalfStaged{false}, looked{false}, proceed{false}, done{false};
  std::string answer;
  const uint16_t port = server_->port();
  const fs::path uploads = staging_.path() / "uploads";
  auto runtime = this->runtime();
  std::thread client([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::string first = request + head;
    ::send(fd, first.data(), first.size(), 0);
    // The server writes what it has into staging; this thread waits for it (bounded), since
    // nothing on the main queue can tell.
    for (int i = 0; i < 500 && !firstHalfStaged; ++i) {
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(uploads, ec)) {
        if (e.is_regular_file()) firstHalfStaged = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    looked = true;
    runtime->wakeWaiters();
    while (!proceed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::send(fd, tail.data(), tail.size(), 0);
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      answer.append(buffer, static_cast<size_t>(n));
      if (answer.find("\r\n\r\n") != std::string::npos &&
          answer.find("locked.") != std::string::npos) {
        break;
      }
    }
    ::close(fd);
    done = true;
    runtime->wakeWaiters();
  });
  runtime->runUntil([&] { return looked.load(); });
  EXPECT_TRUE(firstHalfStaged);
  EXPECT_EQ(staged().size(), 1u);
  lock();
  proceed = true;
  runtime->runUntil([&] { return done.load(); });
  client.join();
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 403"));
  EXPECT_THAT(answer, HasSubstr("The vault is locked."));
  EXPECT_TRUE(staged().empty());
  EXPECT_TRUE(model_->picked.empty());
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
                            .headers = {cookie_, origin()},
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
}

}  // namespace
}  // namespace web
