#include "platform/foundation/process_allocator.h"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <new>

namespace platform {

void keepFreedMemoryForReuse() {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

size_t freeHeapBytes() { return mallinfo2().fordblks; }

bool trimIsDueAfterABurst(size_t freeBefore, size_t freeNow) {
  // A trim gives back every free page of every arena: only when what was free before the burst
  // is little does that come to what the burst freed. Past it, the heap kept before the burst
  // (the program's, for its event programs) would go too, and the burst's freed memory joins it.
  if (freeBefore > kFreeHeapLeftBeforeATrim) return false;
  return freeNow > freeBefore;
}

bool handFreedMemoryBack(size_t freeBefore) {
  if (!trimIsDueAfterABurst(freeBefore, freeHeapBytes())) return false;
  malloc_trim(0);
  return true;
}

void adviseLargePages(const void* data, size_t bytes) {
  constexpr uintptr_t kBlock = uintptr_t{2} << 20;
  if (data == nullptr || bytes < 2 * kBlock) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + kBlock - 1) & ~(kBlock - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kBlock - 1);
  if (end <= start) return;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the address of memory the caller owns.
  madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

namespace {
std::atomic<uint64_t> largeBlocksTaken_{0};
std::atomic<uint64_t> largeBytesHeld_{0};
std::atomic<uint64_t> largeBytesPeak_{0};
}  // namespace

void* takeLargeBlocks(size_t bytes) {
  // Mapped a block longer, so that a block's edge falls inside; what lies before and after the
  // aligned run is given back at once.
  const size_t mapped = bytes + kLargeBlock;
  void* map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<uintptr_t>(map);
  const uintptr_t start = (at + kLargeBlock - 1) & ~(uintptr_t{kLargeBlock} - 1);
  // NOLINTBEGIN(performance-no-int-to-ptr): addresses inside the mapping just made.
  if (start > at) munmap(map, start - at);
  if (at + mapped > start + bytes) {
    munmap(reinterpret_cast<void*>(start + bytes), at + mapped - (start + bytes));
  }
  void* data = reinterpret_cast<void*>(start);
  // NOLINTEND(performance-no-int-to-ptr)
  madvise(data, bytes, MADV_HUGEPAGE);
  largeBlocksTaken_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t held = largeBytesHeld_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  uint64_t peak = largeBytesPeak_.load(std::memory_order_relaxed);
  while (held > peak && !largeBytesPeak_.compare_exchange_weak(peak, held)) {
  }
  return data;
}

void giveLargeBlocks(void* data, size_t bytes) {
  munmap(data, bytes);
  largeBytesHeld_.fetch_sub(bytes, std::memory_order_relaxed);
}

uint64_t largeBlocksTaken() { return largeBlocksTaken_.load(std::memory_order_relaxed); }

uint64_t largeBlockBytesHeld() { return largeBytesHeld_.load(std::memory_order_relaxed); }

uint64_t largeBlockBytesPeak() { return largeBytesPeak_.load(std::memory_order_relaxed); }

void resetLargeBlockBytesPeak() {
  largeBytesPeak_.store(largeBytesHeld_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace platform
