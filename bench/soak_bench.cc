// The vault program run for a long while, driven through its HTTP interface as a page (and a
// clumsy page) drives it. Each round is five operations: an import of a new file, an upload whose
// files the vault all refuses (names it holds already), a lock (the page hidden), the names of an
// upload cut off held while locked (a piece of kHoldNames names with a reason of 1 KiB, never
// read), and a reload of the page followed by the unlock; the round's import is deleted again, so
// the vault keeps its size. The program's resident memory (VmRSS) is
// read after a warm-up of rounds (the unread list full, the allocator's arenas and SQLite's cache
// made) and again after the measured rounds: the bytes held per operation over those is the figure
// (counter "held_bytes_per_op"), and a row past kMaxHeldBytesPerOperation ends with an error,
// which fails the benchmark step of tools/test. The bound leaves room for the allocator's settling
// and none for a store that keeps what each round brings (the console of every line held 116 KiB
// an operation).
// VELLUM_BENCH_SMOKE=1 (the test command) runs 80 rounds of warm-up and 40 measured; otherwise 100
// and 200 (VELLUM_SOAK_WARM_ROUNDS and VELLUM_SOAK_ROUNDS set others). The warm-up is the
// allocator's arenas (a thread a connection) and the caches filling: 30 MiB to 70 MiB over the
// first 60 rounds in a Debug build, then a few KiB a round, falling. VELLUM_SOAK_PROGRAM runs
// another build of the program (the commit before, for a side-by-side figure).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "bench/peak_memory.h"
#include "web/web_test_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using web_testing::Page;

constexpr char kPassword[] = "soak";
// The names of the upload each round's hold tells, and the files each refused upload brings.
constexpr int kHoldNames = 400;
constexpr int kRefusedFiles = 20;
// The most bytes of resident memory one operation may leave held once warm (see above).
constexpr double kMaxHeldBytesPerOperation = 16 * 1024;
constexpr int kOperationsPerRound = 5;

// The program's resident set in KiB.
long residentKiB(pid_t pid) { return bench_support::StatusKiB("VmRSS:", pid); }

// The vault program over a scratch data folder, its output into files there.
class Vault {
 public:
  explicit Vault(const fs::path& folder) : folder_(folder) {
    std::vector<std::string> env = {"MARROW_VELLUM_HOME=" + (folder / "container").string(),
                                    "MARROW_VELLUM_MEASUREMENT_SERVICES=http://127.0.0.1:1"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("MARROW_VELLUM_", 0) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (folder / "stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // VELLUM_SOAK_PROGRAM: another build of the program, to compare with (the commit before).
    const char* other = std::getenv("VELLUM_SOAK_PROGRAM");
    std::string binary = other != nullptr ? other : MARROW_VELLUM_BINARY;
    std::string portFlag = "--port", port = "0";
    char* argv[] = {binary.data(), portFlag.data(), port.data(), nullptr};
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Vault() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  fs::path out() const { return folder_ / "stdout"; }
  // How the program stands, for a failed round: running, or how it ended; and the end of what it
  // wrote to stderr.
  std::string state() {
    int status = 0;
    std::string said = "running";
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      said = WIFSIGNALED(status) ? absl::StrCat("killed by signal ", WTERMSIG(status))
                                 : absl::StrCat("ended with status ", WEXITSTATUS(status));
      pid_ = -1;
    }
    std::ifstream in(folder_ / "stderr");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return absl::StrCat(said, "; the end of its stderr:\n",
                        text.substr(text.size() > 4000 ? text.size() - 4000 : 0));
  }
  // The printed address's port and token, once printed (a ceiling of 60 s).
  std::optional<std::pair<uint16_t, std::string>> address() const {
    static const std::regex pattern("http://127\\.0\\.0\\.1:(\\d+)/\\?token=([A-Za-z0-9_-]+)");
    for (int i = 0; i < 600; ++i) {
      std::ifstream in(out());
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      std::smatch match;
      if (std::regex_search(text, match, pattern)) {
        return std::make_pair(static_cast<uint16_t>(std::stoi(match[1])), match[2].str());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
};

// The page's presence: its event stream held open (and read, so the server's pushes never wait)
// and the page said shown every second, until it is hidden.
class Presence {
 public:
  explicit Presence(const Page& page) : page_(page) {}
  ~Presence() { hide(); }
  void show() {
    stream_ = web_testing::openEventStream(page_.port(), page_.session());
    ::fcntl(stream_.fd, F_SETFL, O_NONBLOCK);
    shown_ = true;
    thread_ = std::thread([this] {
      while (shown_.load()) {
        page_.post("/scene", absl::StrCat("{\"phase\":\"active\",\"stream\":", stream_.id, "}"));
        for (int i = 0; i < 10 && shown_.load(); ++i) {
          char sink[16384];
          while (::read(stream_.fd, sink, sizeof sink) > 0) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }
    });
  }
  // Hidden as a page is: the stream closed and the phase said.
  void hide() {
    if (!shown_.exchange(false)) return;
    thread_.join();
    page_.post("/scene", "{\"phase\":\"background\"}");
    ::close(stream_.fd);
  }

 private:
  const Page& page_;
  web_testing::OpenStream stream_;
  std::atomic<bool> shown_{false};
  std::thread thread_;
};

// Posts `files` (name, content) to the open picker as one multipart upload. Empty when the vault
// answered 200; otherwise the step that did not go through.
std::string upload(const Page& page,
                   const std::vector<std::pair<std::string, std::string>>& files) {
  if (!page.tap("Import")) return "tap Import";
  if (page.waitFor("Import from").empty()) return "wait for the sheet";
  if (!page.tap("Files")) return "tap Files";
  static const std::regex inputPattern("<input[^>]*data-id=\"(\\d+)\"[^>]*data-act=\"pick\"");
  // The picker is taken once a person could click it: its sheet in and on top.
  std::smatch input;
  std::string html;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    html = std::string(Page::clickable(page.screen()));
    if (std::regex_search(html, input, inputPattern)) break;
    if (page.answerIfShown(html)) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (input.empty()) return "wait for the picker";
  const std::string boundary = "----soakBoundary";
  std::string body;
  for (const auto& [name, content] : files) {
    absl::StrAppend(&body, "--", boundary,
                    "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"", name,
                    "\"\r\nContent-Type: application/octet-stream\r\n\r\n", content, "\r\n");
  }
  absl::StrAppend(&body, "--", boundary, "--\r\n");
  web_testing::HttpRequest request;
  request.method = "POST";
  request.path = "/upload?id=" + input[1].str();
  request.headers = {"X-Vault-Session: " + page.session(),
                     absl::StrCat("Origin: http://127.0.0.1:", page.port()),
                     "Content-Type: multipart/form-data; boundary=" + boundary};
  request.body = body;
  const int status = web_testing::perform(page.port(), request).status;
  return status == 200 ? "" : absl::StrCat("the post (status ", status, ")");
}

bool smoke() {
  const char* smoke = std::getenv("VELLUM_BENCH_SMOKE");
  return smoke != nullptr && std::string(smoke) == "1";
}

struct Soak {
  int warmRounds;
  int rounds;
};

void BM_Soak(benchmark::State& state) {
  Soak soak = smoke() ? Soak{80, 40} : Soak{100, 200};
  // Other lengths, to follow the resident set further.
  if (const char* w = std::getenv("VELLUM_SOAK_WARM_ROUNDS")) soak.warmRounds = std::atoi(w);
  if (const char* r = std::getenv("VELLUM_SOAK_ROUNDS")) soak.rounds = std::atoi(r);
  std::string pattern = (fs::temp_directory_path() / "vault-soak-XXXXXX").string();
  const fs::path top = ::mkdtemp(pattern.data());
  for (auto _ : state) {
    state.PauseTiming();
    // A run that fails a round (a step of the driver on a machine too loaded for it) is said with
    // the step, and the soak is run once more on a new vault: the row judges the memory a run
    // holds.
    std::unique_ptr<Vault> vault;
    std::unique_ptr<Presence> presence;
    long warmKiB = 0;
    long endKiB = 0;
    bool ok = false;
    for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
      presence.reset();
      vault.reset();
      // Each attempt on a vault of its own: a vault with a password set starts at its lock.
      const fs::path folder = top / absl::StrCat("attempt-", attempt);
      fs::create_directories(folder);
      vault = std::make_unique<Vault>(folder);
      std::optional<std::pair<uint16_t, std::string>> address = vault->address();
      if (!address) {
        state.SkipWithError("the vault printed no address");
        break;
      }
      const auto [port, token] = *address;
      web_testing::HttpRequest pageRequest;
      pageRequest.path = "/?token=" + token;
      static std::optional<Page> kept;  // outlives the presence that refers to it
      kept.emplace(port, web_testing::sessionOf(web_testing::perform(port, pageRequest).body));
      // The vault asks once, after the first import ends, whether it is liked; when its picker's
      // sheet is still up then, the question is not put (the platform refuses a second
      // presentation), so whether it comes depends on timing. It is answered when it does.
      kept->answerWhenShown("Enjoying Marrow Vellum?", "Not really");
      const Page& page = *kept;
      presence = std::make_unique<Presence>(page);
      presence->show();
      std::string failedAt;
      std::string failedScreen;  // the screen when the step did not go through
      const auto step = [&failedAt, &failedScreen, &page](const char* name, bool done) {
        if (!done && failedAt.empty()) {
          failedAt = name;
          failedScreen = page.screen();
        }
        return done;
      };
      ok = page.tap("Continue") && page.tap("Start") &&
           !page.waitFor("Accessible Yet Secure").empty() && page.tap("Start") &&
           page.enterPassword(kPassword) && !page.waitFor("Confirm the password").empty() &&
           page.enterPassword(kPassword) && page.tap("Continue") &&
           !page.waitFor("No Files").empty();
      std::vector<std::pair<std::string, std::string>> taken;
      for (int i = 0; i < kRefusedFiles; ++i) taken.emplace_back(absl::StrCat("taken-", i), "x");
      ok = ok && upload(page, taken).empty();
      nlohmann::json hold = {{"reason", std::string(1024, 'r')}};
      for (int i = 0; i < kHoldNames; ++i) {
        hold["hold"].push_back(absl::StrCat("cut-off-", i, "-", std::string(60, 'n'), ".txt"));
      }
      const std::string holdBody = hold.dump();
      if (!ok) {
        failedAt = "the vault's first screens";
        std::fprintf(stderr,
                     "soak: attempt %d: the first screens did not go through; the program: %s\n",
                     attempt + 1, vault->state().c_str());
      }
      const int total = soak.warmRounds + soak.rounds;
      state.ResumeTiming();
      for (int round = 0; ok && round < total; ++round) {
        if (round == soak.warmRounds) warmKiB = residentKiB(vault->pid());
        if (round % 20 == 0) {
          std::fprintf(stderr, "soak: round %d, %ld KiB\n", round, residentKiB(vault->pid()));
        }
        // The vault keeps its size: the first file it lists (one of the rounds', which sort first
        // by name and by date) is deleted as a person deletes it.
        std::string uploaded;
        ok = ok &&
             step("the upload",
                  (uploaded =
                       upload(page, {{absl::StrCat("round-", round, ".txt"), "a round's file"}}))
                      .empty()) &&
             step("the menu", page.tap("More") && !page.waitFor("role=\"menu\"").empty()) &&
             step("the delete", page.tap("Delete") && page.waitUntilGone("role=\"menu\"")) &&
             step("the refused upload", (uploaded = upload(page, taken)).empty());
        presence->hide();
        ok = ok && step("the lock", !page.waitFor("Enter the password to continue").empty()) &&
             step("the hold", page.post("/told", holdBody).status == 200);
        // A reload: the page asked for again with the printed address, a new stream.
        presence = std::make_unique<Presence>(page);
        ok = ok && step("the reload", web_testing::perform(port, pageRequest).status == 200);
        presence->show();
        ok = ok && step("the unlock", page.enterPassword(kPassword) &&
                                          page.waitUntilGone("Enter the password to continue"));
        if (!ok) {
          std::fprintf(
              stderr, "soak: attempt %d, round %d: %s did not go through%s; the screen:\n%s\n",
              attempt + 1, round, failedAt.c_str(),
              uploaded.empty() ? "" : (" at " + uploaded).c_str(),
              // The end of it: the top layer, what takes the clicks.
              failedScreen.substr(failedScreen.size() > 4000 ? failedScreen.size() - 4000 : 0)
                  .c_str());
          std::fprintf(stderr, "soak: the program: %s\n", vault->state().c_str());
        }
      }
      endKiB = residentKiB(vault->pid());
    }
    state.PauseTiming();
    if (!ok) {
      state.SkipWithError("a round did not go through");
      break;
    }
    const double operations = static_cast<double>(soak.rounds) * kOperationsPerRound;
    const double perOperation =
        static_cast<double>(std::max(0L, endKiB - warmKiB)) * 1024 / operations;
    state.counters["warm_rss_mib"] = static_cast<double>(warmKiB) / 1024;
    state.counters["end_rss_mib"] = static_cast<double>(endKiB) / 1024;
    state.counters["held_bytes_per_op"] = perOperation;
    presence.reset();
    vault.reset();
    std::fprintf(stderr,
                 "soak: %d rounds after %d warm: %.1f MiB to %.1f MiB, %.0f bytes held "
                 "per operation (bound %.0f)\n",
                 soak.rounds, soak.warmRounds, static_cast<double>(warmKiB) / 1024,
                 static_cast<double>(endKiB) / 1024, perOperation, kMaxHeldBytesPerOperation);
    if (perOperation > kMaxHeldBytesPerOperation) {
      state.SkipWithError(absl::StrCat("held ", static_cast<int64_t>(perOperation),
                                       " bytes per operation, past the bound of ",
                                       static_cast<int64_t>(kMaxHeldBytesPerOperation))
                              .c_str());
      break;
    }
    state.ResumeTiming();
  }
  std::error_code ec;
  fs::remove_all(top, ec);
}
BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
