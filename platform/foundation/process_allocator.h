// The allocator settings of the program's process.
#ifndef PLATFORM_FOUNDATION_PROCESS_ALLOCATOR_H_
#define PLATFORM_FOUNDATION_PROCESS_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace platform {

// Memory given back is kept for the next use rather than returned to the system: the measurement
// worker's event programs make and drop megabytes an event, and each page the system hands out
// afresh costs tens of microseconds of the worker's processor time on a loaded machine, enough to
// blow an honest event's fuse at a few megabytes. What is kept stays bounded by the programs'
// memory budget and the rest of the process's peak. The allocator's trim threshold is 256 MiB,
// its mapping threshold 32 MiB. Called once, at the start of the process, before its threads.
void keepFreedMemoryForReuse();

// The bytes the allocator holds free, over every arena (each thread that allocates may have its
// own): read at the start of a burst for handFreedMemoryBack.
size_t freeHeapBytes();

// The end of a burst the next work does not reuse, such as a configuration's arrival, whose turns
// run on whichever threads the worker queue is given: hands back what the burst freed, no more.
// The allocator's trim gives back every free page of every arena, so it runs only when the burst
// left more free than `freeBefore` (freeHeapBytes() at its start) and what was free before it is
// at most kFreeHeapLeftBeforeATrim (the most an arrival adds for what its reply holds): then what
// goes back is what the burst freed, and the trim costs what freeing it cost. A heap kept before
// the burst (the program's, keepFreedMemoryForReuse) is never undone: a trim would give back its
// pages too (200 MB of them: 27-95 ms of the turn), and the next work would fault each in again;
// what the burst freed joins it, for the next work, within the allocator's own trim threshold.
// True when it trimmed.
inline constexpr size_t kFreeHeapLeftBeforeATrim = size_t{8} << 20;
bool handFreedMemoryBack(size_t freeBefore);
// handFreedMemoryBack's decision, from the free heap at the burst's start and at its end.
bool trimIsDueAfterABurst(size_t freeBefore, size_t freeNow);

// Asks the system to back the whole 2 MiB blocks inside [data, data + bytes) with large pages, so
// that the first touch of a long block takes one fault a block rather than one a 4 KiB page
// (fresh pages cost tens of microseconds each on a loaded machine; the touch of 8 MiB, 30 ms,
// becomes about one). A hint only: the contents and the allocation do not change, and where the
// system declines, nothing does. Blocks shorter than 4 MiB are left alone.
void adviseLargePages(const void* data, size_t bytes);

// Long storage taken from the system apart from the allocator, in whole 2 MiB blocks that start on
// a block's edge, all of them backed by large pages where the system has them. Storage the
// allocator hands out starts anywhere: a hint covers only the whole blocks inside it, and the
// 4 KiB pages at its two ends (up to 4 MiB of them, a thousand faults, 15-20 ms on the loaded
// development machine) cost more than the rest together. For storage of 4 MiB and more that is
// written whole as soon as it is taken and given back soon after, such as a walk's copy of a
// long list, and for a long text, written whole once (its rest past the whole blocks may be
// 4 KiB pages). Given back, it goes straight to the system, and the allocator's heap around it is
// left as it was.
inline constexpr size_t kLargeBlock = size_t{2} << 20;
// What storage of `bytes` takes: from 4 MiB up, whole blocks (at most a block more than asked).
constexpr size_t largeBlockBytes(size_t bytes) {
  return bytes < 2 * kLargeBlock ? bytes : (bytes + kLargeBlock - 1) & ~(kLargeBlock - 1);
}
// `bytes` a multiple of 4 KiB (the whole blocks among them get large pages, a shorter rest the
// system's own); std::bad_alloc when the system has no room.
void* takeLargeBlocks(size_t bytes);
void giveLargeBlocks(void* data, size_t bytes);
// How many times the process took large blocks (for tests).
uint64_t largeBlocksTaken();
// The bytes of large blocks the process holds, and the most it held since the last reset: storage
// the allocator's own counts do not see, for the checks that weigh what a program takes.
uint64_t largeBlockBytesHeld();
uint64_t largeBlockBytesPeak();
void resetLargeBlockBytesPeak();

// An allocator for containers whose storage may be long: from 4 MiB up, whole large blocks;
// below, the standard allocator.
template <typename T>
class LargeBlockAllocator {
 public:
  using value_type = T;
  LargeBlockAllocator() = default;
  template <typename U>
  explicit LargeBlockAllocator(const LargeBlockAllocator<U>& /*other*/) {}
  T* allocate(size_t count) {
    if (count > (SIZE_MAX - 2 * kLargeBlock) / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = count * sizeof(T);
    if (bytes < 2 * kLargeBlock) return std::allocator<T>().allocate(count);
    return static_cast<T*>(takeLargeBlocks(largeBlockBytes(bytes)));
  }
  void deallocate(T* data, size_t count) {
    const size_t bytes = count * sizeof(T);
    if (bytes < 2 * kLargeBlock) {
      std::allocator<T>().deallocate(data, count);
    } else {
      giveLargeBlocks(data, largeBlockBytes(bytes));
    }
  }
  friend bool operator==(const LargeBlockAllocator&, const LargeBlockAllocator&) { return true; }
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_PROCESS_ALLOCATOR_H_
