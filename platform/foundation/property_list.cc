/*
 * Converts Values to and from the XML and binary property-list bytes through libplist trees, and
 * reads and writes them as files. Encoding first walks the value with checkValue, so toPlist can
 * assume every node has a form. Decoding first checks the raw bytes (the binary object table, or
 * the XML nesting) before the library parses them, then walks the library's tree with fromPlist
 * and refuses anything a Value cannot hold. Both walks share a Location that grows and shrinks
 * with the path, so each error names where it sits, and both stop at kMaxPropertyListDepth. Dates
 * move between Unix microseconds and the library's split of seconds and microseconds since 2001.
 */
#include "platform/foundation/property_list.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "platform/foundation/atomic_file.h"
#include "platform/text/unicode.h"

namespace platform {
namespace {

// Dates in property lists count seconds from 2001-01-01T00:00:00Z.
constexpr int64_t kEpoch2001Micros = int64_t{978'307'200} * 1'000'000;
constexpr int64_t kMicrosPerSecond = 1'000'000;
// libplist holds a date's whole seconds in an int32. Its two extremes are also what an
// out-of-range date decodes to, so neither is used.
constexpr int64_t kFirstDateSecond = -int64_t{std::numeric_limits<int32_t>::max()};
// So the usable seconds run from INT32_MIN + 1 to INT32_MAX - 1, and readDate treats exactly the
// two excluded values as out of range.
constexpr int64_t kLastDateSecond = int64_t{std::numeric_limits<int32_t>::max()} - 1;

// Lets a unique_ptr release a libplist node with plist_free.
struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Releases with std::free what the library hands the caller to own: encoded bytes, dictionary keys
// and the dictionary iterator.
struct MallocDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Rounds the quotient toward negative infinity, where C++ division truncates toward zero. For
// floorDiv(-7, 2), q starts at -3, the remainder -1 is non-zero and the signs differ, so it
// returns -4; floorDiv(7, 2) stays 3.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Where in the value tree a problem sits, e.g. root["a"][2].
class Location {
 public:
  std::string text() const { return path_; }
  // The path length before appending is recorded so pop() can cut back to it. Bytes below 0x20,
  // quotes and backslashes become \xNN. Bytes from 0x80 up are escaped only when the key as a
  // whole is not valid UTF-8, so a valid key in any script stays readable, while "bad \xc3" prints
  // as root["bad \xc3"].
  void pushKey(std::string_view key) {
    marks_.push_back(path_.size());
    // The key itself may be what is wrong with it; keep the message printable.
    const bool plain = text::isValidUtf8(key);
    path_ += "[\"";
    for (unsigned char c : key) {
      if (c < 0x20 || c == '"' || c == '\\' || (!plain && c >= 0x80)) {
        absl::StrAppend(&path_, "\\x", absl::Hex(c, absl::kZeroPad2));
      } else {
        path_.push_back(static_cast<char>(c));
      }
    }
    path_ += "\"]";
  }
  void pushIndex(size_t i) {
    marks_.push_back(path_.size());
    absl::StrAppend(&path_, "[", i, "]");
  }
  // Must pair with the latest push; it restores the text to the length it had before that push.
  void pop() {
    path_.resize(marks_.back());
    marks_.pop_back();
  }
  // The root is level one and each pushed key or index adds one, so inside root["a"][2] the depth
  // is 3.
  size_t depth() const { return marks_.size() + 1; }

 private:
  std::string path_ = "root";
  // Length of path_ before each push, innermost last.
  std::vector<size_t> marks_;
};

absl::Status invalidAt(const Location& at, std::string_view what) {
  return absl::InvalidArgumentError(absl::StrCat(std::string(what), " at ", at.text()));
}

// Strings and keys reach the library through c_str(), so an embedded NUL would end them early;
// refusing it here keeps the written text whole.
absl::Status checkText(std::string_view s, const Location& at, std::string_view kind) {
  if (!text::isValidUtf8(s))
    return invalidAt(at, absl::StrCat(std::string(kind), " is not valid UTF-8"));
  if (s.find('\0') != std::string_view::npos) {
    return invalidAt(at, absl::StrCat(std::string(kind), " contains a NUL character"));
  }
  return absl::OkStatus();
}

// Microseconds since 2001, or an error when the date is outside what the format keeps.
absl::StatusOr<int64_t> plistMicros(Date date, const Location& at) {
  // Microseconds since the Unix epoch; the rest of this function works in microseconds since 2001.
  const int64_t unixMicros = date.time_since_epoch().count();
  // Keeps the subtraction below from overflowing int64 for dates near the lowest representable
  // time.
  if (unixMicros < std::numeric_limits<int64_t>::min() + kEpoch2001Micros) {
    return invalidAt(at, "date is out of the property-list range");
  }
  const int64_t micros = unixMicros - kEpoch2001Micros;
  // Rounds down, so half a second before 2001 (micros -500000) is second -1 rather than 0, the
  // same second newDate's seconds field and XML rounding agree on at the range ends.
  const int64_t second = floorDiv(micros, kMicrosPerSecond);
  if (second < kFirstDateSecond || second > kLastDateSecond) {
    return invalidAt(at,
                     "date is out of the property-list range "
                     "(1932-12-13T20:45:53Z up to 2069-01-19T03:14:07Z)");
  }
  return micros;
}

// Recurses through the value with `at` naming the current element. Depth is tested on entry, so a
// root wrapped in 256 arrays puts its innermost array at depth 257 and is refused. Bool, int,
// double and data fall to the default case with nothing to check, and the first error found ends
// the walk.
absl::Status checkValue(const Value& v, Location& at) {
  if (at.depth() > static_cast<size_t>(kMaxPropertyListDepth)) {
    return invalidAt(at, "value is nested too deeply");
  }
  switch (v.type()) {
    case Value::Type::kNull:
      return invalidAt(at, "null has no property-list form");
    case Value::Type::kString:
      return checkText(*v.asString(), at, "string");
    case Value::Type::kDate:
      return plistMicros(*v.asDate(), at).status();
    case Value::Type::kArray: {
      size_t i = 0;
      for (const Value& element : *v.asArray()) {
        // The index is pushed before recursing so errors inside name it, and popped before any
        // error is returned, so `at` leaves as it came in.
        at.pushIndex(i++);
        absl::Status s = checkValue(element, at);
        at.pop();
        if (!s.ok()) return s;
      }
      return absl::OkStatus();
    }
    case Value::Type::kDictionary:
      for (const auto& [key, element] : *v.asDictionary()) {
        // The key is checked first and its element only when the key is valid; either error names
        // the key's own location.
        at.pushKey(key);
        absl::Status s = checkText(key, at, "key");
        if (s.ok()) s = checkValue(element, at);
        at.pop();
        if (!s.ok()) return s;
      }
      return absl::OkStatus();
    default:
      return absl::OkStatus();
  }
}

// libplist keeps a date as a double built from (seconds, microseconds). Seconds are truncated
// toward zero and the microseconds carry the same sign, the split the reader below also uses, so
// a candidate built the same way compares equal bit for bit.
PlistPtr newDate(int64_t micros) {
  // Both / and % truncate toward zero, so -1'500'000 µs becomes (-1, -500000). Callers pass micros
  // inside plistMicros' range, so both parts fit int32.
  return PlistPtr(plist_new_date(static_cast<int32_t>(micros / kMicrosPerSecond),
                                 static_cast<int32_t>(micros % kMicrosPerSecond)));
}

// Builds the libplist tree of a value that passed checkValue().
PlistPtr toPlist(const Value& v, PropertyListFormat format) {
  // Only called after checkValue accepted the whole value, so null never arrives and every date
  // has a range-checked conversion.
  switch (v.type()) {
    case Value::Type::kNull:
      return nullptr;
    case Value::Type::kBool:
      return PlistPtr(plist_new_bool(*v.asBool() ? 1 : 0));
    case Value::Type::kInt:
      // The library has only an unsigned integer; it writes its bits as a signed 8-byte integer,
      // so negative values come back as the same bits.
      return PlistPtr(plist_new_uint(static_cast<uint64_t>(*v.asInt())));
    case Value::Type::kDouble:
      return PlistPtr(plist_new_real(*v.asDouble()));
    case Value::Type::kString:
      return PlistPtr(plist_new_string(v.asString()->c_str()));
    case Value::Type::kData: {
      const Value::Data& d = *v.asData();
      // Gives the library a non-null pointer even when there are no bytes.
      return PlistPtr(
          plist_new_data(d.empty() ? "" : reinterpret_cast<const char*>(d.data()), d.size()));
    }
    case Value::Type::kDate: {
      Location unused;
      // The check already passed, so this conversion succeeds and the throwaway Location is never
      // read.
      int64_t micros = *plistMicros(*v.asDate(), unused);
      // XML dates have whole seconds; round down rather than toward zero.
      if (format == PropertyListFormat::kXml) {
        // Example: micros -1'500'000 gives floorDiv -2, hence -2'000'000, the start of the second
        // the date lies in; truncating would give -1'000'000, a later time.
        micros = floorDiv(micros, kMicrosPerSecond) * kMicrosPerSecond;
      }
      return newDate(micros);
    }
    case Value::Type::kArray: {
      PlistPtr array(plist_new_array());
      for (const Value& element : *v.asArray()) {
        // Each child is released from its PlistPtr into the array node.
        plist_array_append_item(array.get(), toPlist(element, format).release());
      }
      return array;
    }
    case Value::Type::kDictionary: {
      PlistPtr dict(plist_new_dict());
      for (const auto& [key, element] : *v.asDictionary()) {
        // Keys go in as C strings, which is why checkValue refuses keys holding a NUL.
        plist_dict_set_item(dict.get(), key.c_str(), toPlist(element, format).release());
      }
      return dict;
    }
  }
  return nullptr;
}

// Reads `width` bytes at `offset`, most significant first, so the bytes 01 02 give 0x0102. Every
// caller bounds offset + width by the buffer first.
uint64_t readBigEndian(std::string_view bytes, size_t offset, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return v;
}

absl::Status damaged(std::string_view why) {
  return absl::InvalidArgumentError(
      absl::StrCat("damaged binary property list: ", std::string(why)));
}

// Checks the object table of a binary property list and how deep its containers nest, before the
// library (which recurses without a limit) parses it.
absl::Status checkBinaryStructure(std::string_view bytes) {
  // A bplist00 file is the 8-byte header, the objects, an offset table and a 32-byte trailer;
  // anything without room for one object byte is refused.
  constexpr size_t kHeader = 8, kTrailer = 32;
  if (bytes.size() < kHeader + kTrailer + 1) return damaged("too short");
  const size_t trailer = bytes.size() - kTrailer;
  // Trailer layout: byte 6 is the width of an offset-table entry, byte 7 the width of an object
  // reference, then three 8-byte big-endian numbers: object count, top object index and
  // offset-table position.
  const size_t offsetSize = static_cast<uint8_t>(bytes[trailer + 6]);
  const size_t refSize = static_cast<uint8_t>(bytes[trailer + 7]);
  const uint64_t objectCount = readBigEndian(bytes, trailer + 8, 8);
  const uint64_t top = readBigEndian(bytes, trailer + 16, 8);
  const uint64_t tableOffset = readBigEndian(bytes, trailer + 24, 8);
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8) {
    return damaged("bad field sizes");
  }
  if (tableOffset < kHeader || tableOffset >= trailer) return damaged("bad offset table position");
  // Each table entry must fit before the trailer, and dividing instead of multiplying cannot
  // overflow for a huge count. In the hand-written test file the trailer starts at 40 and the
  // table at 35, so with 1-byte offsets at most 5 objects fit, exactly its count.
  if (objectCount == 0 || objectCount > (trailer - tableOffset) / offsetSize) {
    return damaged("bad object count");
  }
  if (top >= objectCount) return damaged("bad top object");

  // Where an object's references begin and how many there are; both zero for objects that are not
  // containers.
  struct Refs {
    size_t start = 0;
    uint64_t count = 0;
  };
  // Looks up the object's offset, requires it to lie among the objects (after the header, before
  // the table), and splits its marker byte into kind (high nibble) and count (low nibble). Only
  // kinds 0xA, 0xC and 0xD get references. For 0xD the keys come before the values, so the
  // references number twice its entry count.
  auto refsOf = [&](uint64_t object, Refs* refs) -> absl::Status {
    const uint64_t offset = readBigEndian(bytes, tableOffset + object * offsetSize, offsetSize);
    if (offset < kHeader || offset >= tableOffset) return damaged("object offset out of range");
    const uint8_t marker = static_cast<uint8_t>(bytes[offset]);
    const uint8_t kind = marker >> 4;
    *refs = Refs{};
    if (kind != 0xA && kind != 0xC && kind != 0xD) return absl::OkStatus();
    uint64_t count = marker & 0x0f;
    size_t start = offset + 1;
    // A low nibble of 0x0f means the count follows as an integer object, marker 0x1N with 2^N
    // bytes. In the test's 0xAF 0x13 the N is 3, so an 8-byte count follows.
    if (count == 0x0f) {
      if (start >= tableOffset) return damaged("truncated container");
      const uint8_t intMarker = static_cast<uint8_t>(bytes[start]);
      const size_t width = size_t{1} << (intMarker & 0x0f);
      if ((intMarker >> 4) != 0x1 || width > 8 || start + 1 + width > tableOffset) {
        return damaged("bad container length");
      }
      count = readBigEndian(bytes, start + 1, width);
      start += 1 + width;
    }
    // Bounding the count by the room left before the table keeps every reference read inside the
    // buffer. For 0xD the doubled count must fit too, and comparing with maxRefs / 2 avoids
    // overflowing count * 2.
    const uint64_t maxRefs = (tableOffset - start) / refSize;
    if (count > maxRefs || (kind == 0xD && count > maxRefs / 2)) {
      return damaged("container runs past the object table");
    }
    refs->start = start;
    refs->count = kind == 0xD ? count * 2 : count;
    return absl::OkStatus();
  };

  // Depth-first walk from the top object, remembering each finished object's depth so shared
  // objects are walked once.
  enum : uint8_t { kNew, kOnPath, kDone };
  // Indexed by object number: new, on the current path, or finished.
  std::vector<uint8_t> state(objectCount, kNew);
  // Levels at and below each object, 1 for a leaf. It never passes kMaxPropertyListDepth + 1
  // before the walk stops, so uint16_t holds it.
  std::vector<uint16_t> depth(objectCount, 1);
  // An object on the current path and how many of its references have been followed.
  struct Frame {
    uint64_t object;
    Refs refs;
    uint64_t next = 0;
  };
  // An explicit stack, so deep input cannot overflow the call stack here.
  std::vector<Frame> path;
  // Refuses a path longer than the limit before pushing. In a chain of arrays the 257th entered
  // finds 256 frames already on the path and fails.
  auto enter = [&](uint64_t object) -> absl::Status {
    if (path.size() + 1 > static_cast<size_t>(kMaxPropertyListDepth)) {
      return absl::InvalidArgumentError("property list is nested too deeply");
    }
    Frame frame{object, {}};
    if (absl::Status s = refsOf(object, &frame.refs); !s.ok()) return s;
    state[object] = kOnPath;
    path.push_back(frame);
    return absl::OkStatus();
  };
  if (absl::Status s = enter(top); !s.ok()) return s;
  while (!path.empty()) {
    Frame& frame = path.back();
    // Every reference followed: the object is finished and raises its parent's depth to at least
    // one more than its own.
    if (frame.next == frame.refs.count) {
      state[frame.object] = kDone;
      const uint16_t finished = depth[frame.object];
      path.pop_back();
      if (!path.empty()) {
        uint16_t& parent = depth[path.back().object];
        if (finished + 1 > parent) parent = static_cast<uint16_t>(finished + 1);
        if (parent > kMaxPropertyListDepth) {
          return absl::InvalidArgumentError("property list is nested too deeply");
        }
      }
      continue;
    }
    const uint64_t child = readBigEndian(bytes, frame.refs.start + frame.next * refSize, refSize);
    ++frame.next;
    if (child >= objectCount) return damaged("object reference out of range");
    // An object still on the path, reached again, closes a cycle that a recursive parse would
    // follow without end.
    if (state[child] == kOnPath) return damaged("objects refer to themselves");
    // A finished object reached again through sharing is not walked twice, but its recorded depth
    // still counts for this parent, so sharing cannot hide nesting.
    if (state[child] == kDone) {
      uint16_t& parent = depth[frame.object];
      if (depth[child] + 1 > parent) parent = static_cast<uint16_t>(depth[child] + 1);
      if (parent > kMaxPropertyListDepth) {
        return absl::InvalidArgumentError("property list is nested too deeply");
      }
      continue;
    }
    if (absl::Status s = enter(child); !s.ok()) return s;
  }
  return absl::OkStatus();
}

// True only when `name` stands at pos and is followed by a character that ends a tag name, so
// <arrays> or <dictionary> do not count. A name reaching the end of the buffer is false.
bool nameAt(std::string_view bytes, size_t pos, std::string_view name) {
  if (bytes.substr(pos, name.size()) != name) return false;
  if (pos + name.size() >= bytes.size()) return false;
  const char next = bytes[pos + name.size()];
  return next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\n' || next == '\r';
}

// How deep <array> and <dict> elements nest, checked before the library parses the text.
absl::Status checkXmlNesting(std::string_view bytes) {
  int depth = 0;
  size_t i = 0;
  // Scans every '<'. Comments and CDATA sections are skipped whole, so markup-like text inside
  // them is not counted. An unterminated one ends the scan and leaves the verdict to the library's
  // parser.
  while ((i = bytes.find('<', i)) != std::string_view::npos) {
    if (bytes.substr(i, 4) == "<!--") {
      const size_t end = bytes.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (bytes.substr(i, 9) == "<![CDATA[") {
      const size_t end = bytes.find("]]>", i + 9);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    const bool closing = i + 1 < bytes.size() && bytes[i + 1] == '/';
    const size_t name = i + (closing ? 2 : 1);
    if (nameAt(bytes, name, "array") || nameAt(bytes, name, "dict")) {
      if (closing) {
        // Floored at zero, so surplus closing tags cannot bank room for deeper nesting later.
        if (depth > 0) --depth;
      } else {
        const size_t end = bytes.find('>', name);
        if (end == std::string_view::npos) break;
        // A self-closing <array/> opens no level. With 100000 nested <array> tags the count passes
        // 256 and the scan stops long before the end.
        if (bytes[end - 1] != '/' && ++depth > kMaxPropertyListDepth) {
          return absl::InvalidArgumentError("property list is nested too deeply");
        }
      }
    }
    ++i;
  }
  return absl::OkStatus();
}

absl::StatusOr<Date> readDate(plist_t node, const Location& at) {
  int32_t sec = 0, usec = 0;
  plist_get_date_val(node, &sec, &usec);
  if (sec == std::numeric_limits<int32_t>::min() || sec == std::numeric_limits<int32_t>::max()) {
    return invalidAt(at, "date is out of the property-list range");
  }
  // The library hands back the seconds truncated toward zero and the microseconds truncated and
  // without sign, so a stored 1.000001 can read as (1, 0) and -1.5 as (-1, 500000). The exact value
  // is one of a few candidates; the one whose stored form is identical is it.
  const int64_t s = sec;
  const int64_t u = usec;
  std::vector<int64_t> candidates;
  // For (-1, 500000) the candidates are -1'500'000 and -1'500'001, and the first rebuilds the
  // stored value exactly. At seconds 0 the sign is lost as well, so (0, 3) tries 3, -3, 4 and -4.
  for (int64_t magnitude : {u, u + 1}) {
    if (s > 0) {
      candidates.push_back(s * kMicrosPerSecond + magnitude);
    } else if (s < 0) {
      candidates.push_back(s * kMicrosPerSecond - magnitude);
    } else {
      candidates.push_back(magnitude);
      candidates.push_back(-magnitude);
    }
  }
  // When no candidate matches bit for bit, the first one is kept.
  int64_t micros = candidates.front();
  for (int64_t candidate : candidates) {
    PlistPtr probe = newDate(candidate);
    if (plist_compare_node_value(node, probe.get())) {
      micros = candidate;
      break;
    }
  }
  // Converts back from the 2001 epoch to Unix microseconds.
  return Date(std::chrono::microseconds(micros + kEpoch2001Micros));
}

// Mirrors checkValue while building the Value: the same depth limit and Location, plus refusal of
// integers, UIDs and node kinds a Value cannot hold.
absl::StatusOr<Value> fromPlist(plist_t node, Location& at) {
  if (at.depth() > static_cast<size_t>(kMaxPropertyListDepth)) {
    return invalidAt(at, "property list is nested too deeply");
  }
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // A value the library read as an unsigned 128-bit-sized integer differs from a fresh
      // 64-bit node with the same bits; those are beyond int64.
      PlistPtr probe(plist_new_uint(u));
      if (!plist_compare_node_value(node, probe.get())) {
        return invalidAt(at, absl::StrCat("integer ", u, " is beyond the int64 range"));
      }
      return Value(static_cast<int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      // A null pointer reads as an empty string.
      std::string_view s(text ? text : "", text ? length : 0);
      if (absl::Status st = checkText(s, at, "string"); !st.ok()) return st;
      return Value(s);
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* bytes = plist_get_data_ptr(node, &length);
      return Value::data(std::string_view(bytes ? bytes : "", bytes ? length : 0));
    }
    case PLIST_DATE: {
      absl::StatusOr<Date> date = readDate(node, at);
      if (!date.ok()) return date.status();
      return Value(*date);
    }
    case PLIST_ARRAY: {
      Value::Array array;
      const uint32_t n = plist_array_get_size(node);
      array.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        at.pushIndex(i);
        absl::StatusOr<Value> element = fromPlist(plist_array_get_item(node, i), at);
        at.pop();
        if (!element.ok()) return element.status();
        array.push_back(*std::move(element));
      }
      return Value(std::move(array));
    }
    case PLIST_DICT: {
      Value::Dictionary dict;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      // The iterator and every key the loop receives are owned here and released with std::free.
      // The key guard exists before the end test, so the final call's key is freed too.
      std::unique_ptr<void, MallocDeleter> iterGuard(it);
      for (;;) {
        char* rawKey = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &rawKey, &item);
        std::unique_ptr<char, MallocDeleter> keyGuard(rawKey);
        // A null item ends the iteration.
        if (item == nullptr) break;
        std::string key(rawKey ? rawKey : "");
        at.pushKey(key);
        absl::Status s = checkText(key, at, "key");
        // An invalid key is reported without decoding its value.
        absl::StatusOr<Value> element = s.ok() ? fromPlist(item, at) : absl::StatusOr<Value>(s);
        at.pop();
        if (!element.ok()) return element.status();
        // A key seen twice keeps its later value.
        dict.insert_or_assign(std::move(key), *std::move(element));
      }
      return Value(std::move(dict));
    }
    case PLIST_UID:
      return invalidAt(at, "keyed-archive UIDs are not supported");
    default:
      return invalidAt(at, "unexpected property-list node");
  }
}

}  // namespace

absl::Status checkPropertyList(const Value& value) {
  Location at;
  return checkValue(value, at);
}

// Checking first is what lets toPlist assume a valid tree. A null buffer from the library is
// reported as an internal error rather than as bad input.
absl::StatusOr<std::string> encodePropertyList(const Value& value, PropertyListFormat format) {
  if (absl::Status s = checkPropertyList(value); !s.ok()) return s;
  PlistPtr root = toPlist(value, format);
  char* raw = nullptr;
  uint32_t length = 0;
  if (format == PropertyListFormat::kBinary) {
    plist_to_bin(root.get(), &raw, &length);
  } else {
    plist_to_xml(root.get(), &raw, &length);
  }
  std::unique_ptr<char, MallocDeleter> guard(raw);
  if (raw == nullptr) return absl::InternalError("property list could not be encoded");
  return std::string(raw, length);
}

absl::StatusOr<Value> decodePropertyList(std::string_view bytes, PropertyListFormat* format) {
  if (bytes.empty()) return absl::InvalidArgumentError("empty data is not a property list");
  // The library takes the length as uint32_t, so a size that does not fit is refused before the
  // cast.
  if (bytes.size() >= std::numeric_limits<uint32_t>::max()) {
    return absl::ResourceExhaustedError("property list is too large");
  }
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  plist_t raw = nullptr;
  PropertyListFormat found;
  // Anything starting with "bplist" counts as binary and only version 00 is read. Everything else
  // goes to the XML reader, whose null result becomes "not a property list".
  if (bytes.substr(0, 6) == "bplist") {
    if (bytes.substr(0, 8) != "bplist00") {
      return absl::InvalidArgumentError("unsupported binary property-list version");
    }
    if (absl::Status s = checkBinaryStructure(bytes); !s.ok()) return s;
    plist_from_bin(bytes.data(), length, &raw);
    found = PropertyListFormat::kBinary;
  } else {
    if (absl::Status s = checkXmlNesting(bytes); !s.ok()) return s;
    plist_from_xml(bytes.data(), length, &raw);
    found = PropertyListFormat::kXml;
  }
  PlistPtr root(raw);
  if (root == nullptr) {
    return absl::InvalidArgumentError(found == PropertyListFormat::kBinary
                                          ? "damaged binary property list"
                                          : "not a property list (or a damaged XML one)");
  }
  Location at;
  absl::StatusOr<Value> value = fromPlist(root.get(), at);
  // The format is reported only when decoding succeeded.
  if (value.ok() && format != nullptr) *format = found;
  return value;
}

absl::Status writePropertyListFile(const std::filesystem::path& path, const Value& value,
                                   PropertyListFormat format, size_t maxBytes) {
  // The size test runs on the encoded bytes of this format, and the file is untouched unless they
  // fit.
  absl::StatusOr<std::string> bytes = encodePropertyList(value, format);
  if (!bytes.ok()) return bytes.status();
  if (bytes->size() > maxBytes) {
    return absl::ResourceExhaustedError(absl::StrCat(
        path.string(), ": the property list takes ", bytes->size(), " bytes, more than the ",
        maxBytes, " its file may hold; nothing was written"));
  }
  return writeFileAtomically(path, *bytes);
}

absl::StatusOr<Value> readPropertyListFile(const std::filesystem::path& path,
                                           PropertyListFormat* format, size_t maxBytes) {
  absl::StatusOr<std::string> bytes = readFile(path, maxBytes);
  // readFile's own ResourceExhausted status is replaced by one naming the path and the bound.
  if (absl::IsResourceExhausted(bytes.status())) {
    return absl::ResourceExhaustedError(absl::StrCat(
        path.string(), ": the file is larger than the ", maxBytes, " bytes it may have"));
  }
  if (!bytes.ok()) return bytes.status();
  absl::StatusOr<Value> value = decodePropertyList(*bytes, format);
  // Decode errors keep their code and gain the path as a prefix, such as ".../junk.plist: not a
  // property list (or a damaged XML one)".
  if (!value.ok()) {
    return absl::Status(value.status().code(),
                        absl::StrCat(path.string(), ": ", value.status().message()));
  }
  return value;
}

}  // namespace platform
