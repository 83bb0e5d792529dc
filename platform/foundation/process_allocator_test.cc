#include "platform/foundation/process_allocator.h"

#include <cstdlib>
#include <vector>

#include "gtest/gtest.h"

namespace platform {
namespace {

// Keeps a block the compiler would otherwise drop with its free.
void keepBlock(void* p) { asm volatile("" : : "r"(p) : "memory"); }

// The decision at the end of a burst, from the free heap at its start and at its end: a trim
// only when the burst freed more than was free before it and what was free before it is little;
// a heap kept before the burst (past kFreeHeapLeftBeforeATrim) is never trimmed, whatever the
// burst freed.
TEST(ProcessAllocatorTest, ATrimIsDueOnlyForWhatABurstFreedOnALittleFreeHeap) {
  constexpr size_t kBound = kFreeHeapLeftBeforeATrim;
  constexpr size_t kMiB = size_t{1} << 20;
  struct Case {
    const char* name;
    size_t freeBefore;
    size_t freeNow;
    bool due;
  };
  const Case cases[] = {
      {"a burst that freed memory from an empty heap", 0, 4 * kMiB, true},
      {"a burst that freed memory, at the bound", kBound, kBound + 1, true},
      {"a burst that freed nothing", 2 * kMiB, 2 * kMiB, false},
      {"a burst that took more than it freed", 2 * kMiB, kMiB, false},
      {"a burst on a kept heap, just past the bound", kBound + 1, kBound + 64 * kMiB, false},
      {"a burst on a kept heap of 200 MiB", 200 * kMiB, 300 * kMiB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimIsDueAfterABurst(c.freeBefore, c.freeNow), c.due);
  }
}

// The end of a burst hands back what the burst freed and nothing the process held free before
// it: a heap kept before the burst (past kFreeHeapLeftBeforeATrim) is never trimmed, and a burst
// that left no more free than there was is not worth a trim. Neither reads what the allocator
// holds past those bounds, so both hold under any allocator.
TEST(ProcessAllocatorTest, TheEndOfABurstNeverTrimsAHeapKeptBeforeIt) {
  struct Case {
    const char* name;
    size_t freeBefore;
  };
  const Case cases[] = {
      {"a heap kept before the burst, just past the bound", kFreeHeapLeftBeforeATrim + 1},
      {"a heap kept before the burst, 200 MiB", size_t{200} << 20},
      {"a burst that freed nothing past what was free", freeHeapBytes()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(handFreedMemoryBack(c.freeBefore));
  }
}

// Small blocks taken in a run, then one block after them, so that the run's blocks, once freed,
// stay free in the heap rather than going back at once from its top.
class AllocatedRun {
 public:
  explicit AllocatedRun(size_t kib) {
    for (size_t i = 0; i < kib; ++i) {
      blocks_.push_back(std::malloc(1024));
      keepBlock(blocks_.back());
    }
  }
  ~AllocatedRun() { free(); }
  void free() {
    for (void* block : blocks_) std::free(block);
    blocks_.clear();
  }

 private:
  std::vector<void*> blocks_;
};

class HeapPin {
 public:
  HeapPin() : block_(std::malloc(1024)) { keepBlock(block_); }
  ~HeapPin() { std::free(block_); }
  HeapPin(const HeapPin&) = delete;
  HeapPin& operator=(const HeapPin&) = delete;

 private:
  void* block_;
};

// What a burst freed is handed back when the heap held little free before it; on a heap the
// process kept free before the burst (12 MiB here), what the burst freed joins it and nothing is
// trimmed. Both need the allocator to say what it holds free (not so under a sanitizer's).
TEST(ProcessAllocatorTest, TheEndOfABurstHandsBackWhatItFreedUnlessAHeapWasKept) {
  struct Case {
    const char* name;
    size_t keptKiB;  // freed before the burst
    bool trimmed;
  };
  const Case cases[] = {
      {"a burst from a heap with little free", 0, true},
      {"a burst on a kept heap", 12 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllocatedRun kept(c.keptKiB);
    AllocatedRun burst(4 * 1024);
    HeapPin pin;
    kept.free();
    const size_t freeBefore = freeHeapBytes();
    if (freeBefore > kFreeHeapLeftBeforeATrim && c.keptKiB == 0) {
      GTEST_SKIP() << "the process already holds " << freeBefore << " bytes free";
    }
    burst.free();
    const bool freedMore = freeHeapBytes() > freeBefore;
    const bool trimmed = handFreedMemoryBack(freeBefore);
    if (!freedMore) GTEST_SKIP() << "the allocator does not say what it holds free";
    if (c.keptKiB > 0) {
      ASSERT_GT(freeBefore, kFreeHeapLeftBeforeATrim);
    }
    EXPECT_EQ(trimmed, c.trimmed);
  }
}

}  // namespace
}  // namespace platform
