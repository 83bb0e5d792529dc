// Import and thumbnails beside the tools a person would compare them with, in one run:
// - importing 1,000 files of 256 KiB into the vault (one batch, synced at its end) beside
//   `cp -r` of the same folder followed by `sync`;
// - thumbnails (250 x 250) of 100 photos of 12 megapixels beside `vipsthumbnail --size 250` over
//   the same files, once made one after the other (as vips does) and once through the thumbnail
//   fetcher on the threaded runtime, as the app makes them.
// Times are wall-clock per iteration (manual time, set-up excluded). VELLUM_BENCH_SMOKE=1 uses 20
// files of 16 KiB and 2 photos of half a megapixel.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/file_persistence.h"
#include "app/thumbnail_fetcher.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/semaphore.h"
#include "platform/foundation/container.h"
#include "platform/storage/file_system.h"
#include "platform/thumbnails/sample_files.h"
#include "platform/thumbnails/thumbnail_maker.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace samples = platform::thumbnails::samples;
using Clock = std::chrono::steady_clock;

bool smoke() {
  const char* s = std::getenv("VELLUM_BENCH_SMOKE");
  return s != nullptr && std::strcmp(s, "1") == 0;
}

struct Sizes {
  int files = smoke() ? 20 : 1000;
  size_t fileBytes = smoke() ? 16u << 10 : 256u << 10;
  int photos = smoke() ? 2 : 100;
  int photoWidth = smoke() ? 816 : 4000;
  int photoHeight = smoke() ? 612 : 3000;
};

// Runs a program without a shell; its exit status (-1 when it could not start).
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One work folder for the whole run, under $TMPDIR, removed at exit.
const fs::path& workDir() {
  static const fs::path* dir = [] {
    std::string pattern = (fs::temp_directory_path() / "vellum-import-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    auto* p = new fs::path(pattern);
    std::atexit([] { fs::remove_all(workDir()); });
    return p;
  }();
  return *dir;
}

// The folder of files to import, made once.
const std::vector<fs::path>& sourceFiles() {
  static const std::vector<fs::path>* files = [] {
    Sizes sizes;
    const fs::path dir = workDir() / "picked";
    fs::create_directories(dir);
    std::string content(sizes.fileBytes, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
    auto* list = new std::vector<fs::path>;
    for (int i = 0; i < sizes.files; ++i) {
      list->push_back(dir / ("file-" + std::to_string(i) + ".bin"));
      content[0] = static_cast<char>(i);
      samples::writeFile(list->back(), content);
    }
    return list;
  }();
  return *files;
}

// The photos, made once: one encoded, copied under many names.
const std::vector<fs::path>& photos() {
  static const std::vector<fs::path>* files = [] {
    Sizes sizes;
    const fs::path dir = workDir() / "photos";
    fs::create_directories(dir);
    const std::string jpeg =
        samples::sampleJpeg(sizes.photoWidth, sizes.photoHeight, samples::Pattern::kPhoto, 3, 92);
    auto* list = new std::vector<fs::path>;
    for (int i = 0; i < sizes.photos; ++i) {
      list->push_back(dir / ("IMG_" + std::to_string(1000 + i) + ".jpg"));
      samples::writeFile(list->back(), jpeg);
    }
    return list;
  }();
  return *files;
}

void BM_CpRecursiveThenSync(benchmark::State& state) {
  const fs::path source = sourceFiles().front().parent_path();
  const fs::path dest = workDir() / "cp-copy";
  for (auto _ : state) {
    fs::remove_all(dest);
    run({"sync"});
    const auto start = Clock::now();
    if (run({"cp", "-r", source.string(), dest.string()}) != 0 || run({"sync"}) != 0) {
      state.SkipWithError("cp or sync failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["files"] = static_cast<double>(sourceFiles().size());
}

void BM_ImportIntoVault(benchmark::State& state) {
  auto runtime = std::make_shared<platform::dispatch::ManualRuntime>();
  platform::dispatch::ScopedRuntime scoped(runtime);
  platform::Container::setRoot(workDir() / "container");
  auto storage = platform::storage::FileSystem::shared();
  std::vector<platform::URL> urls;
  for (const fs::path& p : sourceFiles()) urls.push_back(*platform::URL::fileURL(p));
  for (auto _ : state) {
    fs::remove_all(storage->outputsPath());
    (void)storage->createDirectoriesIfNeeded();
    run({"sync"});
    bool success = false;
    const auto start = Clock::now();
    FilePersistence::shared()->importBatch(urls, [&](bool ok) { success = ok; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    runtime->runUntilIdle();
    if (!success) {
      state.SkipWithError("import failed");
      break;
    }
  }
  platform::Container::setRoot({});
  state.counters["files"] = static_cast<double>(urls.size());
}

void BM_VipsThumbnail(benchmark::State& state) {
  const fs::path out = workDir() / "vips-out";
  fs::create_directories(out);
  std::vector<std::string> args = {"vipsthumbnail", "--size", "250", "-o",
                                   (out / "%s_tn.jpg").string()};
  for (const fs::path& p : photos()) args.push_back(p.string());
  for (auto _ : state) {
    const auto start = Clock::now();
    if (run(args) != 0) {
      state.SkipWithError("vipsthumbnail failed (is libvips-tools installed?)");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["photos"] = static_cast<double>(photos().size());
}

void BM_ThumbnailsOneAfterAnother(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const fs::path& p : photos()) {
      auto t = platform::thumbnails::makeThumbnail(p, 250);
      if (!t.ok()) {
        state.SkipWithError("thumbnail failed");
        return;
      }
      benchmark::DoNotOptimize(t->data.data());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["photos"] = static_cast<double>(photos().size());
}

void BM_ThumbnailFetcherThreaded(benchmark::State& state) {
  auto runtime = std::make_shared<platform::dispatch::ThreadedRuntime>();
  platform::dispatch::ScopedRuntime scoped(runtime);
  std::vector<platform::URL> urls;
  for (const fs::path& p : photos()) urls.push_back(*platform::URL::fileURL(p));
  for (auto _ : state) {
    auto fetcher = ThumbnailFetcher::make();  // a cold cache each time
    std::atomic<size_t> left{urls.size()};
    const auto start = Clock::now();
    for (const platform::URL& u : urls) {
      fetcher->fetchThumbnail(u, [&](const ThumbnailFetcher::Image&) {
        if (--left == 0) runtime->stopMainLoop();
      });
    }
    runtime->runMainLoop();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["photos"] = static_cast<double>(urls.size());
}

BENCHMARK(BM_CpRecursiveThenSync)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImportIntoVault)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VipsThumbnail)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ThumbnailsOneAfterAnother)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_ThumbnailFetcherThreaded)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
