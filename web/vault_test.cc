// The vault app itself behind the web server, driven over HTTP as the page drives it: setting a
// password, the page going hidden (the vault locks), unlocking, and what the locked page holds.
#include "web/vault.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "absl/strings/str_cat.h"
#include "app/file.h"
#include "app/file_persistence.h"
#include "app/marrowvellum_app.h"
#include "app/user_settings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"
#include "platform/foundation/atomic_file.h"
#include "platform/foundation/container.h"
#include "platform/foundation/user_defaults.h"
#include "platform/storage/file_system.h"
#include "platform/thumbnails/image_codec.h"
#include "platform/ui/driver.h"
#include "platform/uikit/application.h"
#include "testing/temp_container.h"
#include "web/server.h"
#include "web/staging.h"
#include "web/web_test_client.h"

namespace web {
namespace {

namespace ui = platform::ui;
using ::testing::HasSubstr;
using ::testing::Not;
using web_testing::HttpRequest;
using web_testing::HttpResponse;

constexpr char kSetPassword[] = "Set a password to lock the app";
constexpr char kLocked[] = "Enter the password to continue";

class VaultFrontEndTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  void SetUp() override {
    PasswordKeychain::setHashCost(PasswordKeychain::HashCost::minimum());
    UserSettings::resetShared();
    platform::UserDefaults::resetStandardUserDefaults();
    // The introduction and the rating question are the main folder screen's tests: seen already
    // here, so no popup stands over the set-password and lock screens.
    for (const char* seen : {"DID_SHOW_INTRO", "DID_REQUEST"}) {
      platform::UserDefaults::standardUserDefaults()->setBool(true, seen);
    }
    app_ = MarrowvellumApp::make();
    driver_ = std::make_unique<ui::Driver>(runtime_, app_->launch());
    driver_->runUntilIdle();
    auto server = WebServer::start(driver_->scene(), vaultServerOptions(app_, 0));
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    const std::string address = server_->address();
    HttpResponse r = fetch({.path = address.substr(address.find('/', 7))});
    ASSERT_EQ(r.status, 200);
    secret_ = web_testing::sessionOf(r.body);
    session_ = absl::StrCat(kSessionHeader, ": ", secret_);
    // The page holds its event stream open and says it is shown.
    stream_ = web_testing::openEventStream(server_->port(), secret_);
    ASSERT_EQ(post("/scene", {{"phase", "active"}, {"stream", stream_.id}}).status, 200);
  }
  void TearDown() override {
    if (stream_.fd >= 0) ::close(stream_.fd);
    server_.reset();
    driver_.reset();
    app_.reset();
    runtime_->runUntilIdle();
    UserSettings::resetShared();
    platform::UserDefaults::resetStandardUserDefaults();
    PasswordKeychain::setHashCost(PasswordKeychain::HashCost::interactive());
  }

  HttpResponse fetch(const HttpRequest& request) {
    HttpResponse r = web_testing::fetchServing(*runtime_, server_->port(), request);
    driver_->runUntilIdle();
    return r;
  }
  HttpResponse post(const std::string& path, const nlohmann::json& body) {
    return fetch({.method = "POST",
                  .path = path,
                  .headers = {session_, absl::StrCat("Origin: http://127.0.0.1:", server_->port()),
                              "Content-Type: application/json"},
                  .body = body.dump()});
  }
  // What the page does: posts an action for the node the user sees.
  void act(const ui::Query& query, const std::string& action, const std::string& value = "") {
    auto node = driver_->find(query);
    ASSERT_TRUE(node.ok()) << node.status() << "\n" << driver_->outline();
    HttpResponse r = post("/action", {{"id", (*node)->id}, {"action", action}, {"value", value}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  void enter(const std::string& password) {
    act("Password", "setText", password);
    act("Password", "submit");
  }
  // The screen the page shows now.
  std::string page() {
    return web_testing::firstRender(fetch(web_testing::screenRequest(secret_)).body);
  }
  void setPassword() {
    enter("pw");
    enter("pw");
    act("Continue", "tap");
  }
  // The import button, "Files", and the document picker's sheet: its node.
  int64_t openFilePicker() {
    act(ui::byId("import"), "tap");
    driver_->settle();
    act("Files", "tap");
    driver_->advance(std::chrono::seconds(1));  // the picker's sheet waits for the action sheet
    auto picker = driver_->find(ui::byText("UIDocumentPickerViewController"));
    EXPECT_TRUE(picker.ok()) << driver_->outline();
    return picker.ok() ? (*picker)->id : 0;
  }
  void hideAndShowThePage() {
    ASSERT_EQ(post("/scene", {{"phase", "background"}}).status, 200);
    ASSERT_EQ(post("/scene", {{"phase", "active"}, {"stream", stream_.id}}).status, 200);
  }

  testing_support::TempContainer container_;
  platform::uikit::ScopedApplication application_;
  std::shared_ptr<MarrowvellumApp> app_;
  std::unique_ptr<ui::Driver> driver_;
  std::unique_ptr<WebServer> server_;
  std::string secret_;
  std::string session_;
  web_testing::OpenStream stream_;
};

TEST_F(VaultFrontEndTest, SetPasswordThenTheHiddenPageLocksAndThePasswordOpensAgain) {
  // A file in the vault that must never show while a cover is up.
  const std::filesystem::path vault = platform::storage::FileSystem::shared()->outputsPath();
  std::ofstream(vault / "diary-2026.txt") << "dear diary";

  std::string first = page();
  EXPECT_THAT(first, HasSubstr(kSetPassword));
  EXPECT_THAT(first, Not(HasSubstr("diary-2026")));
  EXPECT_THAT(first, Not(HasSubstr("/file/")));

  enter("open sesame");
  enter("open sesame");
  act("Continue", "tap");
  EXPECT_FALSE(app_->isLocked.get());
  EXPECT_THAT(page(), Not(HasSubstr(kSetPassword)));

  // The page is hidden: the scene goes to the background and the vault locks.
  ASSERT_EQ(post("/scene", {{"phase", "background"}}).status, 200);
  EXPECT_TRUE(app_->isLocked.get());
  ASSERT_EQ(post("/scene", {{"phase", "active"}, {"stream", stream_.id}}).status, 200);
  std::string locked = page();
  EXPECT_THAT(locked, HasSubstr(kLocked));
  EXPECT_THAT(locked, Not(HasSubstr("diary-2026")));
  EXPECT_THAT(locked, Not(HasSubstr("title\">Marrow Vellum")));  // the vault's navigation title

  enter("wrong");
  EXPECT_TRUE(app_->isLocked.get());
  driver_->advance(std::chrono::milliseconds(400));  // the shake
  enter("open sesame");
  EXPECT_FALSE(app_->isLocked.get());
  EXPECT_THAT(page(), Not(HasSubstr(kLocked)));
}

TEST_F(VaultFrontEndTest, ImportThroughTheFileInputShowsTheThumbnailAndLockingHidesIt) {
  setPassword();
  const int64_t picker = openFilePicker();
  ASSERT_NE(picker, 0);
  platform::thumbnails::Bitmap bitmap{40, 30, 3, std::vector<uint8_t>(40 * 30 * 3, 200)};
  const std::string png = platform::thumbnails::encodePng(bitmap).value();
  HttpResponse upload =
      fetch({.method = "POST",
             .path = absl::StrCat("/upload?id=", picker),
             .headers = {session_, absl::StrCat("Origin: http://127.0.0.1:", server_->port())},
             .files = {{"secret-plans.png", png}}});
  ASSERT_EQ(upload.status, 200) << upload.body;
  driver_->settle();
  const std::filesystem::path vault = platform::storage::FileSystem::shared()->outputsPath();
  ASSERT_TRUE(std::filesystem::exists(vault / "secret-plans.png")) << driver_->outline();
  std::string open = page();
  EXPECT_THAT(open, HasSubstr("secret-plans.png"));
  const size_t at = open.find("/thumb/");
  ASSERT_NE(at, std::string::npos) << open;
  const std::string thumb = open.substr(at, 7 + 32);
  HttpResponse picture = fetch({.path = thumb, .headers = {session_}});
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.header("Content-Type"), "image/jpeg");  // thumbnails are made as JPEG
  EXPECT_EQ(picture.body.substr(0, 2), "\xFF\xD8");
  // The staged upload went once the file was in the vault.
  EXPECT_TRUE(std::filesystem::is_empty(platform::Container::tmp() / "Uploads"));

  hideAndShowThePage();
  std::string locked = page();
  EXPECT_THAT(locked, HasSubstr(kLocked));
  EXPECT_THAT(locked, Not(HasSubstr("secret-plans")));
  EXPECT_THAT(locked, Not(HasSubstr("/thumb/")));
  EXPECT_EQ(fetch({.path = thumb, .headers = {session_}}).status, 403);
}

// A file of an answered upload whose import fails afterwards (its name was taken in the vault while
// the import ran, as by another import) is told on the page once the import has ended, with why;
// the locked page holds no word of it, and once unlocked it is there still, until "OK". So too
// when the page was hidden while the import ran.
TEST_F(VaultFrontEndTest, AFileAnsweredButNotImportedIsToldOnThePageThroughALock) {
  setPassword();
  const std::filesystem::path vault = platform::storage::FileSystem::shared()->outputsPath();
  for (const bool hiddenDuringImport : {false, true}) {
    SCOPED_TRACE(hiddenDuringImport ? "hidden during the import" : "shown");
    const std::string name = hiddenDuringImport ? "later.pdf" : "report.pdf";
    const int64_t picker = openFilePicker();
    ASSERT_NE(picker, 0);
    // The first copy's first step: `name` arrives in the vault from elsewhere (and the page is
    // hidden, as a browser tab going to the background says).
    FilePersistence::setCopyStepForTesting(
        0, {.atStep = [&](uint64_t, auto*) {
          if (std::filesystem::exists(vault / name)) return;
          std::ofstream(vault / name) << "x";
          if (!hiddenDuringImport) return;
          auto application = platform::uikit::UIApplication::shared();
          application->setApplicationState(platform::uikit::UIApplicationState::kInactive);
          application->setApplicationState(platform::uikit::UIApplicationState::kBackground);
        }});
    HttpResponse upload =
        fetch({.method = "POST",
               .path = absl::StrCat("/upload?id=", picker),
               .headers = {session_, absl::StrCat("Origin: http://127.0.0.1:", server_->port())},
               .files = {{"first-" + name, "first"}, {name, "mine"}}});
    ASSERT_EQ(upload.status, 200) << upload.body;
    EXPECT_EQ(upload.body, R"({"skipped":[]})");
    driver_->settle();
    FilePersistence::setCopyStepForTesting(0);
    ASSERT_TRUE(std::filesystem::exists(vault / ("first-" + name)));
    const std::string told =
        absl::StrCat("&quot;", name, "&quot;: a file of that name is already in the vault.");
    if (!hiddenDuringImport) {
      std::string open = page();
      EXPECT_THAT(open, HasSubstr("role=\"alert\""));
      EXPECT_THAT(open, HasSubstr("A file was not imported"));
      EXPECT_THAT(open, HasSubstr(told));
      hideAndShowThePage();
    } else {
      ASSERT_EQ(post("/scene", {{"phase", "active"}, {"stream", stream_.id}}).status, 200);
    }
    std::string locked = page();
    EXPECT_THAT(locked, HasSubstr(kLocked));
    EXPECT_THAT(locked, Not(HasSubstr(name)));
    EXPECT_THAT(locked, Not(HasSubstr("not imported")));
    enter("pw");
    EXPECT_THAT(page(), HasSubstr(told));

    act(ui::byText("OK"), "tap");
    driver_->settle();
    std::string read = page();
    EXPECT_THAT(read, Not(HasSubstr("role=\"alert\"")));
    EXPECT_THAT(read, Not(HasSubstr("not imported")));
  }
}

// A file the upload's answer refuses (its name is in the vault) is one of the app's unread
// failures, which a stop names, until the page says it showed it: through a hide and the lock the
// page may ask for it again only once unlocked (after a reload), and once read it is gone.
TEST_F(VaultFrontEndTest, AFileTheAnswerRefusesStaysUnreadUntilThePageHasShownIt) {
  setPassword();
  const std::filesystem::path vault = platform::storage::FileSystem::shared()->outputsPath();
  std::ofstream(vault / "taken.txt") << "the vault's own";
  const int64_t picker = openFilePicker();
  ASSERT_NE(picker, 0);
  HttpResponse upload =
      fetch({.method = "POST",
             .path = absl::StrCat("/upload?id=", picker),
             .headers = {session_, absl::StrCat("Origin: http://127.0.0.1:", server_->port())},
             .files = {{"taken.txt", "another"}, {"new.txt", "new"}}});
  ASSERT_EQ(upload.status, 200) << upload.body;
  driver_->settle();
  const nlohmann::json answer = nlohmann::json::parse(upload.body);
  ASSERT_TRUE(answer.contains("told")) << upload.body;
  const uint64_t told = answer["told"].get<uint64_t>();
  const FilePersistence::NotImported refused{"taken.txt",
                                             "a file of that name is already in the vault"};
  EXPECT_EQ(answer["skipped"], nlohmann::json::parse(R"([
                {"name":"taken.txt","reason":"a file of that name is already in the vault"}])"));
  const auto unread = [] { return FilePersistence::shared()->unreadFailures().files; };
  EXPECT_EQ(unread(), std::vector<FilePersistence::NotImported>{refused});
  EXPECT_EQ(FilePersistence::shared()->notImported(),
            std::vector<FilePersistence::NotImported>{refused})
      << "what a stop that cannot wait names";

  // Hidden before it was shown: locked, the page may not ask for it.
  hideAndShowThePage();
  HttpResponse whileLocked = post("/told", {{"show", told}});
  EXPECT_EQ(whileLocked.status, 403);
  EXPECT_THAT(whileLocked.body, Not(HasSubstr("taken")));
  // The app's own notice of failed copies is another matter.
  FilePersistence::shared()->failuresRead();
  EXPECT_EQ(unread(), std::vector<FilePersistence::NotImported>{refused});

  enter("pw");
  HttpResponse again = post("/told", {{"show", told}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(nlohmann::json::parse(again.body)["skipped"], answer["skipped"]);
  ASSERT_EQ(post("/told", {{"read", told}}).status, 200);
  EXPECT_TRUE(unread().empty());
  EXPECT_EQ(nlohmann::json::parse(post("/told", {{"show", told}}).body)["skipped"],
            nlohmann::json::array());
  EXPECT_EQ(post("/told", {{"show", "x"}}).status, 400);
  EXPECT_TRUE(std::filesystem::exists(vault / "new.txt"));
}

// The files of an upload the vault did not take at all, which only its page can name, are held as
// the files an answer refuses (printed at once, named by a stop), while locked too: that is when an
// upload is cut off. A message that showed the first few reads only those. A hold without names or
// reason, or with a reason past its bound, is refused and holds nothing.
TEST_F(VaultFrontEndTest, TheFilesOfAnUploadNotTakenAreHeldAndReadAsFarAsTheyWereShown) {
  using Files = std::vector<FilePersistence::NotImported>;
  setPassword();
  hideAndShowThePage();
  ASSERT_THAT(page(), HasSubstr(kLocked));
  const std::string why = "the vault was locked";
  HttpResponse held = post("/told", {{"hold", {"a.txt", "b\nc.txt", "d.txt"}}, {"reason", why}});
  ASSERT_EQ(held.status, 200) << held.body;
  const uint64_t told = nlohmann::json::parse(held.body)["told"].get<uint64_t>();
  ASSERT_GT(told, 0u);
  const Files all = {{"a.txt", why}, {"b\nc.txt", why}, {"d.txt", why}};
  EXPECT_EQ(FilePersistence::shared()->notImported(), all) << "what a stop that cannot wait names";
  // One line for the piece, whatever its size.
  const std::vector<std::string> lines = application_.app()->consoleLines();
  const std::string line =
      "Import skipped 3 files: \"a.txt\", \"b\\nc.txt\", \"d.txt\": the vault was locked";
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("Import skipped"); }),
            1);
  EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;

  const std::string tooLong(1025, 'r');
  const nlohmann::json refused[] = {
      {{"hold", nlohmann::json::array()}, {"reason", why}},
      {{"hold", "a.txt"}, {"reason", why}},
      {{"hold", {"a.txt"}}},
      {{"hold", {"a.txt", 7}}, {"reason", why}},
      {{"hold", {"a.txt"}}, {"reason", 7}},
      {{"hold", {"a.txt"}}, {"reason", tooLong}},
  };
  for (const nlohmann::json& body : refused) {
    EXPECT_EQ(post("/told", body).status, 400) << body;
  }
  // More names than one upload may bring, in one piece.
  const std::vector<std::string> tooMany(kMaxUploadFiles + 1, "n");
  EXPECT_EQ(post("/told", {{"hold", tooMany}, {"reason", why}}).status, 413);
  EXPECT_EQ(FilePersistence::shared()->notImported(), all) << "nothing more held";

  // The message named the first two.
  ASSERT_EQ(post("/told", {{"read", told}, {"shown", 2}}).status, 200);
  EXPECT_EQ(FilePersistence::shared()->notImported(), (Files{{"d.txt", why}}));
  enter("pw");
  HttpResponse left = post("/told", {{"show", told}});
  ASSERT_EQ(left.status, 200) << left.body;
  EXPECT_EQ(nlohmann::json::parse(left.body)["skipped"],
            nlohmann::json::parse(R"([{"name":"d.txt","reason":"the vault was locked"}])"));
  ASSERT_EQ(post("/told", {{"read", told}}).status, 200);
  EXPECT_TRUE(FilePersistence::shared()->notImported().empty());

  // A later piece of an upload joins the number it names; a number not held gets one of its own.
  auto hold = [&](const char* name, uint64_t to) {
    HttpResponse r = post("/told", {{"hold", {name}}, {"reason", why}, {"to", to}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? nlohmann::json::parse(r.body)["told"].get<uint64_t>() : 0;
  };
  const uint64_t first = hold("e.txt", 0);
  ASSERT_GT(first, 0u);
  EXPECT_EQ(hold("f.txt", first), first);
  const uint64_t apart = hold("g.txt", told);
  EXPECT_NE(apart, first);
  EXPECT_EQ(FilePersistence::shared()->unreadRefused(first),
            (Files{{"e.txt", why}, {"f.txt", why}}));
  ASSERT_EQ(post("/told", {{"read", first}}).status, 200);
  ASSERT_EQ(post("/told", {{"read", apart}}).status, 200);
  EXPECT_TRUE(FilePersistence::shared()->notImported().empty());
}

// The most files one upload may bring, scanned receipts of the longest names, are taken whole
// through to the vault; one more is refused with the limit named, and nothing more is staged or
// stored.
TEST_F(VaultFrontEndTest, AnUploadOfTheMostFilesIsImportedWholeAndOneMoreIsRefused) {
  setPassword();
  const std::filesystem::path vault = platform::storage::FileSystem::shared()->outputsPath();
  const std::filesystem::path staging = platform::Container::tmp() / "Uploads";
  auto receipts = [](size_t count, const std::string& prefix) {
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t i = 0; i < count; ++i) {
      std::string name = absl::StrCat(prefix, "receipt-", i, "-");
      name.resize(255 - 4, 'x');
      // Empty but for the first and the last: the count is the bound here, not the bytes.
      files.emplace_back(name + ".pdf", i == 0 || i + 1 == count ? absl::StrCat(i) : "");
    }
    return files;
  };
  auto upload = [&](const std::vector<std::pair<std::string, std::string>>& files) {
    const int64_t picker = openFilePicker();
    EXPECT_NE(picker, 0);
    return fetch({.method = "POST",
                  .path = absl::StrCat("/upload?id=", picker),
                  .headers = {session_, absl::StrCat("Origin: http://127.0.0.1:", server_->port())},
                  .files = files,
                  .timeout = std::chrono::seconds(300)});
  };
  auto count = [](const std::filesystem::path& folder) {
    return std::distance(std::filesystem::recursive_directory_iterator(folder),
                         std::filesystem::recursive_directory_iterator());
  };
  const size_t n = kMaxUploadFiles;
  const auto picked = receipts(n, "");
  HttpResponse taken = upload(picked);
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(taken.body, R"({"skipped":[]})");
  driver_->settle();
  ASSERT_EQ(count(vault), static_cast<ptrdiff_t>(n));
  size_t whole = 0;
  for (const auto& [name, content] : picked) {
    whole += platform::readFile(vault / name).value_or("") == content;
  }
  EXPECT_EQ(whole, n);
  EXPECT_EQ(count(staging), 0);

  HttpResponse refused = upload(receipts(n + 1, "more-"));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, absl::StrCat("Too many files to import at once: the limit is ", n, "."));
  driver_->settle();
  EXPECT_EQ(count(staging), 0);
  EXPECT_EQ(count(vault), static_cast<ptrdiff_t>(n));
}

TEST_F(VaultFrontEndTest, LockedMeansNoPasswordYetOrTheLockedFlag) {
  WebServerOptions options = vaultServerOptions(app_, 0);
  EXPECT_EQ(options.fileRoot, platform::storage::FileSystem::shared()->outputsPath());
  EXPECT_TRUE(options.isLocked());  // no password yet
  app_->password = StoredPassword::kSet;
  app_->isLocked = false;
  EXPECT_FALSE(options.isLocked());
  app_->isLocked = true;
  EXPECT_TRUE(options.isLocked());
  app_->password = StoredPassword::kUnreadable;
  app_->isLocked = false;
  EXPECT_TRUE(options.isLocked());
}

}  // namespace
}  // namespace web
