#include "message_runtime/message_arena.h"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VELLUM_ARENA_POISONING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELLUM_ARENA_POISONING 1
#endif
#endif
#ifdef VELLUM_ARENA_POISONING
#include <sanitizer/asan_interface.h>
// A released block stays poisoned (but for its free-list link) until it is handed out again, so
// the address sanitizer still catches a use of a released field's memory.
#define ARENA_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define ARENA_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define ARENA_POISON(address, size) ((void)(address), (void)(size))
#define ARENA_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace {

// Size classes of the small blocks; a request is rounded up to its class, and a released block
// goes back to the free list of that class.
constexpr size_t kClassSizes[] = {8, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024};

int classOf(size_t size) {
  if (size <= 32) return size == 0 ? 0 : static_cast<int>((size - 1) / 8);
  int index = 4;
  while (kClassSizes[index] < size) ++index;
  return index;
}

// The first chunk lives in the same allocation as the arena: most messages (an event parameter, a
// setting, a flag) fit in it whole.
constexpr size_t kFirstChunk = 384;
constexpr size_t kMaxChunk = 64 * 1024;
constexpr size_t kArenaHeader = (sizeof(void*) * 24 + 15) & ~size_t{15};

}  // namespace

struct MessageArena::Chunk {
  Chunk* next;
  size_t size;  // bytes after the header
};

namespace {

// Chunks of arenas freed on this thread, kept for the next arenas: a message decoded and freed
// over and over (a reply, a stored bundle) reuses its chunks instead of handing them back to the
// system allocator, which gives the top of its heap back to the kernel and takes fresh pages (a
// fault each) for the next message. At most kCachedChunkBytes are kept; a reused chunk is zeroed
// again where it was used. Without it under the address sanitizer, so a released chunk's memory
// is the system allocator's to watch.
constexpr size_t kCachedChunkBytes = 512 * 1024;

// Trivially destructible, so that an arena freed on this thread after the thread's cleanup began
// (a static message at exit) still finds it, closed.
struct ChunkCache {
  static constexpr int kSlots = 16;
  void* chunks[kSlots];
  size_t sizes[kSlots];
  size_t used[kSlots];  // bytes after the header that may be non-zero
  int count;
  size_t bytes;
  bool closed;  // the thread is ending: chunks go straight back to the system
};
thread_local ChunkCache threadChunks{};

// Frees the kept chunks when the thread ends.
struct ChunkCacheCloser {
  ~ChunkCacheCloser() {
    for (int i = 0; i < threadChunks.count; ++i) std::free(threadChunks.chunks[i]);
    threadChunks.count = 0;
    threadChunks.bytes = 0;
    threadChunks.closed = true;
  }
};
thread_local ChunkCacheCloser threadChunksCloser;

#ifdef VELLUM_ARENA_POISONING
constexpr bool kCacheChunks = false;
#else
constexpr bool kCacheChunks = true;
#endif

ChunkCache& chunkCache() { return threadChunks; }

// A cached chunk of exactly `size` bytes after its `header`, zeroed; null when none is kept.
void* takeCachedChunk(size_t header, size_t size) {
  if (!kCacheChunks) return nullptr;
  ChunkCache& cache = chunkCache();
  for (int i = cache.count - 1; i >= 0; --i) {
    if (cache.sizes[i] != size) continue;
    void* chunk = cache.chunks[i];
    std::memset(static_cast<char*>(chunk) + header, 0, cache.used[i]);
    cache.bytes -= size;
    --cache.count;
    cache.chunks[i] = cache.chunks[cache.count];
    cache.sizes[i] = cache.sizes[cache.count];
    cache.used[i] = cache.used[cache.count];
    return chunk;
  }
  return nullptr;
}

// Keeps a chunk whose `used` bytes after its header may be non-zero (the header itself is
// written again when it is taken); frees it when the cache is full.
void keepChunk(void* chunk, size_t size, size_t used) {
  ChunkCache& cache = chunkCache();
  if (!kCacheChunks || cache.closed || cache.count == ChunkCache::kSlots ||
      cache.bytes + size > kCachedChunkBytes) {
    std::free(chunk);
    return;
  }
  (void)&threadChunksCloser;  // constructed on this thread's first kept chunk
  cache.chunks[cache.count] = chunk;
  cache.sizes[cache.count] = size;
  cache.used[cache.count] = used;
  ++cache.count;
  cache.bytes += size;
}

}  // namespace

struct MessageArena::Large {
  Large* previous;
  Large* next;
};

struct MessageArena::Adoption {
  MessageArena* adopter;
  MessageArena* child;
  Adoption* previous;
  Adoption* next;
};

static_assert(sizeof(kClassSizes) / sizeof(kClassSizes[0]) == 14);
static_assert(MessageArena::kLargeBlock == 1024);

MessageArena* MessageArena::Create() {
  static_assert(sizeof(MessageArena) <= kArenaHeader);
  constexpr size_t header = kArenaHeader;
  void* memory = std::calloc(1, header + kFirstChunk);
  if (memory == nullptr) return nullptr;
  auto* arena = new (memory) MessageArena();
  arena->cursor_ = static_cast<char*>(memory) + header;
  arena->limit_ = arena->cursor_ + kFirstChunk;
  arena->nextChunk_ = 2 * kFirstChunk;
  arena->footprint_ = header + kFirstChunk;
  return arena;
}

void MessageArena::Destroy(MessageArena* arena) {
  if (arena == nullptr) return;
  // Freed on its own (its handed-over record went): the adopter forgets it.
  if (Adoption* node = arena->adoption_) {
    if (node->previous != nullptr) node->previous->next = node->next;
    if (node->next != nullptr) node->next->previous = node->previous;
    if (node->adopter->adopted_ == node) node->adopter->adopted_ = node->next;
    node->adopter->release(node, sizeof(Adoption));
    arena->adoption_ = nullptr;
  }
  // The adopted arenas go first: their nodes live in this arena's chunks.
  while (Adoption* node = arena->adopted_) {
    node->child->adoption_ = nullptr;
    arena->adopted_ = node->next;
    Destroy(node->child);
  }
  // Unpoisoned before going back to the system, whose allocator may hand the memory out again.
  ARENA_UNPOISON(arena, kArenaHeader + kFirstChunk);
  for (Chunk* chunk = arena->chunks_; chunk != nullptr;) {
    ARENA_UNPOISON(chunk, sizeof(Chunk) + chunk->size);
    Chunk* next = chunk->next;
    // The newest chunk is used up to the cursor, the others to their end at most.
    const size_t used =
        chunk == arena->chunks_
            ? static_cast<size_t>(arena->cursor_ - reinterpret_cast<char*>(chunk + 1))
            : chunk->size;
    keepChunk(chunk, chunk->size, used);
    chunk = next;
  }
  for (Large* block = arena->large_; block != nullptr;) {
    Large* next = block->next;
    std::free(block);
    block = next;
  }
  arena->~MessageArena();
  std::free(arena);
}

bool MessageArena::grow(size_t atLeast) {
  size_t size = nextChunk_;
  while (size < atLeast) size *= 2;
  auto* chunk = static_cast<Chunk*>(takeCachedChunk(sizeof(Chunk), size));
  if (chunk == nullptr) chunk = static_cast<Chunk*>(std::calloc(1, sizeof(Chunk) + size));
  if (chunk == nullptr) return false;
  chunk->next = chunks_;
  chunk->size = size;
  chunks_ = chunk;
  cursor_ = reinterpret_cast<char*>(chunk + 1);
  limit_ = cursor_ + size;
  if (nextChunk_ < kMaxChunk) nextChunk_ *= 2;
  footprint_ += sizeof(Chunk) + size;
  return true;
}

void* MessageArena::allocate(size_t size) {
  if (size > kLargeBlock) {
    auto* block = static_cast<Large*>(std::calloc(1, sizeof(Large) + size));
    if (block == nullptr) return nullptr;
    block->next = large_;
    if (large_ != nullptr) large_->previous = block;
    large_ = block;
    footprint_ += sizeof(Large) + size;
    return block + 1;
  }
  const int index = classOf(size);
  const size_t rounded = kClassSizes[index];
  if (void* block = free_[index]) {
    free_[index] = *static_cast<void**>(block);
    ARENA_UNPOISON(block, rounded);
    std::memset(block, 0, rounded);
    return block;
  }
  // Chunk memory comes zeroed and is handed out once, so a fresh block needs no clearing.
  if (static_cast<size_t>(limit_ - cursor_) < rounded && !grow(rounded)) return nullptr;
  void* block = cursor_;
  cursor_ += rounded;
  return block;
}

void MessageArena::release(void* block, size_t size) {
  if (block == nullptr) return;
  if (size > kLargeBlock) {
    Large* large = static_cast<Large*>(block) - 1;
    if (large->previous != nullptr) large->previous->next = large->next;
    if (large->next != nullptr) large->next->previous = large->previous;
    if (large_ == large) large_ = large->next;
    footprint_ -= sizeof(Large) + size;
    std::free(large);
    return;
  }
  const int index = classOf(size);
  *static_cast<void**>(block) = free_[index];
  free_[index] = block;
  ARENA_POISON(static_cast<char*>(block) + sizeof(void*), kClassSizes[index] - sizeof(void*));
}

bool MessageArena::adopt(MessageArena* child) {
  if (child == nullptr || child == this || child->adoption_ != nullptr) return false;
  for (MessageArena* up = this; up != nullptr; up = up->adopter()) {
    if (up == child) return false;  // would free itself
  }
  auto* node = static_cast<Adoption*>(allocate(sizeof(Adoption)));
  if (node == nullptr) return false;
  node->adopter = this;
  node->child = child;
  node->next = adopted_;
  if (adopted_ != nullptr) adopted_->previous = node;
  adopted_ = node;
  child->adoption_ = node;
  return true;
}

MessageArena* MessageArena::adopter() const {
  return adoption_ != nullptr ? adoption_->adopter : nullptr;
}
