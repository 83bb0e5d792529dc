#include "platform/foundation/process_allocator.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace platform {

void keepFreedMemoryForReuse() {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

void handFreedMemoryBack() { malloc_trim(0); }

void adviseLargePages(const void* data, size_t bytes) {
  constexpr uintptr_t kBlock = uintptr_t{2} << 20;
  if (data == nullptr || bytes < 2 * kBlock) return;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + kBlock - 1) & ~(kBlock - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kBlock - 1);
  if (end <= start) return;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the address of memory the caller owns.
  madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace platform
