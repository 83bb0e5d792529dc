// JSON text read into Values: the one reader for every JSON body that comes from outside (server
// replies, link services), in place of the platform's JSON serialisation.
//
// Objects become dictionaries (a repeated key keeps its last value), arrays become arrays, strings
// (checked as UTF-8) become strings, true/false become bools, null becomes null. Numbers become
// integers when they are written without fraction or exponent and fit int64, doubles otherwise; a
// number too large for a double (1e400) is refused, so no infinity enters. Nesting deeper than the
// caller's limit is refused while reading, before anything of that depth is built; the reader
// keeps its own stack, so no input can exhaust the thread's. The caller also bounds the number of
// values: a text holding more is refused as the first value past the bound is met, so that a
// small text of many small values ([{},{},...]) cannot make the reader build a large tree. Both
// limits come from the caller, with no default that means "no limit": what a reply may become is
// what its reader will keep.
#ifndef PLATFORM_FOUNDATION_JSON_H_
#define PLATFORM_FOUNDATION_JSON_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

namespace platform {

// Arrays and objects may nest this deep by default (the root counts as one level).
inline constexpr int kMaxJSONDepth = 512;

// Why a text was not read, and where.
struct JSONReadError {
  enum class Kind { kSyntax, kTooDeep, kTooManyValues };
  Kind kind = Kind::kSyntax;
  size_t byteOffset = 0;  // where the parser stopped for syntax errors; 0 otherwise
  std::string reason;     // a fixed text; never holds the input's bytes
};

// What a reader takes. Every array, object, string, number, true, false and null counts as one
// value (an object's keys do not count apart from their values). `maxValues` has no default
// bound: left out, it is zero and every text is refused.
struct JSONLimits {
  int maxDepth = kMaxJSONDepth;
  size_t maxValues = 0;
};

// The value of a JSON text, or nullopt with `error` (when given) set.
std::optional<Value> valueFromJSON(std::string_view text, JSONReadError* error,
                                   const JSONLimits& limits);

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_JSON_H_
