// What a thumbnail costs at the edges of its bounds: the largest pictures people keep, taken whole,
// and the costliest files a hostile sender can make within the bounds. Each row makes one
// thumbnail (250 pixels) from a file, as the vault does, and reports its CPU time (the benchmark's
// CPU column) and, apart from it, the peak memory the step adds (measured in a forked child). A row
// whose outcome is wrong (an honest picture refused, a hostile one past the budget) fails; memory
// is judged against the decode budget in every build, time only in an optimised one.
//
// Pictures are one flat colour, made at run time (libjpeg and zlib, row by row): the decoders'
// memory does not depend on what the pixels show, and their time little. VELLUM_BENCH_SMOKE=1
// makes them small.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/judge_time.h"
#include "bench/peak_memory.h"
#include "platform/thumbnails/image_codec.h"
#include "platform/thumbnails/sample_files.h"
#include "platform/thumbnails/thumbnail_maker.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace samples = platform::thumbnails::samples;
namespace thumbnails = platform::thumbnails;
using bench_support::kJudgeTime;
using bench_support::PeakGrowthMiB;

bool Smoke() {
  const char* s = std::getenv("VELLUM_BENCH_SMOKE");
  return s != nullptr && std::strcmp(s, "1") == 0;
}

const fs::path& Dir() {
  static auto* dir = new testing_support::TempDir;
  return dir->path();
}

// Memory a thumbnail may add: the decode budget, the file read whole, and what the process
// itself takes to start the decoders (poppler's fonts, stb's tables): 32 MiB.
double MemoryAllowedMiB(const fs::path& file) {
  const double fileMiB = static_cast<double>(fs::file_size(file)) / (1 << 20);
  return static_cast<double>(thumbnails::kMaxDecodeMemory >> 20) +
         (fileMiB <= (thumbnails::kMaxDecodedFileSize >> 20) ? fileMiB : 0) + 32;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One thumbnail of `file` per iteration; `taken` says whether it must be made. `cpuSeconds` is the
// promise for an optimised build (0: none).
void Thumbnail(benchmark::State& state, const fs::path& file, bool taken, double cpuSeconds) {
  absl::StatusOr<thumbnails::Thumbnail> made = absl::UnknownError("not run");
  double fastest = 1e9;
  for (auto _ : state) {
    const double start = ThreadCpuSeconds();
    made = thumbnails::makeThumbnail(file, 250);
    fastest = std::min(fastest, ThreadCpuSeconds() - start);
    benchmark::DoNotOptimize(made);
  }
  state.counters["cpu_s"] = fastest;
  if (made.ok() != taken) {
    const std::string why =
        taken ? "refused: " + made.status().ToString() : "a file past the bounds was taken";
    state.SkipWithError(why.c_str());
    return;
  }
  const double grown =
      PeakGrowthMiB([&] { benchmark::DoNotOptimize(thumbnails::makeThumbnail(file, 250)); });
  state.counters["peak_growth_MiB"] = grown;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(file)) / (1 << 20);
  if (grown > MemoryAllowedMiB(file)) {
    state.SkipWithError("the thumbnail took more memory than its budget");
    return;
  }
  if (kJudgeTime && cpuSeconds > 0 && fastest > cpuSeconds) {
    state.SkipWithError("the thumbnail took more CPU time than its promise");
  }
}

fs::path Write(const std::string& name, const std::function<std::string()>& make) {
  const fs::path path = Dir() / name;
  if (!fs::exists(path)) samples::writeFile(path, make());
  return path;
}

// 16320 x 12240: what a 200-megapixel phone camera writes.
int PhotoWidth() { return Smoke() ? 2040 : 16320; }
int PhotoHeight() { return Smoke() ? 1530 : 12240; }

void BM_Photo200MegapixelBaseline(benchmark::State& state) {
  Thumbnail(state,
            Write("photo.jpg", [] { return samples::flatJpeg(PhotoWidth(), PhotoHeight()); }), true,
            1.0);
}

// The same photo saved progressive: every coefficient is kept until the last scan (571 MiB).
void BM_Photo200MegapixelProgressive(benchmark::State& state) {
  Thumbnail(
      state,
      Write("progressive.jpg",
            [] { return samples::flatJpeg(PhotoWidth(), PhotoHeight(), /*progressive=*/true); }),
      true, 0);
}

// ... with its last scan repeated up to the scan bound: the most walks of the picture allowed.
void BM_Photo200MegapixelProgressiveAtTheScanBound(benchmark::State& state) {
  Thumbnail(state,
            Write("scans.jpg",
                  [] {
                    return samples::withScanCount(
                        samples::flatJpeg(PhotoWidth(), PhotoHeight(), /*progressive=*/true),
                        thumbnails::kMaxJpegScans);
                  }),
            true, 0);
}

// A 600-dpi A3 colour scan, 7016 x 9920, as PNG: decoded whole by stb_image.
void BM_ScanA3At600DpiPng(benchmark::State& state) {
  Thumbnail(
      state,
      Write("scan.png",
            [] { return Smoke() ? samples::flatPng(1754, 2480) : samples::flatPng(7016, 9920); }),
      true, 0);
}

// The largest baseline JPEG libjpeg reads, 65500 x 65500, declared by a file of a few bytes: its
// output at 1/8 is 8188 x 8188 and every block is walked.
void BM_HostileLargestBaselineJpeg(benchmark::State& state) {
  const int side = Smoke() ? 8000 : 65500;
  Thumbnail(
      state,
      Write("declared.jpg",
            [side] { return samples::withDeclaredSize(samples::flatJpeg(64, 64), side, side); }),
      true, 0);
}

// A progressive JPEG declaring as much as the budget holds (4:2:0, 16320 x 13400: 626 MiB of
// coefficients) in a file of a few bytes: the most memory a JPEG can make us take.
void BM_HostileProgressiveJpegAtTheBudget(benchmark::State& state) {
  const int height = Smoke() ? 1530 : 13400;
  Thumbnail(state,
            Write("declared-progressive.jpg",
                  [height] {
                    return samples::withDeclaredSize(samples::flatJpeg(64, 64, true), PhotoWidth(),
                                                     height);
                  }),
            true, 0);
}

// A PDF of the largest size opened whose cross-reference table cannot be found: poppler reads it
// through to rebuild it (zeros after the document, as a hole).
void BM_HostilePdfWithoutCrossReferences(benchmark::State& state) {
  const fs::path path = Dir() / "damaged.pdf";
  if (!fs::exists(path)) {
    std::string pdf = samples::samplePdf();
    pdf.resize(pdf.find("startxref"));  // the trailer stays, the way to the table is gone
    samples::writeFile(path, pdf);
    fs::resize_file(path, Smoke() ? (16 << 20) : thumbnails::kMaxPdfFileSize);
  }
  Thumbnail(state, path, true, 0);
}

BENCHMARK(BM_Photo200MegapixelBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Photo200MegapixelProgressive)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Photo200MegapixelProgressiveAtTheScanBound)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_ScanA3At600DpiPng)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HostileLargestBaselineJpeg)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HostileProgressiveJpegAtTheBudget)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HostilePdfWithoutCrossReferences)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
