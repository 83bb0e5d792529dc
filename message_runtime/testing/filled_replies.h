// Replies generated from a message's schema: for every field at any depth that a sender can make
// long (a repeated field, by its count of items; a string or bytes field, by its length), a reply
// that fills that one field as far as the reader takes it, within the reply's cap. The fields are
// found by walking the schema, so a field added to the message has its reply with no other change.
//
// A reply holds `prefix` (the fields every reply carries: an app's ID, other content beside the
// filled field), then the path to the field, one item at each level, and the field filled: as
// many empty items (messages, texts, zero numbers: the cheapest to send) as are taken, or one text
// of as many bytes as are taken. A text below a repeated field is also filled the third way: as
// many items of that field as are taken, each holding the text at kItemTextBytes (a list of
// served names, each copied on its own). "As far as the reader takes it" is `taken`: the largest
// fill for which it holds, found by doubling, then halving the gap; `capBytes` bounds every reply
// besides. A message type met again below itself (a node holding nodes) is filled at its first
// level only.
#ifndef MESSAGE_RUNTIME_TESTING_FILLED_REPLIES_H_
#define MESSAGE_RUNTIME_TESTING_FILLED_REPLIES_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message_runtime/message_schema.h"

namespace measurement_messages_testing {

// The length of the text in each item of a row that fills a list with texts.
inline constexpr size_t kItemTextBytes = 256;

// One field a sender can make long: its path from the top message, and what is filled.
struct FillableField {
  // "audiences.event_filters.filters[]" (items), "settings.value" (length), or
  // "data_controls[].name" (items of the list named before "[]", each holding the text)
  std::string name;
  std::vector<const measurement_messages::FieldSchema*> path;
  bool byLength = false;  // the last field's text length, rather than its count of items
  // For a list of texts: the level in `path` of the list whose items are counted.
  std::optional<size_t> itemsLevel;
};

// Every fillable field of `top`, in schema order, depth first.
std::vector<FillableField> FillableFields(const measurement_messages::MessageSchema& top);

// The reply that holds `prefix`, then `field` filled with `units` (items or text bytes).
std::string FilledReply(const FillableField& field, size_t units, std::string_view prefix);

struct GeneratedReply {
  std::string name;
  std::string bytes;
  size_t units = 0;  // the fill: items or text bytes
  // `taken` held for the reply (false: not even one unit fits; the reply holds one).
  bool taken = false;
  // The reply one unit past it, which `taken` refuses; empty when that one is past `capBytes` (or
  // the reply is not taken).
  std::string pastBytes;
};

// For every fillable field of `top`, the reply that fills it as far as `taken` lets it within
// `capBytes`, and the first past it.
std::vector<GeneratedReply> GenerateFilledReplies(
    const measurement_messages::MessageSchema& top, std::string_view prefix, size_t capBytes,
    const std::function<bool(std::string_view reply)>& taken);

}  // namespace measurement_messages_testing

#endif  // MESSAGE_RUNTIME_TESTING_FILLED_REPLIES_H_
