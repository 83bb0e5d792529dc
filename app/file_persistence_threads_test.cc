// Two import batches at once on real threads: every name ends up in the vault once, whole, from one
// of them, and each batch reports on the main loop.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/file_persistence.h"
#include "gtest/gtest.h"
#include "platform/dispatch/runtime.h"
#include "platform/storage/file_system.h"
#include "platform/thumbnails/sample_files.h"
#include "platform/uikit/application.h"
#include "testing/temp_container.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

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

}  // namespace
