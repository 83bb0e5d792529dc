// Thumbnails on real threads: requests from a background queue, generation in parallel, delivery
// and cache writes on the main loop.
#include <atomic>
#include <string>
#include <vector>

#include "app/thumbnail_fetcher.h"
#include "gtest/gtest.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"
#include "platform/thumbnails/sample_files.h"
#include "platform/uikit/application.h"
#include "testing/temp_dir.h"

namespace {

TEST(ThumbnailFetcherThreadsTest, ParallelRequestsFromABackgroundQueueAllArriveOnTheMainLoop) {
  auto runtime = std::make_shared<platform::dispatch::ThreadedRuntime>();
  platform::dispatch::ScopedRuntime scoped(runtime);
  platform::uikit::ScopedApplication app;
  testing_support::TempDir dir;
  std::vector<platform::URL> urls;
  for (int i = 0; i < 8; ++i) {
    const auto path = dir / ("photo" + std::to_string(i) + ".jpg");
    platform::thumbnails::samples::writeFile(
        path, platform::thumbnails::samples::sampleJpeg(400 + i, 300));
    urls.push_back(*platform::URL::fileURL(path));
  }
  urls.push_back(*platform::URL::fileURL(dir / "missing.jpg"));
  auto fetcher = ThumbnailFetcher::make();
  std::atomic<int> delivered{0};
  std::atomic<int> offMain{0};
  // Twice each, asked from a background queue as the folder view model does.
  platform::dispatch::globalQueue(platform::dispatch::QoS::kUserInitiated)->async([&] {
    for (int round = 0; round < 2; ++round) {
      for (const auto& url : urls) {
        fetcher->fetchThumbnail(url, [&](const ThumbnailFetcher::Image& image) {
          if (!platform::dispatch::isMainThread() || !image) ++offMain;
          if (++delivered == static_cast<int>(2 * urls.size())) runtime->stopMainLoop();
        });
      }
    }
  });
  runtime->runMainLoop();
  EXPECT_EQ(delivered.load(), 18);
  EXPECT_EQ(offMain.load(), 0);
  EXPECT_EQ(fetcher->cacheCount(), 8u);
}

}  // namespace
