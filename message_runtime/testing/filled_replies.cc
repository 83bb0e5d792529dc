#include "message_runtime/testing/filled_replies.h"

#include <algorithm>
#include <cstdint>

#include "message_runtime/message_runtime.h"

namespace measurement_messages_testing {
namespace {

using measurement_messages::FieldSchema;
using measurement_messages::MessageSchema;

void appendVarint(std::string& out, uint64_t value) {
  for (; value >= 0x80; value >>= 7) out += static_cast<char>((value & 0x7F) | 0x80);
  out += static_cast<char>(value);
}

void appendKey(std::string& out, uint32_t tag, uint32_t wireType) {
  appendVarint(out, uint64_t{tag} << 3 | wireType);
}

// One item of a repeated field, as cheap as its kind can be sent: an empty message or text, a
// zero number.
std::string emptyItem(const FieldSchema& field) {
  std::string item;
  if (field.kind & (KindMessage | KindString | KindBytes)) {
    appendKey(item, field.tag, 2);
    item += '\0';
  } else if (field.kind & KindFloat) {
    appendKey(item, field.tag, 5);
    item.append(4, '\0');
  } else if (field.kind & KindDouble) {
    appendKey(item, field.tag, 1);
    item.append(8, '\0');
  } else {
    appendKey(item, field.tag, 0);
    item += '\0';
  }
  return item;
}

void walk(const MessageSchema& schema, std::vector<const FieldSchema*>& path,
          std::vector<const MessageSchema*>& onPath, const std::string& prefix,
          std::vector<FillableField>& out) {
  onPath.push_back(&schema);
  for (int32_t id = 0; id < schema.fieldCount; ++id) {
    const FieldSchema& field = schema.fields[id];
    const std::string name = prefix + field.name;
    path.push_back(&field);
    if (measurement_messages::IsRepeatedKind(field.kind)) {
      out.push_back({name + "[]", path, false});
    }
    if (field.kind & (KindString | KindBytes)) {
      out.push_back({name, path, true});
      // The nearest list above the text, its items each holding the text.
      for (size_t level = path.size() - 1; level-- > 0;) {
        if (!measurement_messages::IsRepeatedKind(path[level]->kind)) continue;
        std::string listed;
        for (size_t i = 0; i < path.size(); ++i) {
          if (i > 0) listed += '.';
          listed += path[i]->name;
          if (i == level) listed += "[]";
        }
        out.push_back({listed, path, false, level});
        break;
      }
    }
    if ((field.kind & KindMessage) && field.message != nullptr &&
        std::find(onPath.begin(), onPath.end(), field.message) == onPath.end()) {
      walk(*field.message, path, onPath, name + ".", out);
    }
    path.pop_back();
  }
  onPath.pop_back();
}

}  // namespace

std::vector<FillableField> FillableFields(const MessageSchema& top) {
  std::vector<FillableField> out;
  std::vector<const FieldSchema*> path;
  std::vector<const MessageSchema*> onPath;
  walk(top, path, onPath, "", out);
  return out;
}

namespace {

// `inner` as the contents of one item of the field at `level` of `path`.
std::string wrapped(const FillableField& field, size_t level, const std::string& inner) {
  std::string out;
  appendKey(out, field.path[level]->tag, 2);
  appendVarint(out, inner.size());
  out.reserve(out.size() + inner.size());
  out += inner;
  return out;
}

}  // namespace

std::string FilledReply(const FillableField& field, size_t units, std::string_view prefix) {
  const FieldSchema& last = *field.path.back();
  std::string inner;
  size_t level = field.path.size() - 1;
  if (field.itemsLevel) {
    // One item of the list holding the text, repeated.
    std::string item;
    appendKey(item, last.tag, 2);
    appendVarint(item, kItemTextBytes);
    item.append(kItemTextBytes, 'a');
    for (; level-- > *field.itemsLevel + 1;) item = wrapped(field, level, item);
    item = wrapped(field, *field.itemsLevel, item);
    inner.reserve(item.size() * units);
    for (size_t i = 0; i < units; ++i) inner += item;
    level = *field.itemsLevel;
  } else if (field.byLength) {
    appendKey(inner, last.tag, 2);
    appendVarint(inner, units);
    inner.append(units, 'a');
  } else {
    const std::string item = emptyItem(last);
    inner.reserve(item.size() * units);
    for (size_t i = 0; i < units; ++i) inner += item;
  }
  // One item at each level above it, innermost first.
  while (level-- > 0) inner = wrapped(field, level, inner);
  std::string reply(prefix);
  reply += inner;
  return reply;
}

std::vector<GeneratedReply> GenerateFilledReplies(
    const MessageSchema& top, std::string_view prefix, size_t capBytes,
    const std::function<bool(std::string_view reply)>& taken) {
  std::vector<GeneratedReply> out;
  for (const FillableField& field : FillableFields(top)) {
    auto fits = [&](size_t units) {
      const std::string reply = FilledReply(field, units, prefix);
      return reply.size() <= capBytes && taken(reply);
    };
    GeneratedReply row{.name = field.name, .units = 1, .taken = fits(1)};
    if (row.taken) {
      // The fill doubles while it is taken, then the gap between the last taken and the first
      // refused is halved down to one unit. Every reply grows with its fill, so the cap ends the
      // doubling.
      size_t low = 1;
      size_t high = 2;
      while (fits(high)) {
        low = high;
        high *= 2;
      }
      while (high - low > 1) {
        const size_t middle = low + (high - low) / 2;
        (fits(middle) ? low : high) = middle;
      }
      row.units = low;
      std::string past = FilledReply(field, low + 1, prefix);
      if (past.size() <= capBytes) row.pastBytes = std::move(past);
    }
    row.bytes = FilledReply(field, row.units, prefix);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace measurement_messages_testing
