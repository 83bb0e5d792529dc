// How the reply fuzzers make the largest replies a server can send from small inputs: a unit
// repeated up to the network's cap, alone or between a head and a tail, so that a few bytes such as
// "[", "{}," and "{}]" make a 1 MiB JSON tree ([{},{},...,{}]). And the bound such a tree must
// meet: a reply read holds no more JSON values than the replies' reader allows.
#ifndef MEASUREMENT_ZIR_FUZZ_REPEATED_REPLY_H_
#define MEASUREMENT_ZIR_FUZZ_REPEATED_REPLY_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ads/conversion_tracking/app_conversion/odm/odm_util.h"
#include "platform/foundation/value.h"

namespace reply_fuzzing {

// `unit` repeated while `room` bytes hold it (once when it is empty or longer than `room`).
inline std::string repeatWithin(const std::string& unit, size_t room) {
  if (unit.empty() || unit.size() > room) return unit;
  std::string out;
  out.reserve(room / unit.size() * unit.size());
  while (out.size() + unit.size() <= room) out += unit;
  return out;
}

// `bytes` read as two length bytes (of the head and of the tail, each cut to what is there), the
// head, the unit and the tail: the head, the unit repeated and the tail, within `room` bytes.
inline std::string framedRepeatWithin(const std::string& bytes, size_t room) {
  if (bytes.size() < 2) return bytes;
  const size_t body = bytes.size() - 2;
  const size_t headLength = std::min<size_t>(static_cast<uint8_t>(bytes[0]), body);
  const size_t tailLength = std::min<size_t>(static_cast<uint8_t>(bytes[1]), body - headLength);
  const std::string head = bytes.substr(2, headLength);
  const std::string tail = bytes.substr(bytes.size() - tailLength);
  const std::string unit = bytes.substr(2 + headLength, body - headLength - tailLength);
  if (head.size() + tail.size() > room) return head + unit + tail;
  return head + repeatWithin(unit, room - head.size() - tail.size()) + tail;
}

// The JSON values `value` holds, itself included (an object's keys do not count).
inline size_t jsonValueCount(const platform::Value& value) {
  size_t count = 1;
  if (const platform::Value::Array* array = value.asArray()) {
    for (const platform::Value& item : *array) count += jsonValueCount(item);
  } else if (const platform::Value::Dictionary* dictionary = value.asDictionary()) {
    for (const auto& [key, item] : *dictionary) count += jsonValueCount(item);
  }
  return count;
}

// Stops the run when the replies' reader took `body` with more values than it allows.
inline void checkReplyJSONBound(std::string_view body) {
  const std::optional<platform::Value> value = ZIRValueFromReplyJSON(body, nullptr);
  if (value.has_value() && jsonValueCount(*value) > kZIRMaxReplyJSONValues) std::abort();
}

}  // namespace reply_fuzzing

#endif  // MEASUREMENT_ZIR_FUZZ_REPEATED_REPLY_H_
