#include "measurement/messages/message_arena.h"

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
    std::free(chunk);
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
  auto* chunk = static_cast<Chunk*>(std::calloc(1, sizeof(Chunk) + size));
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
