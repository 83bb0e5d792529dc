// An event's wire message written straight from the event, without building the message records
// first: the bytes are exactly those of APMEvent::protoEvent() encoded (with the changes the
// options ask for made to the message first), for the shapes a sanitised event has (text, integer
// and double parameters, arrays of maps of those, valid UTF-8). An event of any other shape is
// refused, with nothing written, and goes through the message runtime instead, which also logs
// what it drops. Parameters still as the store read them go in as they are.
#ifndef MEASUREMENT_FOUNDATION_EVENT_WIRE_H_
#define MEASUREMENT_FOUNDATION_EVENT_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/foundation/event.h"

class APMEventWireWriter {
 public:
  struct Options {
    // The name field (2); the store keeps the name in a column of its own and leaves it out.
    bool withName = true;
    // Written in the elapsed-time field (6), its parameter "_elt" taken out of the parameters (a
    // bundled first open).
    std::optional<int64_t> eltMillis;
    // The message as one length-delimited entry of this field of the message around it; 0 for
    // the message alone.
    uint32_t entryField = 0;
  };

  // Appends the event's bytes to `out`; false, with `out` as it was, for an event of a shape the
  // writer does not handle. The event is looked over once, for its size; the bytes are then
  // written into place.
  bool append(const APMEvent& event, const Options& options, std::string* out);

 private:
  // One parameter message (a top-level one or one field of an array item).
  struct Param {
    std::string_view name;
    const platform::Value* value = nullptr;  // null for an array parameter
    const platform::Value::Array* items = nullptr;
    size_t size = 0;  // the encoded message's size
  };

  bool collect(const APMEvent& event, const Options& options);
  size_t eventSize() const;
  void writeEvent(char*& p) const;

  std::vector<Param> fields_;
  const std::string* storedParameters_ = nullptr;
  std::string_view name_;
  bool withName_ = true;
  int64_t timestampMillis_ = 0;
  std::optional<int64_t> previousMillis_;
  std::optional<int64_t> eltMillis_;
};

#endif  // MEASUREMENT_FOUNDATION_EVENT_WIRE_H_
