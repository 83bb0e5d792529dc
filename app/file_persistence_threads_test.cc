// Two import batches at once on real threads: every name ends up in the vault once, whole, from one
// of them, and each batch reports on the main loop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/file_persistence.h"
#include "gtest/gtest.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"
#include "platform/storage/file_system.h"
#include "platform/thumbnails/sample_files.h"
#include "platform/uikit/application.h"
#include "testing/temp_container.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

}  // namespace

void PrintTo(const FilePersistence::NotImported& file, std::ostream* out) {
  *out << "{\"" << file.name << "\", \"" << file.reason << "\"}";
}

namespace {

TEST(FilePersistenceThreadsTest, ConcurrentBatchesNeverShareOrTearAFile) {
  testing_support::TempContainer container;
  auto runtime = std::make_shared<platform::dispatch::ThreadedRuntime>();
  platform::dispatch::ScopedRuntime scoped(runtime);
  platform::uikit::ScopedApplication app;
  ASSERT_TRUE(platform::storage::FileSystem::shared()->createDirectoriesIfNeeded().ok());
  testing_support::TempDir a, b;
  std::vector<platform::URL> batchA, batchB;
  for (int i = 0; i < 20; ++i) {
    // Names 10..19 are picked in both batches, with different contents.
    const std::string nameA = "file" + std::to_string(i);
    const std::string nameB = "file" + std::to_string(i + 10);
    platform::thumbnails::samples::writeFile(a / nameA, std::string(200000, 'A'));
    platform::thumbnails::samples::writeFile(b / nameB, std::string(200000, 'B'));
    batchA.push_back(*platform::URL::fileURL(a / nameA));
    batchB.push_back(*platform::URL::fileURL(b / nameB));
  }
  std::atomic<int> done{0};
  auto finished = [&](bool) {
    EXPECT_TRUE(platform::dispatch::isMainThread());
    if (++done == 2) runtime->stopMainLoop();
  };
  FilePersistence::shared()->importFiles(batchA, finished);
  FilePersistence::shared()->importFiles(batchB, finished);
  runtime->runMainLoop();
  EXPECT_EQ(done.load(), 2);

  const fs::path vault = platform::storage::FileSystem::shared()->outputsPath();
  int count = 0;
  for (const auto& entry : fs::directory_iterator(vault)) {
    ++count;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string content = s.str();
    ASSERT_EQ(content.size(), 200000u) << entry.path();
    EXPECT_TRUE(content == std::string(200000, 'A') || content == std::string(200000, 'B'))
        << entry.path() << " mixes both batches";
  }
  EXPECT_EQ(count, 30) << "no temporary files, no duplicates";
  EXPECT_EQ(app.app()->consoleLines().size(), 10u) << "one line per name that lost";
  // Told to nobody here: they are unread until the person reads them.
  EXPECT_EQ(FilePersistence::shared()->unreadFailures().files.size(), 10u);
  FilePersistence::shared()->failuresRead();
  EXPECT_TRUE(FilePersistence::shared()->unreadFailures().files.empty());
}

// A stop waits for the batches queued before it: once finishImports() returns with nothing named,
// every file is in the vault whole, before the batch's completion has even run.
TEST(FilePersistenceThreadsTest, AStopWaitsForTheBatchesQueuedBeforeIt) {
  testing_support::TempContainer container;
  auto runtime = std::make_shared<platform::dispatch::ThreadedRuntime>();
  platform::dispatch::ScopedRuntime scoped(runtime);
  platform::uikit::ScopedApplication app;
  ASSERT_TRUE(platform::storage::FileSystem::shared()->createDirectoriesIfNeeded().ok());
  testing_support::TempDir picked;
  std::vector<platform::URL> batch;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "part" + std::to_string(i);
    platform::thumbnails::samples::writeFile(picked / name,
                                             std::string(4 << 20, static_cast<char>('a' + i)));
    batch.push_back(*platform::URL::fileURL(picked / name));
  }
  std::atomic<bool> completed{false};
  FilePersistence::shared()->importFiles(batch, [&](bool) { completed = true; });
  EXPECT_TRUE(FilePersistence::shared()->finishImports(std::chrono::minutes(5)).empty());
  EXPECT_TRUE(FilePersistence::shared()->unfinishedImports().empty());
  const fs::path vault = platform::storage::FileSystem::shared()->outputsPath();
  for (int i = 0; i < 8; ++i) {
    std::ifstream in(vault / ("part" + std::to_string(i)), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), std::string(4 << 20, static_cast<char>('a' + i))) << i;
  }
  EXPECT_FALSE(completed.load()) << "the main loop has not run";
  runtime->mainQueue()->async([&] { runtime->stopMainLoop(); });
  runtime->runMainLoop();
  EXPECT_TRUE(completed.load());
}

// One place a copy waits at, until released.
class Gate {
 public:
  void hold() {
    std::unique_lock<std::mutex> lock(mu_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void waitUntilHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  bool released() {
    std::lock_guard<std::mutex> lock(mu_);
    return released_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// A copy that can be held in one of its steps: the first time a copy has moved at least one step,
// it waits in its next (having looked at its stop) until released. Copies move kStep bytes a step.
class HeldCopy {
 public:
  static constexpr size_t kStep = 64 << 10;

  HeldCopy() {
    FilePersistence::setCopyStepForTesting(kStep, {.atStep = [this](uint64_t copied, auto*) {
                                             if (gate_.released()) {
                                               ++stepsAfterRelease_;
                                               return;
                                             }
                                             if (copied < kStep || heldOnce_.exchange(true)) return;
                                             gate_.hold();
                                           }});
  }
  ~HeldCopy() { FilePersistence::setCopyStepForTesting(0); }

  void waitUntilHeld() { gate_.waitUntilHeld(); }
  void release() { gate_.release(); }
  int stepsAfterRelease() { return stepsAfterRelease_.load(); }

 private:
  Gate gate_;
  std::atomic<bool> heldOnce_{false};
  std::atomic<int> stepsAfterRelease_{0};
};

class FilePersistenceStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::storage::FileSystem::shared()->createDirectoriesIfNeeded().ok());
    FilePersistence::shared()->failuresRead();
    ASSERT_TRUE(FilePersistence::shared()->unreadFailures().files.empty());
  }
  void TearDown() override { FilePersistence::shared()->failuresRead(); }
  platform::URL source(const std::string& name, const std::string& content) {
    platform::thumbnails::samples::writeFile(picked_ / name, content);
    return *platform::URL::fileURL(picked_ / name);
  }
  static fs::path vault() { return platform::storage::FileSystem::shared()->outputsPath(); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Runs the main loop until `done` holds.
  void runMainUntil(const std::function<bool()>& done) {
    while (!done()) {
      runtime_->mainQueue()->async([this] { runtime_->stopMainLoop(); });
      runtime_->runMainLoop();
      std::this_thread::yield();
    }
  }

  testing_support::TempContainer container_;
  std::shared_ptr<platform::dispatch::ThreadedRuntime> runtime_ =
      std::make_shared<platform::dispatch::ThreadedRuntime>();
  platform::dispatch::ScopedRuntime scoped_{runtime_};
  platform::uikit::ScopedApplication app_;
  testing_support::TempDir picked_;
};

// A stop whose bound ends while a copy is in a step gives the batch up at once: the copy takes no
// further step (it looks at the stop before each), nothing of it reaches the vault, and every file
// it had not named there is told, the one it was copying first.
TEST_F(FilePersistenceStopTest, ACopyInAStepWhenTheBoundEndsTakesNoFurtherStep) {
  HeldCopy held;
  const std::string big(8 * HeldCopy::kStep, 'b');
  std::atomic<bool> completed{false};
  std::optional<bool> flag;
  FilePersistence::shared()->importFiles({source("big.bin", big), source("after.txt", "after")},
                                         [&](bool success) {
                                           flag = success;
                                           completed = true;
                                         });
  held.waitUntilHeld();
  EXPECT_TRUE(FilePersistence::shared()->importing(picked_.path()));
  EXPECT_EQ(FilePersistence::shared()->finishImports(std::chrono::milliseconds(0)),
            (std::vector<FilePersistence::NotImported>{{"big.bin", ""}, {"after.txt", ""}}));
  // Given up: nothing of it is waited for or read any more.
  EXPECT_TRUE(FilePersistence::shared()->unfinishedImports().empty());
  EXPECT_FALSE(FilePersistence::shared()->importing(picked_.path()));
  held.release();
  runMainUntil([&] { return completed.load(); });
  EXPECT_EQ(flag, false);
  EXPECT_EQ(held.stepsAfterRelease(), 0) << "the copy went on after the stop";
  EXPECT_TRUE(fs::is_empty(vault()));
}

// The window between a copy's last step and its name, both ways: a batch given up with every byte
// of a file copied gives it no name (it is told as not imported), and a file that has its name
// when the batch is given up is in the vault and not told.
TEST_F(FilePersistenceStopTest, AGivenUpBatchNamesInTheVaultNothingItTellsAsNotImported) {
  const std::string whole(2 * HeldCopy::kStep, 'w');
  const struct {
    const char* what;
    bool atLastStep;  // else just after the name
    std::vector<FilePersistence::NotImported> told;
    bool inVault;
  } rows[] = {
      {"held with every byte copied", true, {{"whole.bin", ""}, {"after.txt", ""}}, false},
      {"held just after its name", false, {{"after.txt", ""}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Gate gate;
    FilePersistence::CopyHooks hooks;
    if (row.atLastStep) {
      hooks.atStep = [&](uint64_t copied, auto*) {
        if (copied == whole.size()) gate.hold();
      };
    } else {
      hooks.named = [&](const std::string& name) {
        if (name == "whole.bin") gate.hold();
      };
    }
    FilePersistence::setCopyStepForTesting(HeldCopy::kStep, hooks);
    std::atomic<bool> completed{false};
    FilePersistence::shared()->importFiles(
        {source("whole.bin", whole), source("after.txt", "after")},
        [&](bool) { completed = true; });
    gate.waitUntilHeld();
    EXPECT_EQ(FilePersistence::shared()->finishImports(std::chrono::milliseconds(0)), row.told);
    gate.release();
    runMainUntil([&] { return completed.load(); });
    FilePersistence::setCopyStepForTesting(0);
    EXPECT_EQ(fs::exists(vault() / "whole.bin"), row.inVault);
    if (row.inVault) {
      EXPECT_EQ(read(vault() / "whole.bin"), whole);
    }
    EXPECT_FALSE(fs::exists(vault() / "after.txt"));
    fs::remove_all(vault());
    fs::create_directories(vault());
  }
}

// A stop asks the batches to stop a while before its bound ends: a copy in its last step then
// still ends and has its name, and the batch stops before its next file, not given up.
TEST_F(FilePersistenceStopTest, AStopAsksBeforeItsBoundSoALastStepStillEnds) {
  const std::string whole(2 * HeldCopy::kStep, 'w');
  // The last step of "whole.bin" waits until the stop asks (the stop's reserve is a twelfth of its
  // bound: one second here).
  FilePersistence::setCopyStepForTesting(
      HeldCopy::kStep, {.atStep = [&](uint64_t copied, const std::atomic<bool>* stop) {
        if (copied != whole.size() || stop == nullptr) return;
        while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }});
  std::atomic<bool> completed{false};
  FilePersistence::shared()->importFiles({source("whole.bin", whole), source("after.txt", "after")},
                                         [&](bool) { completed = true; });
  EXPECT_EQ(FilePersistence::shared()->finishImports(std::chrono::seconds(12)),
            (std::vector<FilePersistence::NotImported>{{"after.txt", ""}}));
  runMainUntil([&] { return completed.load(); });
  FilePersistence::setCopyStepForTesting(0);
  EXPECT_EQ(read(vault() / "whole.bin"), whole);
  EXPECT_FALSE(fs::exists(vault() / "after.txt"));
}

// What a stop that cannot wait names while a batch runs: the copy that failed already, with why,
// and the files not copied yet, also while a stop waits; and the stop names a copy that failed
// before it began, as the batch's completion will not run.
TEST_F(FilePersistenceStopTest, WhatIsNotImportedAtAnyMomentHoldsTheFailedCopiesWithWhy) {
  HeldCopy held;
  platform::thumbnails::samples::writeFile(vault() / "taken.txt", "kept");
  const std::string big(4 * HeldCopy::kStep, 'b');
  std::atomic<bool> completed{false};
  FilePersistence::shared()->importFiles(
      {source("taken.txt", "new"), source("big.bin", big), source("after.txt", "after")},
      [&](bool) { completed = true; });
  held.waitUntilHeld();
  const FilePersistence::NotImported failed{"taken.txt",
                                            "a file of that name is already in the vault"};
  EXPECT_EQ(
      FilePersistence::shared()->notImported(),
      (std::vector<FilePersistence::NotImported>{failed, {"big.bin", ""}, {"after.txt", ""}}));
  std::vector<FilePersistence::NotImported> left;
  std::thread stop(
      [&] { left = FilePersistence::shared()->finishImports(std::chrono::minutes(5)); });
  while (!FilePersistence::shared()->stopWaits()) std::this_thread::yield();
  EXPECT_EQ(
      FilePersistence::shared()->notImported(),
      (std::vector<FilePersistence::NotImported>{failed, {"big.bin", ""}, {"after.txt", ""}}));
  held.release();
  stop.join();
  EXPECT_EQ(left, std::vector<FilePersistence::NotImported>{failed});
  EXPECT_TRUE(FilePersistence::shared()->notImported().empty());
  EXPECT_EQ(read(vault() / "big.bin"), big);
  runMainUntil([&] { return completed.load(); });
}

// A copy that fails while a stop waits is told to the stop, with why, beside the files copied.
TEST_F(FilePersistenceStopTest, ACopyFailingWhileTheStopWaitsIsNamedWithWhy) {
  HeldCopy held;
  platform::thumbnails::samples::writeFile(vault() / "taken.txt", "kept");
  const std::string first(2 * HeldCopy::kStep, 'f');
  std::atomic<bool> completed{false};
  FilePersistence::shared()->importFiles(
      {source("first.bin", first), source("taken.txt", "new"), source("last.txt", "last")},
      [&](bool) { completed = true; });
  held.waitUntilHeld();
  std::vector<FilePersistence::NotImported> left;
  std::thread stop(
      [&] { left = FilePersistence::shared()->finishImports(std::chrono::minutes(5)); });
  while (!FilePersistence::shared()->stopWaits()) std::this_thread::yield();
  held.release();
  stop.join();
  EXPECT_EQ(left, (std::vector<FilePersistence::NotImported>{
                      {"taken.txt", "a file of that name is already in the vault"}}));
  EXPECT_EQ(read(vault() / "first.bin"), first);
  EXPECT_EQ(read(vault() / "taken.txt"), "kept");
  EXPECT_EQ(read(vault() / "last.txt"), "last");
  runMainUntil([&] { return completed.load(); });
}

// Two batches while a stop waits: the first ends (after a failed copy) while the second is still
// held in a step. A second signal then names what neither imported, the ended batch's failure too,
// though that batch is no longer running; the stop names it once.
TEST_F(FilePersistenceStopTest, ABatchThatEndedWhileTheStopWaitsIsNamedAtASecondSignal) {
  platform::thumbnails::samples::writeFile(vault() / "taken.txt", "kept");
  const std::string small = "0123456789";
  const std::string big(4 * HeldCopy::kStep, 'b');
  // "small.txt" (the first batch) waits in its last step, "big.bin" (the second) in its second.
  Gate first, second;
  FilePersistence::setCopyStepForTesting(HeldCopy::kStep,
                                         {.atStep = [&](uint64_t copied, const std::atomic<bool>*) {
                                           if (copied == small.size()) first.hold();
                                           if (copied == HeldCopy::kStep) second.hold();
                                         }});
  std::atomic<bool> firstEnded{false}, secondEnded{false};
  FilePersistence::shared()->importFiles({source("taken.txt", "new"), source("small.txt", small)},
                                         [&](bool) { firstEnded = true; });
  FilePersistence::shared()->importFiles({source("big.bin", big)},
                                         [&](bool) { secondEnded = true; });
  first.waitUntilHeld();
  second.waitUntilHeld();
  std::vector<FilePersistence::NotImported> left;
  std::thread stop(
      [&] { left = FilePersistence::shared()->finishImports(std::chrono::minutes(5)); });
  while (!FilePersistence::shared()->stopWaits()) std::this_thread::yield();
  first.release();
  runMainUntil([&] { return firstEnded.load(); });
  const FilePersistence::NotImported failed{"taken.txt",
                                            "a file of that name is already in the vault"};
  EXPECT_EQ(FilePersistence::shared()->notImported(),
            (std::vector<FilePersistence::NotImported>{failed, {"big.bin", ""}}));
  second.release();
  stop.join();
  EXPECT_EQ(left, std::vector<FilePersistence::NotImported>{failed});
  EXPECT_TRUE(FilePersistence::shared()->notImported().empty());
  EXPECT_TRUE(FilePersistence::shared()->unreadFailures().files.empty())
      << "the stop named it: it is not named again";
  runMainUntil([&] { return secondEnded.load(); });
  FilePersistence::setCopyStepForTesting(0);
  EXPECT_EQ(read(vault() / "small.txt"), small);
  EXPECT_EQ(read(vault() / "big.bin"), big);
}

// A failed copy of a batch that ended before the stop is named by it until the person has read it:
// while its report has not run (it ended in the instant before the stop: the main loop will not
// run it), and once it has run, until the screen says it was read. Reading covers only the reports
// that have run.
TEST_F(FilePersistenceStopTest, AFailedCopyIsNamedAtAStopUntilThePersonHasReadIt) {
  platform::thumbnails::samples::writeFile(vault() / "one.txt", "kept");
  platform::thumbnails::samples::writeFile(vault() / "two.txt", "kept");
  const FilePersistence::NotImported one{"one.txt", "a file of that name is already in the vault"};
  const FilePersistence::NotImported two{"two.txt", "a file of that name is already in the vault"};
  auto unread = [] { return FilePersistence::shared()->unreadFailures().files; };
  std::atomic<bool> oneReported{false}, twoReported{false};
  FilePersistence::shared()->importFiles({source("one.txt", "new")},
                                         [&](bool) { oneReported = true; });
  // Ended, its report not run yet.
  while (unread().empty()) std::this_thread::yield();
  EXPECT_FALSE(oneReported.load());
  EXPECT_TRUE(FilePersistence::shared()->finishImports(std::chrono::milliseconds(0)).empty());
  EXPECT_EQ(unread(), std::vector<FilePersistence::NotImported>{one});
  EXPECT_EQ(FilePersistence::shared()->notImported(),
            std::vector<FilePersistence::NotImported>{one});
  FilePersistence::shared()->failuresRead();
  EXPECT_EQ(unread(), std::vector<FilePersistence::NotImported>{one}) << "not shown yet";

  runMainUntil([&] { return oneReported.load(); });
  EXPECT_EQ(unread(), std::vector<FilePersistence::NotImported>{one}) << "shown, not read";
  FilePersistence::shared()->importFiles({source("two.txt", "new")},
                                         [&](bool) { twoReported = true; });
  auto holds = [](const std::vector<FilePersistence::NotImported>& files,
                  const FilePersistence::NotImported& file) {
    return std::find(files.begin(), files.end(), file) != files.end();
  };
  while (!holds(unread(), two)) std::this_thread::yield();
  EXPECT_EQ(unread(), (std::vector<FilePersistence::NotImported>{one, two}));
  FilePersistence::shared()->failuresRead();
  EXPECT_EQ(unread(), std::vector<FilePersistence::NotImported>{two});
  runMainUntil([&] { return twoReported.load(); });
  FilePersistence::shared()->failuresRead();
  EXPECT_TRUE(unread().empty());
  EXPECT_TRUE(FilePersistence::shared()->notImported().empty());
}

// Whoever acts on a failed copy's console line finds the failure told, with why, and only once:
// it is recorded (and the file done with) before the line is printed. What is looked at is the
// state once the line is on the console.
TEST_F(FilePersistenceStopTest, AFailedCopyIsToldWithWhyByTheTimeItsLineIsPrinted) {
  platform::thumbnails::samples::writeFile(vault() / "taken.txt", "kept");
  const std::string big(4 * HeldCopy::kStep, 'b');
  Gate gate;
  std::vector<std::vector<FilePersistence::NotImported>> seen;  // by the copying thread, then read
  std::vector<std::string> lastLines;
  FilePersistence::setCopyStepForTesting(
      HeldCopy::kStep, {.atStep =
                            [&](uint64_t copied, const std::atomic<bool>*) {
                              if (copied == HeldCopy::kStep) gate.hold();
                            },
                        .printed =
                            [&](const std::string&) {
                              seen.push_back(FilePersistence::shared()->notImported());
                              const std::vector<std::string> lines = app_.app()->consoleLines();
                              lastLines.push_back(lines.empty() ? "" : lines.back());
                            }});
  std::atomic<bool> completed{false};
  FilePersistence::shared()->importFiles({source("taken.txt", "new"), source("big.bin", big)},
                                         [&](bool) { completed = true; });
  gate.waitUntilHeld();
  const FilePersistence::NotImported failed{"taken.txt",
                                            "a file of that name is already in the vault"};
  EXPECT_EQ(seen,
            (std::vector<std::vector<FilePersistence::NotImported>>{{failed, {"big.bin", ""}}}));
  EXPECT_EQ(lastLines,
            std::vector<std::string>{
                "Import skipped \"taken.txt\": a file of that name is already in the vault"});
  gate.release();
  runMainUntil([&] { return completed.load(); });
  FilePersistence::setCopyStepForTesting(0);
}

// Files refused before any batch saw them stay unread under their own number, whatever reports
// are read meanwhile, until that number is read; a stop names them meanwhile.
TEST_F(FilePersistenceStopTest, RefusedFilesStayUnreadUntilTheirNumberIsRead) {
  using Files = std::vector<FilePersistence::NotImported>;
  const FilePersistence::NotImported a{"a.txt", "a file of that name is already in the vault"};
  const FilePersistence::NotImported b{"b.txt", "an earlier file of this upload has that name"};
  FilePersistence& persistence = *FilePersistence::shared();
  const uint64_t first = persistence.holdRefused({a});
  const uint64_t second = persistence.holdRefused({b});
  EXPECT_NE(first, second);
  EXPECT_EQ(persistence.unreadFailures().files, (Files{a, b}));
  EXPECT_EQ(persistence.notImported(), (Files{a, b}));
  persistence.failuresRead();
  EXPECT_EQ(persistence.unreadFailures().files, (Files{a, b})) << "not the app's reports";
  EXPECT_EQ(persistence.unreadRefused(second), Files{b});
  persistence.refusedRead(first);
  EXPECT_EQ(persistence.unreadFailures().files, Files{b});
  EXPECT_TRUE(persistence.unreadRefused(first).empty());
  persistence.refusedRead(second);
  EXPECT_TRUE(persistence.unreadFailures().files.empty());

  // Numbers are shared with the batches, but a refusal's reading never reads a batch's failure.
  const uint64_t third = persistence.holdRefused({a});
  std::atomic<bool> reported{false};
  persistence.importFiles({*platform::URL::parse("https://example.com/c.txt")},
                          [&](bool) { reported = true; });
  runMainUntil([&] { return reported.load(); });
  const FilePersistence::NotImported c{"c.txt", "not a file on this device"};
  EXPECT_EQ(persistence.unreadFailures().files, (Files{a, c}));
  persistence.refusedRead(third + 1);
  EXPECT_EQ(persistence.unreadFailures().files, (Files{a, c}));
  EXPECT_TRUE(persistence.unreadRefused(third + 1).empty());
  persistence.refusedRead(third);
  persistence.failuresRead();
  EXPECT_TRUE(persistence.unreadFailures().files.empty());
}

// The unread failures held by name are bounded: the most held (each a failed copy) are all named,
// one more is counted instead; reading drops both once their reports have run.
TEST_F(FilePersistenceStopTest, UnreadFailuresAreHeldByNameUpToTheirBoundAndCountedPastIt) {
  const struct {
    size_t failures;
    size_t named;
    size_t more;
  } rows[] = {
      {FilePersistence::kHeldUnread, FilePersistence::kHeldUnread, 0},
      {FilePersistence::kHeldUnread + 1, FilePersistence::kHeldUnread, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.failures);
    // Addresses that are not files fail at once, without touching the disk.
    std::vector<platform::URL> urls;
    for (size_t i = 0; i < row.failures; ++i) {
      urls.push_back(*platform::URL::parse("https://example.com/f" + std::to_string(i)));
    }
    std::atomic<bool> reported{false};
    FilePersistence::shared()->importFiles(urls, [&](bool) { reported = true; });
    runMainUntil([&] { return reported.load(); });
    const FilePersistence::UnreadFailures unread = FilePersistence::shared()->unreadFailures();
    EXPECT_EQ(unread.files.size(), row.named);
    EXPECT_EQ(unread.more, row.more);
    ASSERT_FALSE(unread.files.empty());
    EXPECT_EQ(unread.files.back(),
              (FilePersistence::NotImported{"f" + std::to_string(row.named - 1),
                                            "not a file on this device"}));
    FilePersistence::shared()->failuresRead();
    EXPECT_TRUE(FilePersistence::shared()->unreadFailures().files.empty());
    EXPECT_EQ(FilePersistence::shared()->unreadFailures().more, 0u);
  }
}

}  // namespace

namespace {

// The names of an upload the vault did not take, as its page gives them in pieces: a piece joins
// the number it names while that number takes the names of one upload (kHeldPerNumber), else it
// gets one of its own; the number keeps its reason once; a name is kept up to kMaxHeldName bytes
// (the longest whole, one byte more cut at a character's start); one console line a piece.
TEST_F(FilePersistenceStopTest, AHoldIsBoundedByNameNumberAndReasonAndSaysItselfInOneLine) {
  using Files = std::vector<FilePersistence::NotImported>;
  FilePersistence& persistence = *FilePersistence::shared();
  const std::string why = "the vault was locked";
  const FilePersistence::Held first = persistence.holdNotTaken({"a.txt", "b.txt"}, why);
  ASSERT_GT(first.number, 0u);
  EXPECT_EQ(first.kept, 2u);
  EXPECT_EQ(app_.app()->consoleLines(),
            std::vector<std::string>{"Import skipped 2 files: \"a.txt\", \"b.txt\": " + why});
  // A later piece of the same upload joins it, under the number's own reason.
  const FilePersistence::Held joined =
      persistence.holdNotTaken({"c.txt"}, "another reason", first.number);
  EXPECT_EQ(joined.number, first.number);
  EXPECT_EQ(persistence.unreadRefused(first.number),
            (Files{{"a.txt", why}, {"b.txt", why}, {"c.txt", why}}));
  EXPECT_EQ(app_.app()->consoleLines().size(), 2u);

  // The longest name kept whole, and one byte more cut where a character starts.
  const std::string accent = "\xC3\xA9";
  const struct {
    std::string name;
    std::string kept;
  } names[] = {
      {std::string(FilePersistence::kMaxHeldName, 'x'),
       std::string(FilePersistence::kMaxHeldName, 'x')},
      {std::string(FilePersistence::kMaxHeldName - 2, 'x') + accent,
       std::string(FilePersistence::kMaxHeldName - 2, 'x') + accent},
      {std::string(FilePersistence::kMaxHeldName - 1, 'x') + accent,
       std::string(FilePersistence::kMaxHeldName - 3, 'x') + "..."},
      {std::string(FilePersistence::kMaxHeldName - 4, 'x') + accent + "yyy",
       std::string(FilePersistence::kMaxHeldName - 4, 'x') + "..."},
  };
  for (const auto& n : names) {
    const FilePersistence::Held held = persistence.holdNotTaken({n.name}, why);
    ASSERT_GT(held.number, 0u);
    EXPECT_EQ(persistence.unreadRefused(held.number), (Files{{n.kept, why}})) << n.name.size();
    EXPECT_LE(n.kept.size(), FilePersistence::kMaxHeldName);
    persistence.refusedRead(held.number);
  }

  // The names of one upload under one number, and not one more.
  const std::vector<std::string> rest(FilePersistence::kHeldPerNumber - 3, "n");
  const FilePersistence::Held full = persistence.holdNotTaken(rest, why, first.number);
  EXPECT_EQ(full.number, first.number);
  // One more name goes to a number of its own, which the full list has no room for: it is
  // counted, and there is no number to read.
  const FilePersistence::Held past = persistence.holdNotTaken({"z.txt"}, why, first.number);
  EXPECT_EQ(past.number, 0u);
  EXPECT_EQ(past.notKept, 1u);
  // The list held what it had room for; the rest were counted, and the piece's line said so.
  EXPECT_EQ(full.kept + full.notKept, rest.size());
  EXPECT_EQ(persistence.unreadFailures().files.size(), FilePersistence::kHeldUnread);
  EXPECT_EQ(persistence.unreadFailures().more, full.notKept + past.notKept);
  const std::string line = app_.app()->consoleLines().back();
  EXPECT_TRUE(
      line.starts_with("Import skipped \"z.txt\": the vault was locked (1 of them not kept"))
      << line;
  persistence.refusedRead(first.number);
  persistence.failuresRead();
  EXPECT_TRUE(persistence.unreadFailures().files.empty());
}

// A failed copy is always held by name: when the unread list is full of names pages gave, the
// newest of them gives way and is counted.
TEST_F(FilePersistenceStopTest, AFailedCopyTakesThePlaceOfANamePagesGave) {
  FilePersistence& persistence = *FilePersistence::shared();
  const std::vector<std::string> names(FilePersistence::kHeldUnread, "given.txt");
  const FilePersistence::Held held = persistence.holdNotTaken(names, "the vault was locked");
  ASSERT_EQ(held.kept, FilePersistence::kHeldUnread);
  std::atomic<bool> reported{false};
  persistence.importFiles({*platform::URL::parse("https://example.com/f.txt")},
                          [&](bool) { reported = true; });
  runMainUntil([&] { return reported.load(); });
  const FilePersistence::UnreadFailures unread = persistence.unreadFailures();
  ASSERT_EQ(unread.files.size(), FilePersistence::kHeldUnread);
  EXPECT_EQ(unread.files.back(),
            (FilePersistence::NotImported{"f.txt", "not a file on this device"}));
  EXPECT_EQ(unread.more, 1u);
  persistence.refusedRead(held.number);
  persistence.failuresRead();
  EXPECT_TRUE(persistence.unreadFailures().files.empty());
}

}  // namespace
