// Counting the heap of a benchmark program: including this header (in one source of the program)
// puts counting wrappers around malloc and its siblings, so that the heap in use and its highest
// point are known at any moment, on every thread. PeakHeapGrowthMiB(step) is the heap `step`
// adds at its highest, less what was in use before it: what a reader builds, free of the
// allocator's arenas and of pages the kernel has not taken back, which the resident set counts.
#ifndef BENCH_COUNTED_HEAP_H_
#define BENCH_COUNTED_HEAP_H_

#include <malloc.h>
#include <stdlib.h>
// The compiler's declaration of posix_memalign (in its SSE headers, which abseil's hash tables
// include) is not marked noexcept as the C library's is: it must come before the definition
// below, which is marked as the C library's, whatever a source includes after this.
#if __has_include(<mm_malloc.h>)
#include <mm_malloc.h>
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace bench_support {

inline std::atomic<int64_t> heapInUse{0};
inline std::atomic<int64_t> heapPeak{0};
// Whether blocks are counted now. A program whose timed rows should not pay for the count turns
// it off and on around what it measures (CountHeap): the bytes in use are then what was taken
// less what was given back while counting, so only differences read while it is on mean anything
// (RestartHeapPeak, then HeapPeakAboveMiB), and they mean what they mean when every block is
// counted: a block taken before and given back during the step lowers the count as it lowers the
// heap.
inline std::atomic<bool> heapCounted{true};

inline void CountHeap(bool on) { heapCounted.store(on); }

inline void NoteHeap(void* block, bool taken) {
  if (block == nullptr || !heapCounted.load(std::memory_order_relaxed)) return;
  const auto size = static_cast<int64_t>(malloc_usable_size(block));
  const int64_t now = heapInUse.fetch_add(taken ? size : -size) + (taken ? size : -size);
  int64_t peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
}

// The heap's highest point starts again from what is in use now; the bytes in use are returned.
inline int64_t RestartHeapPeak() {
  const int64_t now = heapInUse.load();
  heapPeak.store(now);
  return now;
}

// The heap's highest point since `before` (RestartHeapPeak's answer), in MiB above it.
inline double HeapPeakAboveMiB(int64_t before) {
  return static_cast<double>(heapPeak.load() - before) / (1 << 20);
}

// The heap `step` adds at its highest, in MiB.
template <typename Step>
double PeakHeapGrowthMiB(Step step) {
  const int64_t before = RestartHeapPeak();
  step();
  return HeapPeakAboveMiB(before);
}

}  // namespace bench_support

extern "C" {
void* malloc(size_t size) {
  void* block = __libc_malloc(size);
  bench_support::NoteHeap(block, true);
  return block;
}
void* calloc(size_t count, size_t size) {
  void* block = __libc_calloc(count, size);
  bench_support::NoteHeap(block, true);
  return block;
}
void* realloc(void* block, size_t size) {
  bench_support::NoteHeap(block, false);
  void* moved = __libc_realloc(block, size);
  bench_support::NoteHeap(moved != nullptr ? moved : (size == 0 ? nullptr : block), true);
  return moved;
}
void free(void* block) {
  bench_support::NoteHeap(block, false);
  __libc_free(block);
}
void* memalign(size_t alignment, size_t size) {
  void* block = __libc_memalign(alignment, size);
  bench_support::NoteHeap(block, true);
  return block;
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  *out = memalign(alignment, size);
  return *out != nullptr ? 0 : 12;  // ENOMEM
}
}

#endif  // BENCH_COUNTED_HEAP_H_
