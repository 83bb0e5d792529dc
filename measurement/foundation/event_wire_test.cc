#include "measurement/foundation/event_wire.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "measurement/foundation/stored_event_parameters.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "message_runtime/array_lookup.h"
#include "message_runtime/message_accessors.h"
#include "platform/dispatch/test_support.h"

namespace {

using platform::Value;
using Options = APMEventWireWriter::Options;

// What the message runtime encodes for the event with the options' changes made to its message.
std::optional<std::string> messageBytes(const APMEvent& event, const Options& options) {
  APMPBEvent message = event.protoEvent();
  if (!options.withName) APMPBMessageClearField(message, APMPBEvent::kName);
  if (options.eltMillis) {
    std::vector<APMPBEventParam> params =
        APMPBMessageGetArray<APMPBEventParam>(message, APMPBEvent::kParams)
            .value_or(std::vector<APMPBEventParam>());
    params.erase(std::remove_if(params.begin(), params.end(),
                                [](const APMPBEventParam& param) {
                                  return APMPBMessageGetString(param, APMPBEventParam::kName) ==
                                         "_elt";
                                }),
                 params.end());
    APMPBMessageSetArray(message, APMPBEvent::kParams, params);
    APMPBMessageSetInt64(message, APMPBEvent::kEltMillis, *options.eltMillis);
  }
  std::optional<std::string> bytes = message.protoBuffer();
  if (!bytes || options.entryField == 0) return bytes;
  std::string entry;
  APMPBAppendLengthDelimitedEntry(options.entryField, *bytes, &entry);
  return entry;
}

class EventWireTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  // Every way the writer is asked for an event: with and without the name, the elapsed time
  // moved into its field or not, alone or as an entry of the message around it.
  static std::vector<Options> everyOptions() {
    std::vector<Options> all;
    for (bool withName : {true, false}) {
      for (std::optional<int64_t> elt : {std::optional<int64_t>(), std::optional<int64_t>(1234)}) {
        for (uint32_t entryField : {0u, 2u}) {
          Options options;
          options.withName = withName;
          options.eltMillis = elt;
          options.entryField = entryField;
          all.push_back(options);
        }
      }
    }
    return all;
  }

  static std::string describe(const Options& options) {
    return absl::StrCat("name ", options.withName, ", elt ", options.eltMillis.has_value(),
                        ", entry ", options.entryField);
  }

  // The writer's bytes are the message's, appended after what `out` held.
  void expectMessageBytes(const APMEvent& event, const std::string& label) {
    for (const Options& options : everyOptions()) {
      SCOPED_TRACE(label + " / " + describe(options));
      const std::optional<std::string> expected = messageBytes(event, options);
      ASSERT_TRUE(expected.has_value());
      std::string out = "before";
      ASSERT_TRUE(APMEventWireWriter().append(event, options, &out));
      EXPECT_EQ(out, "before" + *expected) << absl::BytesToHexString(out.substr(6)) << "\n"
                                           << absl::BytesToHexString(*expected);
    }
  }

  APMScopedMonitor monitor_;
};

// Values at the edges of each kind's encoding: varints of one to ten bytes (negative numbers take
// ten), doubles whose bits matter (negative zero, the infinities, NaN, the smallest normal), texts
// empty, of one byte, with lengths that take two varint bytes, and of two-, three- and four-byte
// UTF-8.
std::vector<Value> edgeValues() {
  return {Value(int64_t{0}),
          Value(int64_t{1}),
          Value(int64_t{127}),
          Value(int64_t{128}),
          Value(int64_t{16384}),
          Value(int64_t{-1}),
          Value(std::numeric_limits<int64_t>::min()),
          Value(std::numeric_limits<int64_t>::max()),
          Value(0.0),
          Value(-0.0),
          Value(2.5),
          Value(DBL_MIN),
          Value(std::numeric_limits<double>::infinity()),
          Value(-std::numeric_limits<double>::infinity()),
          Value(std::numeric_limits<double>::quiet_NaN()),
          Value(""),
          Value("x"),
          Value(std::string(127, 'y')),
          Value(std::string(128, 'z')),
          Value(std::string(20000, 'w')),
          Value("h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80")};
}

// Each edge value alone, all of them in one event, and in arrays of items (one item, many items,
// empty items, an empty array, an item larger than two varint bytes can say), under names of
// every length the sizes change at.
TEST_F(EventWireTest, TheBytesAreTheMessagesForEveryValueEveryShapeAndEveryOption) {
  const std::vector<Value> values = edgeValues();
  std::shared_ptr<APMEvent> base = APMEvent::initWithOrigin(
      "app", false, "level_up", 1700000000.125, 1699999999.5, APMObjectParameters{});
  ASSERT_NE(base, nullptr);
  for (size_t i = 0; i < values.size(); ++i) {
    std::shared_ptr<APMEvent> event = base->copy();
    event->setParameter("v", APMValue::valueFromObject(values[i]).value());
    expectMessageBytes(*event, absl::StrCat("value ", i));
  }

  std::shared_ptr<APMEvent> all = base->copy();
  Value::Dictionary item;
  for (size_t i = 0; i < values.size(); ++i) {
    all->setParameter(absl::StrCat("p", i), APMValue::valueFromObject(values[i]).value());
    item.emplace(absl::StrCat("f", i), values[i]);
  }
  all->setParameter(std::string(130, 'n'), APMValue(int64_t{5}));
  all->setParameter("_elt", APMValue(int64_t{99}));
  expectMessageBytes(*all, "every value");

  const Value::Dictionary small{
      {"item_id", Value("sku")}, {"price", Value(2.5)}, {"quantity", Value(int64_t{-7})}};
  const std::vector<std::pair<std::string, Value::Array>> arrays = {
      {"one item", {Value(small)}},
      {"an empty array", {}},
      {"an empty item", {Value(Value::Dictionary{})}},
      {"every value in an item", {Value(item), Value(small)}},
      {"many items", Value::Array(300, Value(small))},
  };
  for (const auto& [label, items] : arrays) {
    std::shared_ptr<APMEvent> event = base->copy();
    event->setParameter("items", APMValue(items));
    event->setParameter("zz", APMValue("after"));
    expectMessageBytes(*event, label);
  }
}

// The times in milliseconds: the previous one only when it is set (above DBL_EPSILON), both
// truncated, saturated and negative as the message's conversion makes them.
TEST_F(EventWireTest, TheTimesAreTheMessages) {
  const std::vector<std::pair<double, double>> times = {{0, 0},
                                                        {1.2345, 0},
                                                        {3.0, 2.0},
                                                        {1e300, 0},
                                                        {-5.5, 0},
                                                        {100, DBL_EPSILON},
                                                        {100, 2 * DBL_EPSILON},
                                                        {100, 1e-3},
                                                        {1.0, 5.0},
                                                        {100, -1e300}};
  for (const auto& [timestamp, previous] : times) {
    std::shared_ptr<APMEvent> event =
        APMEvent::initWithOrigin("auto", false, "_e", timestamp, previous, {{"_et", Value(5)}});
    ASSERT_NE(event, nullptr);
    expectMessageBytes(*event, absl::StrCat(timestamp, " after ", previous));
  }
}

// An event read back as its stored parameter bytes is written with those bytes, which are the
// message's; with the elapsed time taken out of the parameters they are looked at one by one.
TEST_F(EventWireTest, AnEventKeptAsItsStoredParametersGivesTheSameBytes) {
  std::shared_ptr<APMEvent> original =
      APMEvent::initWithOrigin("app", false, "_f", 100.0, 50.0,
                               {{"_elt", Value(12)}, {"count", Value(-3)}, {"word", Value("x")}});
  ASSERT_NE(original, nullptr);
  APMPBEvent message = original->protoEvent();
  APMPBMessageClearField(message, APMPBEvent::kName);
  const std::string stored = message.protoBuffer().value();
  APMStoredEventScan scan;
  ASSERT_TRUE(APMScanStoredEventMessage(stored, "_f", &scan));
  std::shared_ptr<APMEvent> kept = APMEvent::initWithStoredParameters(
      scan.origin, "_f", 100.0, 50.0, std::string(scan.parameters));
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(kept->storedParameters(), nullptr);
  expectMessageBytes(*kept, "kept");
  Options withoutName;
  withoutName.withName = false;
  std::string out;
  ASSERT_TRUE(APMEventWireWriter().append(*kept, withoutName, &out));
  EXPECT_EQ(out, stored);
  // The writer only read the stored bytes.
  EXPECT_NE(kept->storedParameters(), nullptr);
}

// What the writer does not write as the message runtime would (the runtime drops a nested array
// or a value of another kind with a log line, and leaves out a text that is not UTF-8) is
// refused, and `out` stays as it was: the caller builds the message instead.
TEST_F(EventWireTest, ShapesTheRuntimeWouldChangeAreRefusedAndLeaveTheOutputAlone) {
  std::shared_ptr<APMEvent> base =
      APMEvent::initWithOrigin("app", false, "level_up", 100.0, 0, APMObjectParameters{});
  ASSERT_NE(base, nullptr);
  struct Case {
    std::string label;
    std::string name;
    APMValue value;
  };
  const std::vector<Case> cases = {
      {"a text that is not UTF-8", "word", APMValue(std::string("\xff\xfe"))},
      {"a name that is not UTF-8", std::string("w\xc3"), APMValue(int64_t{1})},
      {"an array inside an item", "items",
       APMValue(Value::Array{Value(Value::Dictionary{{"inner", Value(Value::Array{})}})})},
      {"an item that is not a map", "items", APMValue(Value::Array{Value("text")})},
      {"a bool in an item", "items",
       APMValue(Value::Array{Value(Value::Dictionary{{"flag", Value(true)}})})},
      {"a null in an item", "items",
       APMValue(Value::Array{Value(Value::Dictionary{{"none", Value(nullptr)}})})},
      {"a text that is not UTF-8 in an item", "items",
       APMValue(Value::Array{Value(Value::Dictionary{{"t", Value("\xc3")}})})},
      {"an item field named not in UTF-8", "items",
       APMValue(Value::Array{Value(Value::Dictionary{{"\xc3", Value(1)}})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::shared_ptr<APMEvent> event = base->copy();
    event->setParameter(c.name, c.value);
    for (const Options& options : everyOptions()) {
      std::string out = "kept";
      EXPECT_FALSE(APMEventWireWriter().append(*event, options, &out)) << describe(options);
      EXPECT_EQ(out, "kept");
    }
  }
}

// The entry's key takes one byte up to field 15 and two from field 16 on.
TEST_F(EventWireTest, AnEntryOfAFieldPast15HasATwoByteKey) {
  std::shared_ptr<APMEvent> event =
      APMEvent::initWithOrigin("app", false, "level_up", 100.0, 0, {{"n", Value(3)}});
  ASSERT_NE(event, nullptr);
  for (uint32_t field : {1u, 15u, 16u, 2047u, 2048u}) {
    Options options;
    options.entryField = field;
    std::string out = "kept";
    ASSERT_TRUE(APMEventWireWriter().append(*event, options, &out)) << field;
    EXPECT_EQ(out, "kept" + messageBytes(*event, options).value()) << field;
  }
}

}  // namespace
