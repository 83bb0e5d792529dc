// A large, deep program entity, as a server may send inside a configuration: a chain of
// `levels` nested RuntimeEntity nodes, each holding its share of about `totalBytes` of leaf
// entities (a string, a number and a flag each) before the node of the next level. The total
// size hardly depends on the depth, so encoding times at different depths compare size for size.
//
// The bytes are written here directly (tag, wire type, value), so building them costs the same at
// every depth and uses nothing of the runtime. Used by the message tests and bench/messages_bench.
#ifndef MEASUREMENT_MESSAGES_TESTDATA_DEEP_ENTITY_H_
#define MEASUREMENT_MESSAGES_TESTDATA_DEEP_ENTITY_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace messages_testdata {

inline void AppendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

inline void AppendKey(std::string& out, uint32_t tag, uint32_t wireType) {
  AppendVarint(out, (static_cast<uint64_t>(tag) << 3) | wireType);
}

inline void AppendBytes(std::string& out, uint32_t tag, const std::string& bytes) {
  AppendKey(out, tag, 2);
  AppendVarint(out, bytes.size());
  out += bytes;
}

// One leaf: type 1 (string), string_value, boolean_value, number_value.
inline std::string DeepEntityLeaf(int level, int index) {
  std::string leaf;
  AppendKey(leaf, 1, 0);
  AppendVarint(leaf, 1);
  char text[32];
  std::snprintf(text, sizeof(text), "leaf %03d/%05d", level, index);
  AppendBytes(leaf, 4, text);
  AppendKey(leaf, 5, 0);
  AppendVarint(leaf, index % 2);
  AppendKey(leaf, 6, 1);
  double number = index * 0.5 + level;
  char raw[8];
  std::memcpy(raw, &number, sizeof(raw));
  leaf.append(raw, sizeof(raw));
  return leaf;
}

// The encoded root entity (level 1). Each node: type 4 (statement), its leaves and then the next
// level's node under tag 2, and function_name "level N".
inline std::string DeepEntityBytes(int levels, size_t totalBytes = 1 << 20) {
  const size_t leafSize = DeepEntityLeaf(1, 0).size() + 2;  // with its key and length
  const size_t leavesPerLevel = totalBytes / leafSize / static_cast<size_t>(levels);
  std::string below;
  for (int level = levels; level >= 1; --level) {
    std::string node;
    node.reserve(below.size() + leavesPerLevel * leafSize + 32);
    AppendKey(node, 1, 0);
    AppendVarint(node, 4);
    for (size_t i = 0; i < leavesPerLevel; ++i) {
      AppendBytes(node, 2, DeepEntityLeaf(level, static_cast<int>(i)));
    }
    if (!below.empty()) AppendBytes(node, 2, below);
    AppendBytes(node, 3, "level " + std::to_string(level));
    below = std::move(node);
  }
  return below;
}

// FNV-1a, 64 bits: a fixed fingerprint of an encoding, to pin bytes too large to spell out.
inline uint64_t Fingerprint(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace messages_testdata

#endif  // MEASUREMENT_MESSAGES_TESTDATA_DEEP_ENTITY_H_
