/*
 * Turns JSON text into a Value by driving nlohmann's SAX parser with ValueBuilder, whose callbacks
 * build the tree on a heap stack of frames, one per open array or object. Every scalar and
 * container start must first pass count(), and a container start must also pass the depth check,
 * so either bound is refused as soon as it is met. A finished value goes into the top frame, or
 * becomes the root when no frame is open. A callback that returns false stops the parse, and
 * valueFromJSON then passes on the error the builder recorded.
 */
#include "platform/foundation/json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace platform {
namespace {

// Builds the Value while the parser reads, one frame per open array or object.
class ValueBuilder {
 public:
  explicit ValueBuilder(const JSONLimits& limits) : limits_(limits) {}

  bool null() { return count() && add(Value()); }
  bool boolean(bool b) { return count() && add(Value(b)); }
  bool number_integer(int64_t i) { return count() && add(Value(i)); }
  // Values up to INT64_MAX stay integers; above that, 18446744073709551615 becomes the double
  // 1.8446744073709552e19.
  bool number_unsigned(uint64_t u) {
    if (!count()) return false;
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return add(Value(static_cast<int64_t>(u)));
    }
    return add(Value(static_cast<double>(u)));
  }
  bool number_float(double d, const std::string& /*text*/) {
    if (!count()) return false;
    // Keeps infinities and NaN out of the tree; like every error set through fail(), this one
    // carries offset 0.
    if (!std::isfinite(d)) return fail(JSONReadError::Kind::kSyntax, "number out of range");
    return add(Value(d));
  }
  bool string(std::string& s) { return count() && add(Value(std::move(s))); }
  bool binary(nlohmann::json::binary_t& /*bytes*/) {  // never produced by text
    return fail(JSONReadError::Kind::kSyntax, "binary value");
  }
  bool start_object(std::size_t /*count*/) { return open(/*object=*/true); }
  bool key(std::string& key) {
    stack_.back().key = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*count*/) { return open(/*object=*/false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) {
    error_.kind = JSONReadError::Kind::kSyntax;
    error_.byteOffset = position;
    error_.reason = "not valid JSON";
    return false;
  }

  std::optional<Value>& root() { return root_; }
  const JSONReadError& error() const { return error_; }

 private:
  // Only the container chosen by `object` is filled; `key` holds the key last read until its value
  // arrives.
  struct Frame {
    bool object = false;
    Value::Array array;
    Value::Dictionary dictionary;
    std::string key;
  };

  bool fail(JSONReadError::Kind kind, const char* reason) {
    error_.kind = kind;
    error_.byteOffset = 0;
    error_.reason = reason;
    return false;
  }
  bool add(Value value) {
    if (stack_.empty()) {
      root_ = std::move(value);
    } else if (Frame& top = stack_.back(); top.object) {
      // insert_or_assign lets a repeated key keep its last value; clear() puts the moved-from key
      // back into a known empty state.
      top.dictionary.insert_or_assign(std::move(top.key), std::move(value));
      top.key.clear();
    } else {
      top.array.push_back(std::move(value));
    }
    return true;
  }
  // Counts one more value before it is built; false past the caller's bound.
  bool count() {
    // With maxValues 1, "[1]" is refused: the array takes the only count, and the 1 then finds
    // values_ == 1.
    if (values_ < limits_.maxValues) {
      ++values_;
      return true;
    }
    return fail(JSONReadError::Kind::kTooManyValues, "too many values");
  }
  bool open(bool object) {
    // Depth is checked before counting, so maxDepth 3 reads "[[[1]]]" but refuses the fourth '['
    // of "[[[[1]]]]"; a scalar root opens no frame and reads even with maxDepth 0.
    if (static_cast<int>(stack_.size()) >= limits_.maxDepth) {
      return fail(JSONReadError::Kind::kTooDeep, "nested too deep");
    }
    if (!count()) return false;
    stack_.emplace_back().object = object;
    return true;
  }
  bool close() {
    // The parser calls this only after a matching start, so a frame is present; the finished
    // container goes into its parent or becomes the root.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    return frame.object ? add(Value(std::move(frame.dictionary)))
                        : add(Value(std::move(frame.array)));
  }

  const JSONLimits limits_;
  size_t values_ = 0;
  std::vector<Frame> stack_;
  std::optional<Value> root_;
  JSONReadError error_;
};

}  // namespace

std::optional<Value> valueFromJSON(std::string_view text, JSONReadError* error,
                                   const JSONLimits& limits) {
  ValueBuilder builder(limits);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  // A false return from a callback makes sax_parse return false; in either failure `error`
  // receives what the builder recorded.
  if (!ok || !builder.root().has_value()) {
    if (error != nullptr) *error = builder.error();
    return std::nullopt;
  }
  return std::move(builder.root());
}

}  // namespace platform
