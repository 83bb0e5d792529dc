// Throughput of async onto a serial queue of the threaded runtime, beside the floor: a plain queue
// of std::function guarded by a mutex and a condition variable, drained by one thread. Both post a
// batch of small items from the benchmark thread and wait for the last one; "items/s" is the
// figure to compare. VELLUM_BENCH_SMOKE=1 makes the batches small.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/semaphore.h"

namespace {

using platform::dispatch::QoS;
using platform::dispatch::QueuePtr;
using platform::dispatch::Semaphore;
using platform::dispatch::ThreadedRuntime;

int batchSize() {
  const char* smoke = std::getenv("VELLUM_BENCH_SMOKE");
  return smoke != nullptr && std::strcmp(smoke, "1") == 0 ? 1'000 : 100'000;
}

void reportItems(benchmark::State& state, int batch) {
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * batch,
                                                 benchmark::Counter::kIsRate);
}

void BM_SerialQueueAsync(benchmark::State& state) {
  const int batch = batchSize();
  auto runtime = std::make_shared<ThreadedRuntime>();
  QueuePtr queue = runtime->makeSerialQueue("bench", QoS::kDefault);
  long counter = 0;  // touched only on the queue
  for (auto _ : state) {
    Semaphore done;
    for (int i = 0; i < batch - 1; ++i) queue->async([&counter] { ++counter; });
    queue->async([&counter, done]() mutable {
      ++counter;
      done.signal();
    });
    done.wait();
  }
  benchmark::DoNotOptimize(counter);
  reportItems(state, batch);
}
BENCHMARK(BM_SerialQueueAsync)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: what any queue of std::function with one consumer thread costs.
class PlainQueue {
 public:
  PlainQueue() : worker_([this] { run(); }) {}
  ~PlainQueue() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    worker_.join();
  }
  void post(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(work));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    while (true) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !items_.empty(); });
        if (items_.empty()) return;
        work = std::move(items_.front());
        items_.pop_front();
      }
      work();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> items_;
  bool stopping_ = false;
  std::thread worker_;
};

void BM_MutexConditionVariableQueue(benchmark::State& state) {
  const int batch = batchSize();
  PlainQueue queue;
  long counter = 0;  // touched only on the worker
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    for (int i = 0; i < batch - 1; ++i) queue.post([&counter] { ++counter; });
    queue.post([&] {
      ++counter;
      std::lock_guard<std::mutex> lock(mu);
      finished = true;
      cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return finished; });
  }
  benchmark::DoNotOptimize(counter);
  reportItems(state, batch);
}
BENCHMARK(BM_MutexConditionVariableQueue)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// What work pays to check a processor-time fuse on the real clock (a flag the watcher raises),
// beside reading the thread's processor clock, which is what each check cost before.
void BM_CpuFuseCheck(benchmark::State& state) {
  const auto clock = platform::Clock::system();
  platform::CpuFuse fuse(*clock, std::chrono::hours(1));
  for (auto _ : state) benchmark::DoNotOptimize(fuse.blown());
}
BENCHMARK(BM_CpuFuseCheck);

// Arming a fuse on the real clock: one reading of the thread's clock and a place in the watcher.
void BM_CpuFuseMake(benchmark::State& state) {
  const auto clock = platform::Clock::system();
  for (auto _ : state) {
    platform::CpuFuse fuse(*clock, std::chrono::milliseconds(40));
    benchmark::DoNotOptimize(fuse.blown());
  }
}
BENCHMARK(BM_CpuFuseMake);

void BM_ThreadCpuClockRead(benchmark::State& state) {
  const auto clock = platform::Clock::system();
  for (auto _ : state) benchmark::DoNotOptimize(clock->threadCpuTime());
}
BENCHMARK(BM_ThreadCpuClockRead);

BENCHMARK_MAIN();
