#include "platform/foundation/process_allocator.h"

#include <malloc.h>

namespace platform {

void keepFreedMemoryForReuse() {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

void handFreedMemoryBack() { malloc_trim(0); }

}  // namespace platform
