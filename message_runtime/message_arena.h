// The memory of one message object.
//
// Every record, value cell, byte record, string and item array of a message (the message and all
// that its fields hold, however deep) comes from the one MessageArena of the message object that
// owns the top record; the object frees the arena, and with it the whole message, in one go. A
// field that is emptied or replaced gives its blocks back to the arena, which hands them out
// again for blocks of the same size class, so a message that is changed many times over does not
// grow without bound.
//
// Small blocks come from chunks that grow with the message; blocks above kLargeBlock are taken
// from the system one by one and returned to it when released, so a replaced megabyte string is
// not kept. Every block is zeroed and 8-byte aligned.
//
// A message handed over whole into a field of another message (a repeated field set from
// elements that are moved in) keeps its arena: the arena of the receiving message adopts it, and
// frees it with itself, or earlier when the handed-over record is freed (its field emptied or
// replaced). An adopted arena may adopt others in turn.
//
// An arena belongs to one message object and is used by one thread at a time, like the object.
// Used by the message runtime (message_runtime.h, message_schema.h); nothing else allocates in it.
#ifndef MESSAGE_RUNTIME_MESSAGE_ARENA_H_
#define MESSAGE_RUNTIME_MESSAGE_ARENA_H_

#include <cstddef>
#include <cstdint>

struct MessageInfo;

class MessageArena {
 public:
  // A new, empty arena; null when memory runs out.
  static MessageArena* Create();
  // Frees the arena and every block taken from it.
  static void Destroy(MessageArena* arena);

  MessageArena(const MessageArena&) = delete;
  MessageArena& operator=(const MessageArena&) = delete;

  // A zeroed block of `size` bytes (at least one), 8-byte aligned; null when memory runs out.
  void* allocate(size_t size);
  // Gives back a block taken with allocate(size), with the same size.
  void release(void* block, size_t size);

  // The record whose freeing frees the arena (the message object's top record, or a record handed
  // over into a field of another message).
  MessageInfo* root() const { return root_; }
  void setRoot(MessageInfo* root) { root_ = root; }

  // Takes `child`, whose root record is being stored in a field of a record of this arena, into
  // this arena's keeping. False (nothing changed) when `child` is this arena, is already adopted,
  // or memory runs out.
  bool adopt(MessageArena* child);
  // The arena that adopted this one, or null.
  MessageArena* adopter() const;

  // Bytes taken from the system: chunks and large blocks (for tests).
  size_t footprint() const { return footprint_; }

  static constexpr size_t kLargeBlock = 1024;

 private:
  struct Chunk;
  struct Large;
  struct Adoption;
  static constexpr int kClassCount = 14;

  MessageArena() = default;
  ~MessageArena() = default;
  bool grow(size_t atLeast);

  char* cursor_ = nullptr;
  char* limit_ = nullptr;
  size_t nextChunk_ = 0;
  Chunk* chunks_ = nullptr;
  Large* large_ = nullptr;
  void* free_[kClassCount] = {};
  MessageInfo* root_ = nullptr;
  size_t footprint_ = 0;
  Adoption* adopted_ = nullptr;   // the arenas this one adopted (nodes in its own blocks)
  Adoption* adoption_ = nullptr;  // this arena's node in its adopter's list, or null
};

#endif  // MESSAGE_RUNTIME_MESSAGE_ARENA_H_
