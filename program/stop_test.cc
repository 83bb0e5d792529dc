// The program itself, stopped normally (SIGTERM) while a burst of usage events is still arriving:
// every event the app acknowledged is in the measurement database once the process has exited,
// within the program's bound for saving them. The vault is driven over its browser protocol as the
// page drives it (introduction, password, settings), then "More apps" is tapped as fast as the
// server takes the taps; each tap it acknowledged logged one "developer_tapped" event. The
// library's queues hold much of the burst when the signal comes: the worker writes what they hold
// in one transaction, so the stop is bounded by throughput, not by one sync per event. A second
// signal while the program saves them stops it at once, and it says what was not saved.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "testing/proto_reader.h"
#include "testing/raw_database.h"
#include "testing/temp_dir.h"
#include "testing/terminal_check.h"
#include "web/web_test_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using web_testing::HttpRequest;
using web_testing::HttpResponse;
using web_testing::Page;

constexpr char kPassword[] = "stop test";
// Taps in the burst; the signal comes once half of them were acknowledged, while the rest are
// still being sent.
constexpr int kTaps = 2000;
constexpr int kSenders = 4;
// The stop's wait for the usage events already logged, in the rows that check that every one is
// saved: long enough that how fast the machine is never decides them (a ceiling against
// hanging). The rows about the vault's own wait of 10 s leave it unset.
constexpr int kSaveWaitSeconds = 200;
const std::string kSaveWait = "MARROW_VELLUM_SAVE_WAIT=" + std::to_string(kSaveWaitSeconds);

// The program's environment: `own` and everything of this process's but its MARROW_VELLUM_
// settings.
std::vector<std::string> programEnvironment(std::vector<std::string> own) {
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("MARROW_VELLUM_", 0) != 0) own.push_back(entry);
  }
  return own;
}

// The null-terminated array of pointers posix_spawn takes, into `strings`.
std::vector<char*> spawnArray(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& entry : strings) pointers.push_back(entry.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The vault program as a child process: its stdout through a pipe, its stderr into a file.
class Program {
 public:
  Program(const fs::path& home, const fs::path& bundle, const fs::path& log,
          std::vector<std::string> environment = {}) {
    int pipeFds[2];
    EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    environment.insert(
        environment.end(),
        {"MARROW_VELLUM_HOME=" + home.string(), "MARROW_VELLUM_BUNDLE=" + bundle.string(),
         // Uploads go nowhere: what was logged stays in the database for the test to read.
         "MARROW_VELLUM_MEASUREMENT_SERVICES=http://127.0.0.1:1"});
    std::vector<std::string> env = programEnvironment(std::move(environment));
    std::vector<char*> envp = spawnArray(env);
    std::string binary = MARROW_VELLUM_BINARY;
    std::string portFlag = "--port", port = "0";
    char* argv[] = {binary.data(), portFlag.data(), port.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    out_ = pipeFds[0];
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Reads stdout until `pattern` matches a line (a ceiling of `limit` against hanging): the
  // match's groups.
  std::optional<std::vector<std::string>> waitForLine(
      const std::regex& pattern, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      size_t newline;
      while ((newline = buffered_.find('\n')) != std::string::npos) {
        lines_.push_back(buffered_.substr(0, newline));
        buffered_.erase(0, newline + 1);
        std::smatch match;
        if (std::regex_search(lines_.back(), match, pattern)) {
          return std::vector<std::string>(match.begin(), match.end());
        }
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<size_t>(n));
    }
    return std::nullopt;
  }

  // Everything the program wrote on its standard output, once it has exited.
  std::string output() {
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(out_, chunk, sizeof chunk)) > 0)
      buffered_.append(chunk, static_cast<size_t>(n));
    std::string text;
    for (const std::string& line : lines_) absl::StrAppend(&text, line, "\n");
    return text + buffered_;
  }

  // Sends `signal` and waits for the exit (a ceiling against hanging); the wait status.
  pid_t pid() const { return pid_; }
  std::optional<int> stop(int signal,
                          std::chrono::seconds limit = std::chrono::seconds(kSaveWaitSeconds +
                                                                            40)) {
    ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string buffered_;
  std::vector<std::string> lines_;
};

// The end of a program's stderr, for messages: its last 4000 characters.
std::string tailOf(const std::string& text) {
  return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
}

// The program exited by itself with `code` (`context` for the message).
void expectExitedWith(const std::optional<int>& status, int code, const std::string& context = "") {
  ASSERT_TRUE(status.has_value()) << "the program did not exit";
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), code) << context;
}

// The events of that name in the measurement database: raw events not yet bundled, and those in
// queued bundles (read with zlib and the independent wire reader).
int64_t storedEvents(const fs::path& database, const std::string& name) {
  testing_support::RawDatabase raw(database, testing_support::RawDatabase::Access::kReadOnly);
  if (!raw.isOpen()) return -1;
  const std::string unbundled =
      raw.scalar("SELECT count(*) FROM raw_events WHERE name = '" + name + "'");
  if (unbundled.empty()) return -1;
  int64_t count = std::stoll(unbundled);
  for (const testing_support::ProtoMessage& bundle :
       testing_support::gzippedMessages(raw, "SELECT data FROM queue")) {
    for (const auto& event :
         bundle.messages(2).value_or(std::vector<testing_support::ProtoMessage>{})) {
      if (event.string(2).value_or("") == name) ++count;
    }
  }
  return count;
}

// The vault running in its own container, its page shown, on the settings screen.
class ProgramStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bundle_);
    std::ofstream(bundle_ / "Info.plist") << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.example.marrow-vellum</string>
  <key>CFBundleShortVersionString</key><string>1.0</string>
  <key>ZEZUVIZO_APP_ID</key><string>1:1024:ios:cafe</string>
</dict></plist>
)";
    program_.emplace(home_, bundle_, work_ / "program.log", environment());
    std::optional<std::vector<std::string>> address = program_->waitForLine(
        std::regex("http://127\\.0\\.0\\.1:(\\d+)/\\?token=([A-Za-z0-9_-]+)"));
    ASSERT_TRUE(address.has_value()) << "the program printed no address";
    const uint16_t port = static_cast<uint16_t>(std::stoi((*address)[1]));
    HttpRequest pageRequest;
    pageRequest.path = "/?token=" + (*address)[2];
    const std::string session =
        web_testing::sessionOf(web_testing::perform(port, pageRequest).body);
    ASSERT_FALSE(session.empty());
    page_.emplace(port, session);

    // The page is shown: its event stream stays open and it says so every second, as the page
    // does.
    stream_ = web_testing::openEventStream(port, session);
    ASSERT_NE(stream_.id, 0u);
    presence_ = std::thread([this] {
      while (shown_.load()) {
        page_->post("/scene", absl::StrCat("{\"phase\":\"active\",\"stream\":", stream_.id, "}"));
        for (int i = 0; i < 10 && shown_.load(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    });

    // The introduction, a password, then the settings.
    const Page& page = *page_;
    ASSERT_TRUE(page.tap("Continue"));
    ASSERT_TRUE(page.tap("Start"));
    ASSERT_FALSE(page.waitFor("Accessible Yet Secure").empty());
    ASSERT_TRUE(page.tap("Start"));
    ASSERT_FALSE(page.waitFor("Set a password to lock the app").empty());
    ASSERT_TRUE(page.enterPassword(kPassword));
    ASSERT_FALSE(page.waitFor("Confirm the password").empty());
    ASSERT_TRUE(page.enterPassword(kPassword));
    ASSERT_TRUE(page.tap("Continue"));
    ASSERT_FALSE(page.waitFor("No Files").empty());
  }
  void openSettings() {
    ASSERT_TRUE(page_->tap("Settings"));
    moreApps_ = Page::control(page_->waitFor("More apps"), "More apps");
    ASSERT_TRUE(moreApps_.has_value());
  }
  void TearDown() override { hide(); }
  // What the program gets in its environment besides its container.
  virtual std::vector<std::string> environment() const { return {kSaveWait}; }

  void hide() {
    shown_.store(false);
    if (presence_.joinable()) presence_.join();
    if (stream_.fd >= 0) ::close(stream_.fd);
    stream_.fd = -1;
  }

  // Taps "More apps" from several senders until `kTaps` were sent or the server stops taking
  // them; each tap it acknowledged counts.
  void startBurst() {
    for (int s = 0; s < kSenders; ++s) {
      senders_.emplace_back([this] {
        for (int i = 0; i < kTaps / kSenders; ++i) {
          if (page_->act(moreApps_->first, moreApps_->second).status != 200) return;
          ++acknowledged_;
        }
      });
    }
  }
  void waitForAcknowledged(int64_t count) {
    while (acknowledged_.load() < count && acknowledged_.load() < kTaps) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void joinBurst() {
    for (std::thread& sender : senders_) sender.join();
    senders_.clear();
  }

  std::optional<fs::path> database() const {
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      if (entry.path().filename() == "duruzi-measurement.sql") return entry.path();
    }
    return std::nullopt;
  }
  std::string log() const {
    std::ifstream in(work_ / "program.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // SIGTERM while the burst goes on: the program exits normally, says nothing was left unsaved,
  // and every acknowledged tap is stored. A tap the server took but could not answer any more
  // (its event logged as the server stopped) may be stored too: at most one per sender. Returns
  // the end of stderr, for messages.
  std::string stopAndExpectEveryAcknowledgedTapStored() {
    std::optional<int> status = program_->stop(SIGTERM);
    joinBurst();
    hide();
    const std::string stderrText = log();
    std::string tail = tailOf(stderrText);
    EXPECT_TRUE(status.has_value()) << "the program did not exit";
    if (!status.has_value()) return tail;
    EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(stderrText.find("were not all saved"), std::string::npos) << tail;
    std::optional<fs::path> stored = database();
    EXPECT_TRUE(stored.has_value()) << "no measurement database under " << home_;
    if (!stored.has_value()) return tail;
    const int64_t storedTaps = storedEvents(*stored, "developer_tapped");
    EXPECT_GE(storedTaps, acknowledged_.load()) << tail;
    EXPECT_LE(storedTaps, acknowledged_.load() + kSenders) << tail;
    return tail;
  }

  testing_support::TempDir work_{"vault-stop-test"};
  const fs::path home_ = work_ / "container";
  const fs::path bundle_ = work_ / "bundle";
  std::optional<Program> program_;
  std::optional<Page> page_;
  web_testing::OpenStream stream_;
  std::atomic<bool> shown_{true};
  std::thread presence_;
  std::optional<std::pair<std::string, std::string>> moreApps_;
  std::vector<std::thread> senders_;
  std::atomic<int64_t> acknowledged_{0};
};

TEST_F(ProgramStopTest, EveryTapAcknowledgedBeforeSigtermIsStoredWithinTheBound) {
  ASSERT_NO_FATAL_FAILURE(openSettings());
  startBurst();
  waitForAcknowledged(kTaps / 2);
  const std::string tail = stopAndExpectEveryAcknowledgedTapStored();
  // It said that it waited, and the wait ended with everything saved, not at the bound.
  EXPECT_NE(log().find(absl::StrCat("Marrow Vellum: saving the analytics events logged in the last "
                                    "moments (at most ",
                                    kSaveWaitSeconds, " s).")),
            std::string::npos)
      << tail;
  EXPECT_GE(acknowledged_.load(), kTaps / 2);
}

// The program on a slow device: the slow-disk library preloaded, with `setting` (its variable).
class SlowDeviceStopTest : public ProgramStopTest {
 protected:
  explicit SlowDeviceStopTest(std::string setting) : setting_(std::move(setting)) {}
  std::vector<std::string> environment() const override {
    return {std::string("LD_PRELOAD=") + VELLUM_SLOW_SYNC_LIBRARY, setting_, kSaveWait};
  }

 private:
  std::string setting_;
};

// On a disk where each sync takes 100 ms, the library's start-up (a new database, first open, the
// first session) is still running when the taps begin and the stop comes: its writes share the
// commits of the events, so the stop still saves every acknowledged tap within the bound (one
// sync per start-up write cost some fourteen seconds here).
class SlowDiskStopTest : public SlowDeviceStopTest {
 protected:
  SlowDiskStopTest() : SlowDeviceStopTest("VELLUM_SYNC_DELAY_MS=100") {}
};

TEST_F(SlowDiskStopTest, TapsRightAfterStartAreAllStoredAtAStop) {
  ASSERT_NO_FATAL_FAILURE(openSettings());
  startBurst();
  waitForAcknowledged(kTaps / 10);
  stopAndExpectEveryAcknowledgedTapStored();
}

TEST_F(ProgramStopTest, ASecondSignalWhileSavingStopsAtOnceAndSaysWhatIsLost) {
  ASSERT_NO_FATAL_FAILURE(openSettings());
  startBurst();
  waitForAcknowledged(kTaps / 10);
  // Both pending together: the first stops the vault, the second comes while it saves.
  ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
  std::optional<int> status = program_->stop(SIGINT);
  joinBurst();
  hide();
  ASSERT_NO_FATAL_FAILURE(expectExitedWith(status, 1));
  const std::string stderrText = log();
  EXPECT_NE(stderrText.find("Marrow Vellum: stopped at once. Analytics events logged in the last "
                            "moments that were not saved yet are lost."),
            std::string::npos)
      << tailOf(stderrText);
  // What was saved is whole: the interrupted write is rolled back when the file is next opened.
  std::optional<fs::path> stored = database();
  ASSERT_TRUE(stored.has_value());
  testing_support::RawDatabase raw(*stored);
  ASSERT_TRUE(raw.isOpen());
  EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");
}

// Nothing from outside reaches the terminal as it came: the names and the reason a page sends with
// ESC sequences (a window title set, the screen cleared), CR, LF, BEL and C1 controls (CSI, NEL),
// through every line that carries them: the hold's console line, and the stop's line that names
// the files not imported, written by the log (a stop) or straight to the descriptor (a second
// signal, at once); and the refusal of an argument. Each line says it with visible escapes.
class OutsideTextStopTest : public ProgramStopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OutsideTextStopTest, NothingFromOutsideReachesTheTerminalAsItCame) {
  const bool atOnce = GetParam();
  const std::string hostile =
      "\x1b]0;title\x07\x1b[2J\r\n\x07\xc2\x9b"
      "6n\xc2\x85"
      "end";
  nlohmann::json hold = {{"hold", {"name" + hostile, "second\r\nname"}}, {"reason", hostile}};
  ASSERT_EQ(page_->post("/told", hold.dump()).status, 200);
  // A second SIGTERM could come after the first was taken, and stop the program at once: the
  // normal stop is only waited for (signal 0); the other has both signals pending together.
  ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
  std::optional<int> status = program_->stop(atOnce ? SIGINT : 0);
  hide();
  ASSERT_NO_FATAL_FAILURE(expectExitedWith(status, atOnce ? 1 : 0));
  const std::string out = program_->output();
  const std::string err = log();
  EXPECT_EQ(testing_support::firstActedOn(out, /*lines=*/true), "");
  EXPECT_EQ(testing_support::firstActedOn(err, /*lines=*/true), "");
  // Said, escaped: the reason as the log shows it, a name as the lines quote it.
  const std::string reason = "\\x1b]0;title\\x07\\x1b[2J\\x0d\\x0a\\x07\\u009b6n\\u0085end";
  const std::string name = "\"name\\x1b]0;title\\x07";
  EXPECT_NE(out.find(reason), std::string::npos) << out;
  EXPECT_NE(out.find(name), std::string::npos) << out;
  EXPECT_NE(err.find(reason), std::string::npos) << tailOf(err);
  EXPECT_NE(err.find(name), std::string::npos) << tailOf(err);
  EXPECT_NE(err.find("\"second\\r\\nname\""), std::string::npos) << tailOf(err);

  // An argument the program refuses is said as it may be shown.
  std::string binary = MARROW_VELLUM_BINARY, argument = "--port=" + hostile;
  char* argv[] = {binary.data(), argument.data(), nullptr};
  const fs::path refusal = work_ / "refusal.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, refusal.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int refused = 0;
  ASSERT_EQ(::waitpid(pid, &refused, 0), pid);
  EXPECT_TRUE(WIFEXITED(refused) && WEXITSTATUS(refused) == 2);
  std::ifstream in(refusal);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(testing_support::firstActedOn(said, /*lines=*/true), "");
  EXPECT_NE(said.find("\\x1b]0;title"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(BothStops, OutsideTextStopTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AtOnce" : "Normal";
                         });

// Another program reading the measurement database: `holdRead` opens it and begins a read
// transaction that holds its lock until `reader_` commits; the vault's writes meanwhile wait for
// it and give up.
class ReaderStopTest : public ProgramStopTest {
 protected:
  void holdRead() {
    std::optional<fs::path> path = database();
    ASSERT_TRUE(path.has_value()) << "no measurement database under " << home_;
    path_ = *path;
    reader_.emplace(path_, testing_support::RawDatabase::Access::kReadOnly);
    ASSERT_TRUE(reader_->isOpen());
    // The vault may be writing: the read waits for the lock (a ceiling against hanging).
    sqlite3_busy_timeout(reader_->handle(), 60'000);
    ASSERT_EQ(reader_->exec("BEGIN"), SQLITE_OK);
    ASSERT_FALSE(reader_->scalar("SELECT count(*) FROM raw_events").empty());
  }

  fs::path path_;
  std::optional<testing_support::RawDatabase> reader_;
};

// A reader that holds the measurement database through the stop, with the vault's own wait at a
// stop (10 s): each queued write gives up after a second, so the wait runs out with taps queued.
class ReaderThroughTheStopTest : public ReaderStopTest {
 protected:
  std::vector<std::string> environment() const override { return {}; }
};

// Another program holds a read transaction on the measurement database from before the burst
// until the vault has exited: each write waits for it a short while and gives up, so no tap can
// be stored. None is lost without a word: stderr names the lost events, and the stop's line counts
// the events not stored (and says when the wait ran out first); the program exits normally.
TEST_F(ReaderThroughTheStopTest, AReaderHoldingTheDatabaseAtTheStopLosesNoTapWithoutAWord) {
  ASSERT_NO_FATAL_FAILURE(openSettings());
  ASSERT_NO_FATAL_FAILURE(holdRead());
  startBurst();
  waitForAcknowledged(kTaps / 2);

  std::optional<int> status = program_->stop(SIGTERM);
  joinBurst();
  hide();
  ASSERT_EQ(reader_->exec("COMMIT"), SQLITE_OK);
  const std::string stderrText = log();
  const std::string tail = tailOf(stderrText);
  ASSERT_TRUE(status.has_value()) << "the program did not exit";
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_GE(acknowledged_.load(), kTaps / 2);
  EXPECT_EQ(storedEvents(path_, "developer_tapped"), 0) << tail;
  EXPECT_NE(stderrText.find("Data loss. Cannot record raw event. Error: developer_tapped"),
            std::string::npos)
      << tail;
  // A normal stop: exit 0, it said how long it would wait, and the stop's line counts the taps
  // whose write could not begin (each waited for the lock), event by event, and says that the
  // wait ran out for those still queued.
  EXPECT_EQ(WEXITSTATUS(*status), 0) << tail;
  EXPECT_NE(stderrText.find("Marrow Vellum: saving the analytics events logged in the last "
                            "moments (at most 10 s)."),
            std::string::npos)
      << tail;
  static const std::regex countPattern("were not all saved: (\\d+) events?[^.;]* not stored");
  std::smatch count;
  ASSERT_TRUE(std::regex_search(stderrText, count, countPattern)) << tail;
  EXPECT_GE(std::stoll(count[1].str()), 1) << tail;
  EXPECT_LE(std::stoll(count[1].str()), acknowledged_.load() + kSenders) << tail;
}

// Another program holds a read transaction on the measurement database for a while during the
// burst and lets go before the stop: the taps handled meanwhile could not be stored, each named as
// it was lost. The stop's line counts them though they failed before its wait, and every tap the
// server acknowledged is stored or counted; the program exits normally.
TEST_F(ReaderStopTest, TapsLostBeforeTheStopAreCountedInTheStopsLine) {
  ASSERT_NO_FATAL_FAILURE(openSettings());
  ASSERT_NO_FATAL_FAILURE(holdRead());
  startBurst();
  // Held until a tap was named as lost (a ceiling against hanging).
  bool named = false;
  for (int i = 0; i < 6000 && !named; ++i) {
    named = log().find("Data loss. Cannot record raw event. Error: developer_tapped") !=
            std::string::npos;
    if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(reader_->exec("COMMIT"), SQLITE_OK);
  ASSERT_TRUE(named) << log();
  joinBurst();

  std::optional<int> status = program_->stop(SIGTERM);
  hide();
  const std::string stderrText = log();
  const std::string tail = tailOf(stderrText);
  ASSERT_NO_FATAL_FAILURE(expectExitedWith(status, 0, tail));
  static const std::regex countPattern("were not all saved: (\\d+) events?[^.;]* not stored\\.");
  std::smatch count;
  ASSERT_TRUE(std::regex_search(stderrText, count, countPattern)) << tail;
  const int64_t failed = std::stoll(count[1].str());
  EXPECT_GE(failed, 1) << tail;
  EXPECT_GE(storedEvents(path_, "developer_tapped") + failed, acknowledged_.load()) << tail;
}

// Another program holds the measurement database in a write transaction from before the vault
// starts until half the taps were acknowledged: the library's start-up waits for it at both of its
// opens, gives up, and the library cannot store a tap. None is lost without a word: stderr names
// the lost events, and the stop says that not everything was saved because the library could not
// start (not that the wait ran out).
class HeldAtStartStopTest : public ProgramStopTest {
 protected:
  void SetUp() override {
    fs::create_directories(path_.parent_path());
    writer_.emplace(path_);
    ASSERT_TRUE(writer_->isOpen());
    ASSERT_EQ(writer_->exec("CREATE TABLE other_program (v INTEGER)"), SQLITE_OK);
    ASSERT_EQ(writer_->exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    ASSERT_EQ(writer_->exec("INSERT INTO other_program VALUES (1)"), SQLITE_OK);
    ProgramStopTest::SetUp();
  }
  // Whether stderr shows `text`, waiting for it (a ceiling against hanging).
  bool waitForLog(const std::string& text) {
    for (int i = 0; i < 6000; ++i) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  const fs::path path_ =
      home_ / "Library/Application Support/Duruzi/Measurement/duruzi-measurement.sql";
  std::optional<testing_support::RawDatabase> writer_;
};

// Held until the library's start has failed (both opens gave up after the busy timeout).
TEST_F(HeldAtStartStopTest, AWriterHoldingTheDatabaseAsTheVaultStartsLosesNoTapWithoutAWord) {
  ASSERT_NO_FATAL_FAILURE(openSettings());
  startBurst();
  waitForAcknowledged(kTaps / 2);
  ASSERT_TRUE(waitForLog("I-MSR023011")) << log();
  ASSERT_EQ(writer_->exec("COMMIT"), SQLITE_OK);
  std::optional<int> status = program_->stop(SIGTERM);
  joinBurst();
  hide();
  const std::string stderrText = log();
  const std::string tail = tailOf(stderrText);
  ASSERT_TRUE(status.has_value()) << "the program did not exit";
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_GE(acknowledged_.load(), kTaps / 2);
  if (writer_->scalar("SELECT count(*) FROM sqlite_master WHERE name = 'raw_events'") != "0") {
    EXPECT_EQ(storedEvents(path_, "developer_tapped"), 0) << tail;
  }
  EXPECT_NE(stderrText.find("Data loss. Cannot record raw event. Error: developer_tapped"),
            std::string::npos)
      << tail;
  EXPECT_NE(stderrText.find("Analytics events logged in the last moments were not all saved: the "
                            "analytics library could not start, and "),
            std::string::npos)
      << tail;
  EXPECT_EQ(stderrText.find("did not end within"), std::string::npos) << tail;
}

// The bytes of an upload: blocks of pseudo-random bytes, each stamped with its file and its number,
// so a piece lost, repeated, out of place or from another file shows.
std::string uploadBlock(uint64_t file, uint64_t index) {
  std::string block(1 << 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < block.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t k = 0; k < 8; ++k) block[i + k] = static_cast<char>(x >> (8 * k));
  }
  std::memcpy(block.data(), &index, sizeof index);
  std::memcpy(block.data() + sizeof index, &file, sizeof file);
  return block;
}

// A file of an upload: its name as the browser sends it, what it is stored as, and its size in
// blocks of 1 MiB.
struct UploadedFile {
  std::string sent;
  std::string stored;
  uint64_t blocks;
};

// The vault's file picker opened as the page opens it; the picker's node.
std::string openFilePicker(const Page& page) {
  EXPECT_TRUE(page.tap("Import"));
  EXPECT_FALSE(page.waitFor("Import from").empty());
  EXPECT_TRUE(page.tap("Files"));
  static const std::regex inputPattern("<input[^>]*data-id=\"(\\d+)\"[^>]*data-act=\"pick\"");
  std::smatch input;
  const std::string html = page.waitFor("data-act=\"pick\"");
  EXPECT_TRUE(std::regex_search(html, input, inputPattern)) << html;
  return input.size() > 1 ? input[1].str() : "";
}

// Posts `files` to the picker as one multipart upload (streamed, as a browser sends it); the
// answer.
std::string upload(const Page& page, const std::string& picker,
                   const std::vector<UploadedFile>& files) {
  const std::string boundary = "----stopTestBoundary";
  std::vector<std::string> heads;
  uint64_t length = 0;
  for (const UploadedFile& f : files) {
    heads.push_back(absl::StrCat("--", boundary,
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"",
                                 f.sent, "\"\r\nContent-Type: application/octet-stream\r\n\r\n"));
    length += heads.back().size() + f.blocks * (1 << 20) + 2;
  }
  const std::string tail = absl::StrCat("--", boundary, "--\r\n");
  length += tail.size();
  const int fd = web_testing::connectLoopback(page.port());
  EXPECT_GE(fd, 0);
  bool sent = web_testing::sendAll(
      fd, absl::StrCat("POST /upload?id=", picker, " HTTP/1.1\r\nHost: 127.0.0.1:", page.port(),
                       "\r\nX-Vault-Session: ", page.session(), "\r\nOrigin: http://127.0.0.1:",
                       page.port(), "\r\nContent-Type: multipart/form-data; boundary=", boundary,
                       "\r\nContent-Length: ", length, "\r\nConnection: close\r\n\r\n"));
  for (size_t n = 0; sent && n < files.size(); ++n) {
    sent = web_testing::sendAll(fd, heads[n]);
    for (uint64_t i = 0; sent && i < files[n].blocks; ++i) {
      sent = web_testing::sendAll(fd, uploadBlock(n, i));
    }
    sent = sent && web_testing::sendAll(fd, "\r\n");
  }
  sent = sent && web_testing::sendAll(fd, tail);
  EXPECT_TRUE(sent);
  // The answer (each read gives up after 5 s without a byte; a few are allowed on a busy machine).
  std::string answer;
  for (int i = 0; i < 12 && answer.find("\"skipped\"") == std::string::npos; ++i) {
    answer += web_testing::readUntil(
        fd, [](const std::string& got) { return got.find("\"skipped\"") != std::string::npos; });
  }
  ::close(fd);
  return answer;
}

// After the program has exited: each file is in the vault whole or named on stderr as not
// imported (and then no part of it is there), nothing else is in the vault, and nothing is left
// staged. Returns the names that stderr gave.
std::vector<std::string> expectEachFileWholeOrNamed(const fs::path& home,
                                                    const std::vector<UploadedFile>& files,
                                                    const std::string& stderrText) {
  const fs::path vault = home / "Library" / "Storage" / "Outputs";
  std::vector<std::string> inVault, expected, named;
  for (const auto& entry : fs::directory_iterator(vault)) {
    inVault.push_back(entry.path().filename().string());
  }
  for (size_t n = 0; n < files.size(); ++n) {
    const UploadedFile& f = files[n];
    if (stderrText.find("\"" + absl::CHexEscape(f.stored) + "\"") != std::string::npos) {
      EXPECT_NE(stderrText.find("not in the vault"), std::string::npos) << stderrText;
      named.push_back(f.stored);
      continue;
    }
    expected.push_back(f.stored);
    const fs::path stored = vault / f.stored;
    std::error_code ec;
    EXPECT_EQ(fs::file_size(stored, ec), f.blocks << 20) << f.stored << "\n" << stderrText;
    std::ifstream in(stored, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (uint64_t i = 0; i < f.blocks; ++i) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      if (!in.good() || block != uploadBlock(n, i)) {
        ADD_FAILURE() << f.stored << ": block " << i << " differs";
        break;
      }
    }
  }
  std::sort(inVault.begin(), inVault.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(inVault, expected) << "nothing half made, nothing of a file named\n" << stderrText;
  const fs::path staging = home / "tmp" / "Uploads";
  EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging)) << "an upload is left staged";
  return named;
}

// A large upload, answered, then SIGTERM at once: the stop finishes the import it acknowledged
// before it removes the staged upload, so the file is in the vault, whole, once the program has
// exited; or, had the program's bound not been enough, stderr names it and the vault holds no
// part of it.
TEST_F(ProgramStopTest, AnImportAnsweredBeforeSigtermIsInTheVaultOrNamed) {
  const std::vector<UploadedFile> files = {{"large upload.bin", "large upload.bin", 512}};
  const std::string picker = openFilePicker(*page_);
  const std::string answer = upload(*page_, picker, files);
  ASSERT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer << tailOf(log());
  ASSERT_NE(answer.find("{\"skipped\":[]}"), std::string::npos) << answer;

  std::optional<int> status = program_->stop(SIGTERM);
  hide();
  ASSERT_NO_FATAL_FAILURE(expectExitedWith(status, 0));
  expectEachFileWholeOrNamed(home_, files, log());
}

// Each copy step of an import takes 40 ms longer, as on a slow device: an upload of several files
// is still being imported when the stop or the lock comes.
class SlowCopyStopTest : public SlowDeviceStopTest {
 protected:
  SlowCopyStopTest() : SlowDeviceStopTest("VELLUM_COPY_DELAY_MS=40") {}

  // Several files, some of whose names hold backslashes as a browser sends them (as they are).
  static std::vector<UploadedFile> severalFiles() {
    std::vector<UploadedFile> files;
    for (int i = 0; i < 10; ++i) {
      const std::string name = absl::StrCat("part ", i, ".bin");
      files.push_back({name, name, 1});
    }
    files.push_back({R"(ends in\)", R"(ends in\)", 2});
    files.push_back({R"(two\\back.txt)", R"(two\\back.txt)", 1});
    files.push_back({R"(\\share\name.txt)", R"(\\share\name.txt)", 1});
    return files;
  }

  // Uploads `count` files, the 26th named "taken.bin", then "taken.bin" alone: each copy step
  // waits 40 ms, so the first import comes to its "taken.bin" a second in, long after the second
  // upload's own is in the vault, and that copy fails. Returns the first upload's files.
  std::vector<UploadedFile> uploadWithANameTakenMeanwhile(int count) {
    std::vector<UploadedFile> first;
    for (int i = 0; i < count; ++i) {
      const std::string name = i == 25 ? "taken.bin" : absl::StrCat("part ", i, ".bin");
      first.push_back({name, name, 1});
    }
    const std::string answer = upload(*page_, openFilePicker(*page_), first);
    EXPECT_NE(answer.find("{\"skipped\":[]}"), std::string::npos) << answer;
    const std::string second =
        upload(*page_, openFilePicker(*page_), {{"taken.bin", "taken.bin", 1}});
    EXPECT_NE(second.find("{\"skipped\":[]}"), std::string::npos)
        << "the first import got there first\n"
        << second;
    return first;
  }
};

// SIGTERM right after the answer, with most of the files still to be copied: the stop waits for
// the import (well within its bound), so every file is in the vault whole and none is named.
TEST_F(SlowCopyStopTest, EveryFileOfAnUploadAnsweredBeforeSigtermIsInTheVaultWhole) {
  const std::vector<UploadedFile> files = severalFiles();
  const std::string answer = upload(*page_, openFilePicker(*page_), files);
  ASSERT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer << tailOf(log());
  ASSERT_NE(answer.find("{\"skipped\":[]}"), std::string::npos) << answer;
  std::optional<int> status = program_->stop(SIGTERM);
  hide();
  ASSERT_NO_FATAL_FAILURE(expectExitedWith(status, 0));
  const std::string stderrText = log();
  EXPECT_TRUE(expectEachFileWholeOrNamed(home_, files, stderrText).empty()) << stderrText;
}

// The page hidden right after the answer locks the vault; the import goes on while it is locked
// and every file arrives, and the staged upload goes once the import has ended.
TEST_F(SlowCopyStopTest, EveryFileOfAnUploadAnsweredBeforeTheLockArrives) {
  const std::vector<UploadedFile> files = severalFiles();
  const std::string answer = upload(*page_, openFilePicker(*page_), files);
  ASSERT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer << tailOf(log());
  page_->post("/scene", "{\"phase\":\"background\"}");
  hide();
  const fs::path vault = home_ / "Library" / "Storage" / "Outputs";
  const fs::path staging = home_ / "tmp" / "Uploads";
  // A ceiling against hanging: the import's end, then the staged upload's removal.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto countIn = [](const fs::path& folder) {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  while (std::chrono::steady_clock::now() < deadline &&
         (countIn(vault) < files.size() || countIn(staging) > 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::optional<int> status = program_->stop(SIGTERM);
  ASSERT_TRUE(status.has_value()) << "the program did not exit";
  const std::string stderrText = log();
  EXPECT_TRUE(expectEachFileWholeOrNamed(home_, files, stderrText).empty()) << stderrText;
}

// A copy that fails while the stop waits for the import (its name was taken meanwhile by a second
// upload's import) is named on stderr with why, and nothing is said to have run out of time: at the
// stop's end, and at a second signal, which ends the program at once and names the files not
// copied yet as such.
class FailedCopyStopTest : public SlowCopyStopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedCopyStopTest, TheFailedCopyIsNamedWithWhyAndTheRestForWhatHappened) {
  const bool secondSignal = GetParam();
  const std::vector<UploadedFile> first = uploadWithANameTakenMeanwhile(60);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(::kill(program_->pid(), SIGTERM), 0);
  ASSERT_TRUE(program_->waitForLine(std::regex("Import skipped \"taken\\.bin\"")).has_value());
  std::optional<int> status = secondSignal ? program_->stop(SIGINT) : program_->stop(0);
  hide();
  ASSERT_NO_FATAL_FAILURE(expectExitedWith(status, secondSignal ? 1 : 0));
  const std::string stderrText = log();
  EXPECT_NE(stderrText.find("were not imported and are not in the vault: \"taken.bin\" (a file "
                            "of that name is already in the vault)"),
            std::string::npos)
      << stderrText;
  EXPECT_EQ(stderrText.find("within 60 s"), std::string::npos) << stderrText;
  if (secondSignal) {
    EXPECT_NE(stderrText.find("\"part 59.bin\" (not copied: stopped at once). Upload them again."),
              std::string::npos)
        << stderrText;
  } else {
    // The rest were copied within the bound.
    for (const UploadedFile& f : first) {
      EXPECT_TRUE(fs::exists(home_ / "Library" / "Storage" / "Outputs" / f.stored)) << f.stored;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AtTheStopAndAtASecondSignal, FailedCopyStopTest, ::testing::Bool());

// An import that failed before the stop: the screen tells it, and until the person has read it
// ("OK"), the stop names it on stderr with why; once read, the stop does not name it again.
class UnreadFailureStopTest : public SlowCopyStopTest,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(UnreadFailureStopTest, AFailedImportIsNamedAtTheStopUntilItWasRead) {
  const bool read = GetParam();
  uploadWithANameTakenMeanwhile(30);
  ASSERT_FALSE(HasFailure());
  // The first import has ended and its report is on the screen.
  const std::string told = page_->waitFor("A file was not imported");
  ASSERT_FALSE(told.empty()) << page_->screen();
  EXPECT_NE(told.find("a file of that name is already in the vault"), std::string::npos) << told;
  if (read) {
    // The rating question (asked once the first of the two imports ended) stands over the screen:
    // answered first.
    ASSERT_FALSE(page_->waitFor("Enjoying Marrow Vellum?").empty()) << page_->screen();
    ASSERT_TRUE(page_->tap("Yes"));
    ASSERT_TRUE(page_->waitUntilGone("Enjoying Marrow Vellum?")) << page_->screen();
    ASSERT_TRUE(page_->tap("OK"));
    ASSERT_TRUE(page_->waitUntilGone("A file was not imported")) << page_->screen();
  }
  std::optional<int> status = program_->stop(SIGTERM);
  hide();
  ASSERT_NO_FATAL_FAILURE(expectExitedWith(status, 0));
  const std::string stderrText = log();
  const std::string named =
      "were not imported and are not in the vault: \"taken.bin\" (a file of that name is already "
      "in the vault). Upload them again.";
  if (read) {
    EXPECT_EQ(stderrText.find("taken.bin"), std::string::npos) << stderrText;
  } else {
    EXPECT_NE(stderrText.find(named), std::string::npos) << stderrText;
  }
}

INSTANTIATE_TEST_SUITE_P(UnreadAndRead, UnreadFailureStopTest, ::testing::Bool());

// A data folder named relative to where the program starts: an upload is taken and imported.
class RelativeDataFolderTest : public ProgramStopTest {
 protected:
  std::vector<std::string> environment() const override {
    return {"MARROW_VELLUM_HOME=" + fs::relative(home_).string(), kSaveWait};
  }
};

TEST_F(RelativeDataFolderTest, AnUploadIsTakenAndImported) {
  ASSERT_TRUE(fs::path(fs::relative(home_)).is_relative());
  const std::vector<UploadedFile> files = {{"note.bin", "note.bin", 1}};
  const std::string answer = upload(*page_, openFilePicker(*page_), files);
  ASSERT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer << tailOf(log());
  ASSERT_NE(answer.find("{\"skipped\":[]}"), std::string::npos) << answer;
  std::optional<int> status = program_->stop(SIGTERM);
  hide();
  ASSERT_TRUE(status.has_value()) << "the program did not exit";
  const std::string stderrText = log();
  EXPECT_TRUE(expectEachFileWholeOrNamed(home_, files, stderrText).empty()) << stderrText;
}

}  // namespace

namespace {

// The program run to its end with `arguments` over the data folder `home`: its exit status and
// what it wrote to stdout and stderr.
struct Ended {
  int status = -1;
  std::string out;
  std::string err;
};
Ended runToEnd(const std::vector<std::string>& arguments, const fs::path& home,
               const fs::path& work) {
  const fs::path out = work / "out.txt", err = work / "err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env =
      programEnvironment({"MARROW_VELLUM_HOME=" + home.string(),
                          "MARROW_VELLUM_MEASUREMENT_SERVICES=http://127.0.0.1:1"});
  std::vector<char*> envp = spawnArray(env);
  std::vector<std::string> all = {MARROW_VELLUM_BINARY};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = spawnArray(all);
  Ended ended;
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // A ceiling against hanging: a program that should have stopped at once but serves is killed.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pid > 0) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  ended.out = read(out);
  ended.err = read(err);
  return ended;
}

TEST(ProgramTest, HelpPrintsTheUsageAndExitsZero) {
  testing_support::TempDir work;
  Ended help = runToEnd({"--help"}, work.path() / "home", work.path());
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.out,
            "usage: marrow-vellum [--port N] [--status] [--help] [-ZOZOvuzadudiDebugEnabled]\n");
  Ended unknown = runToEnd({"--hlep"}, work.path() / "home", work.path());
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err,
            "Unknown argument: --hlep\n"
            "usage: marrow-vellum [--port N] [--status] [--help] [-ZOZOvuzadudiDebugEnabled]\n");
}

// A link on the way to the storage folder or the upload folder stops the start with a message;
// the folder it points to keeps its files and its mode.
TEST(ProgramTest, ALinkInTheDataFolderIsRefusedAndItsTargetLeftAlone) {
  const struct {
    const char* link;
    const char* says;
  } rows[] = {
      {"Library/Storage/Outputs", "The vault's storage folder cannot be used"},
      {"tmp", "tmp is not a folder of this user (a link?)"},
  };
  for (const auto& row : rows) {
    testing_support::TempDir work;
    const fs::path home = work.path() / "home";
    const fs::path elsewhere = work.path() / "elsewhere";
    fs::create_directories(elsewhere / "Uploads");
    std::ofstream(elsewhere / "letter.txt") << "kept";
    std::ofstream(elsewhere / "Uploads" / "note.txt") << "kept";
    fs::permissions(elsewhere, fs::perms(0755), fs::perm_options::replace);
    fs::permissions(elsewhere / "Uploads", fs::perms(0755), fs::perm_options::replace);
    fs::create_directories((home / row.link).parent_path());
    fs::permissions(home, fs::perms(0700), fs::perm_options::replace);
    fs::create_directory_symlink(elsewhere, home / row.link);

    Ended ended = runToEnd({"--port", "0"}, home, work.path());
    EXPECT_EQ(ended.status, 1) << row.link << "\n" << ended.out << ended.err;
    EXPECT_NE(ended.err.find(row.says), std::string::npos) << row.link << ": " << ended.err;
    EXPECT_TRUE(fs::exists(elsewhere / "letter.txt")) << row.link;
    EXPECT_TRUE(fs::exists(elsewhere / "Uploads" / "note.txt")) << row.link;
    EXPECT_EQ(fs::status(elsewhere).permissions(), fs::perms(0755)) << row.link;
    EXPECT_EQ(fs::status(elsewhere / "Uploads").permissions(), fs::perms(0755)) << row.link;
  }
}

// --status only looks: without a data folder it says that no password is set, and makes none.
TEST(ProgramTest, StatusWithoutADataFolderMakesNone) {
  testing_support::TempDir work;
  const fs::path home = work.path() / "home";
  Ended ended = runToEnd({"--status"}, home, work.path());
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(ended.out, "Marrow Vellum: no password is set yet.\n");
  EXPECT_FALSE(fs::exists(home));
}

// A port already taken: every line of the error names that port.
TEST(ProgramTest, APortTakenIsTheOneTheErrorNames) {
  testing_support::TempDir work;
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  Ended ended = runToEnd({"--port", port}, work.path() / "home", work.path());
  ::close(taken);
  EXPECT_EQ(ended.status, 1) << ended.err;
  EXPECT_NE(ended.err.find("could not listen on 127.0.0.1:" + port), std::string::npos)
      << ended.err;
  EXPECT_NE(ended.err.find("port " + port), std::string::npos) << ended.err;
  EXPECT_EQ(ended.err.find("port 0"), std::string::npos) << ended.err;
}

}  // namespace
