// The editing facade: program loading, callbacks with priorities and statuses, parameter fitting,
// created events, restore on error, host modules and conversions.
#include "measurement/rules/rules_event_editing.h"

#include <cmath>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "measurement/rules/host_modules.h"
#include "measurement/rules/testing/program_text.h"
#include "platform/dispatch/clock.h"

namespace {

using platform::Value;
using rules_testing::ParseProgram;
using rules_testing::RunProgram;
using ::testing::ElementsAre;

// require the two editing modules into globals; the activity "rules" registers each rule map's
// "fn" (a global function named by the rule) as a callback of the rule's type and priority.
constexpr char kPrelude[] = R"(
  (41 "register" "logEvent")
  (3 "register" (require "internal.registerCallback"))
  (3 "logEvent" (require "internal.eventLogger"))
  (50 "rules" (46 "rule")
    (register "x" (15 (16 (15 "rule") "fn")) (15 "rule")))
)";

// Prepends kPrelude, so every program has the register and logEvent globals and the "rules"
// activity. It returns "ok", the parse error's message, or the load error's domain and code joined
// by a space, so rows can compare a result as one string.
std::string Load(APMPRulesEventEditing& editing, const std::string& program) {
  absl::StatusOr<APMPBProgram> parsed = ParseProgram(std::string(kPrelude) + program);
  if (!parsed.ok()) return std::string(parsed.status().message());
  platform::Error error;
  if (editing.loadProgram(*parsed, &error)) return "ok";
  return error.domain() + " " + std::to_string(error.code());
}

// Each parameter meets a different fitting case: "_c" is an underscore integer that keeps its old
// value, "count" is an integer that takes a truncated number, "label" is text that takes a
// number's text, and "value" is a float that stays a float.
APMPEvent SampleEvent() {
  return APMPEvent("purchase", 1000.5,
                   {{"_o", Value("app")},
                    {"value", Value(2.5)},
                    {"count", Value(int64_t{3})},
                    {"_c", Value(int64_t{1})},
                    {"label", Value("x")}});
}

// Each row loads into a fresh facade, so a failed load cannot leave callbacks or globals behind
// for the next row. The first row shows the prelude alone loads.
TEST(RulesLoadTest, LoadFailuresCarryTheirCodes) {
  struct Row {
    const char* program;
    const char* result;
  } rows[] = {
      {"", "ok"},
      {R"((36 1))", "com.marrowvellum.measurement.rules.editing 5"},
      {R"((4))", "com.marrowvellum.measurement.rules.editing 5"},
      {R"((@activity "rules" 5))", "com.marrowvellum.measurement.rules.editing 6"},
      {R"((@activity "nothing" (8 "type" "edit")))",
       "com.marrowvellum.measurement.rules.editing 7"},
      {R"((3 "undeclared" 1))", "com.marrowvellum.measurement.rules 2"},
      // A rule without a function to register fails in registerCallback with code 10.
      {R"((@activity "rules" (8 "type" "edit")))", "com.marrowvellum.measurement.rules 10"},
      {R"((50 "f" (46 "e") 0) (@activity "rules" (8 "fn" "f")))",
       "com.marrowvellum.measurement.rules.editing 2"},
      {R"((50 "f" (46 "e") 0) (@activity "rules" (8 "fn" "f" "type" "other")))",
       "com.marrowvellum.measurement.rules.editing 3"},
  };
  for (const Row& row : rows) {
    APMPRulesEventEditing editing;
    EXPECT_EQ(Load(editing, row.program), row.result) << row.program;
  }
  // Unknown entity types and nameless statements fail the load with 12 and 14.
  APMPRulesEventEditing editing;
  // This entity is set straight into the message with type 5 and never goes through ParseProgram.
  // The loader refuses it with code 12.
  APMPBRuntimeEntity bad;
  APMPBMessageSetInt32(bad, APMPBRuntimeEntity::kType, 5);
  APMPBProgram program;
  APMPBMessageSetArray(program, APMPBProgram::kInstructions, std::vector<APMPBRuntimeEntity>{bad});
  platform::Error error;
  EXPECT_FALSE(editing.loadProgram(program, &error));
  EXPECT_EQ(error.code(), 12);
}

// The creator counts its calls. Its store answers "42" for "measurement.n" only, so any other key
// falls back to getValue's default.
TEST(RulesLoadTest, RequireHandsOutEachModuleOnce) {
  APMPRulesEventEditing editing;
  int made = 0;
  editing.setModuleCreator(
      [&made] {
        ++made;
        return std::make_shared<APMPKeyValueStore>(
            "internal.remoteConfig", [](std::string_view key) -> std::optional<std::string> {
              if (key == "measurement.n") return "42";
              return std::nullopt;
            });
      },
      "internal.remoteConfig");
  editing.setModuleCreator([] { return nullptr; }, "internal.broken");
  APMPRuntime& runtime = editing.runtime();
  // Both requires in one expression compare equal and the creator runs once, so a module is made
  // on its first require and handed out again after that.
  EXPECT_EQ(RunProgram(runtime, R"((20 (require "internal.remoteConfig")
                                       (require "internal.remoteConfig")))"),
            "true");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(RunProgram(runtime, R"((require "internal.nothing"))"), "undefined");
  EXPECT_EQ(RunProgram(runtime, R"((require "internal.broken"))"), "error 15");
  // With no argument, require fails with 9. The same code comes back below when getValue gets only
  // its key and when log gets nothing.
  EXPECT_EQ(RunProgram(runtime, R"((require))"), "error 9");
  // getValue answers text, or the default argument unchanged.
  EXPECT_EQ(RunProgram(runtime, R"((2 (require "internal.remoteConfig") "getValue"
                                      (7 "measurement.n" 0)))"),
            "\"42\"");
  // The key is absent, so the default comes back as it was: an array, not text.
  EXPECT_EQ(RunProgram(runtime, R"((2 (require "internal.remoteConfig") "getValue"
                                      (7 "measurement.none" (7 1))))"),
            "[1]");
  EXPECT_EQ(RunProgram(runtime, R"((2 (require "internal.remoteConfig") "getValue" (7 "k")))"),
            "error 9");
  // "internal.platform" was never registered here, yet require finds it. getVersion answers 0 even
  // though it is given arguments.
  EXPECT_EQ(RunProgram(runtime, R"((2 (require "internal.platform") "getVersion" (7 1 2)))"), "0");
  EXPECT_EQ(RunProgram(runtime, R"((41 "p") (3 "p" (require "internal.platform")) (p))"),
            "undefined");
}

TEST(RulesLoadTest, HostModulesAndConversions) {
  struct Line {
    int64_t level;
    std::string message;
    std::vector<std::string> context;
    bool silent, monitored;
  };
  // Records every logWithLevel call, so the test can check the level, the context as text and both
  // flags.
  struct Recorder : APMPLoggerDelegate {
    std::vector<Line> lines;
    void logWithLevel(int64_t level, std::string_view message,
                      const std::vector<std::string>& context, bool silent,
                      bool monitored) override {
      lines.push_back({level, std::string(message), context, silent, monitored});
    }
  };
  auto recorder = std::make_shared<Recorder>();
  APMPRulesEventEditing editing;
  editing.setModuleCreator([recorder] { return std::make_shared<APMPMessageLogger>(recorder); },
                           "internal.logger");
  editing.setModuleCreator(
      [] {
        return std::make_shared<APMPObjectProvider>("internal.appMetadata", [] {
          return Value(Value::Dictionary{{"platform", Value("ios")},
                                         {"zmp_version", Value(int64_t{120500})},
                                         {"flags", Value(Value::Array{Value(true), Value()})}});
        });
      },
      "internal.appMetadata");
  APMPRuntime& runtime = editing.runtime();
  // The last log call has no arguments and fails with 9, which ends the program. Only the first
  // four calls are recorded.
  EXPECT_EQ(RunProgram(runtime, R"((41 "log") (3 "log" (require "internal.logger"))
      (2 (15 "log") "log" (7 "one"))
      (2 (15 "log") "log" (7 6.9 "two" "a" 2 (45) "d" "e"))
      (2 (16 (15 "log") "silent") "log" (7 5 "three"))
      (2 (16 (15 "log") "unmonitored") "log" (7 2 "four"))
      (2 (15 "log") "log" (7)))"),
            "error 9");
  ASSERT_EQ(recorder->lines.size(), 4u);
  // A call with only a message gets level 4. Passing 6.9 gives 6, so the level is truncated.
  EXPECT_EQ(recorder->lines[0].level, 4);
  EXPECT_EQ(recorder->lines[1].level, 6);
  // The context arrives as text ("2" for the number, "null" for the null value). The arguments
  // after the first three do not reach it.
  EXPECT_THAT(recorder->lines[1].context, ElementsAre("a", "2", "null"));
  // Going through "silent" sets both flags. Going through "unmonitored" clears both.
  EXPECT_TRUE(recorder->lines[2].silent && recorder->lines[2].monitored);
  EXPECT_TRUE(!recorder->lines[3].silent && !recorder->lines[3].monitored);
  EXPECT_EQ(APMPixieLogger::monitorLevel(4, false, true), 6);

  // The provider's dictionary comes back as a runtime object, printed with its keys in sorted
  // order. The null inside the array is kept.
  EXPECT_EQ(RunProgram(runtime, R"((41 "m") (3 "m" (require "internal.appMetadata")) (m))"),
            "{flags:[true,null],platform:\"ios\",zmp_version:120500}");

  // Runtime values to host objects.
  APMPObjectManager& manager = *runtime.objectManager();
  APMPError error;
  // setValue takes the value first and the key second. The host conversion below drops "gone"
  // (null), turns the text "7" into 7.0 but keeps "abc" as text, turns undefined into empty text,
  // and turns [null, true] into [1.0].
  APMPMapValue* map = manager.mapValue();
  map->setValue(APMPRuntimeValue::null(), manager.makeString(u"gone", &error));
  map->setValue(APMPRuntimeValue::string(u"7", nullptr), manager.makeString(u"seven", &error));
  map->setValue(APMPRuntimeValue::string(u"abc", nullptr), manager.makeString(u"text", &error));
  map->setValue(APMPRuntimeValue(), manager.makeString(u"undef", &error));
  map->setValue(APMPRuntimeValue::object(manager.arrayValue(
                    {APMPRuntimeValue::null(), APMPRuntimeValue::boolean(true)}, &error)),
                manager.makeString(u"list", &error));
  // Names counted: gone 4, seven 5, text 4, undef 5, list 4, which adds up to the 22 bytes below.
  // "abc" is the 3 bytes of text.
  size_t left = 1000;
  const uint64_t workBefore = manager.workDone();
  EXPECT_EQ(APMPHostObjectFromRuntimeValue(APMPRuntimeValue::object(map), &left, &error),
            Value(Value::Dictionary{{"seven", Value(7.0)},
                                    {"text", Value("abc")},
                                    {"undef", Value("")},
                                    {"list", Value(Value::Array{Value(1.0)})}}));
  // Eight values (the map, five properties, two elements), 22 bytes of names, 3 of text.
  constexpr size_t kTaken = 8 * kHostBytesPerValue + 22 + 3;
  EXPECT_EQ(left, 1000 - kTaken);
  // Work too, before each value is made: kHostValueWork for each of the seven values inside, and
  // the 22 units of names and the 3 of the text converted.
  EXPECT_EQ(manager.workDone() - workBefore, 7 * kHostValueWork + 22 + 3);
  // One byte short stops the conversion with code 19.
  APMPError tooMuch;
  // One byte less than the exact cost fails the whole conversion and gives no partial result.
  left = kTaken - 1;
  EXPECT_EQ(APMPHostObjectFromRuntimeValue(APMPRuntimeValue::object(map), &left, &tooMuch),
            std::nullopt);
  EXPECT_EQ(tooMuch.code, kAPMPErrorResourceLimit);
  // A long holey array stops where the bytes run out, not after making every element.
  APMPArrayValue* holes = manager.arrayValue({}, &error);
  ASSERT_TRUE(holes->setLength(500000, &error));
  APMPError holesError;
  left = 1000;
  EXPECT_EQ(APMPHostObjectFromRuntimeValue(APMPRuntimeValue::object(holes), &left, &holesError),
            std::nullopt);
  EXPECT_EQ(holesError.code, kAPMPErrorResourceLimit);
  EXPECT_LT(left, kHostBytesPerValue);
  // A map that holds itself fails with the depth bound instead of recursing.
  map->setValue(APMPRuntimeValue::object(map), manager.makeString(u"self", &error));
  APMPError cyclic;
  left = size_t{1} << 30;
  EXPECT_EQ(APMPHostObjectFromRuntimeValue(APMPRuntimeValue::object(map), &left, &cyclic),
            std::nullopt);
  EXPECT_EQ(cyclic.code, kAPMPErrorResourceLimit);
  // Host data has no runtime value.
  APMPError data;
  // Only the error's code is checked. The value returned for host data is ignored.
  APMPRuntimeValueFromHostObject(Value::data("x"), runtime.globalScope(), &data);
  EXPECT_EQ(data.code, kAPMPErrorUnknownHostObject);
}

// Unprioritised rules start at 1000 and collide upward, so the order is a(1), d(5), z(9), b(1000),
// c(1001). Trace: "a" is kept; "ad" is undone back to "a"; "az" is kept; "azb" and "azc" are
// undone. The result is "az".
TEST(RulesEditingTest, PrioritiesAndStatuses) {
  APMPRulesEventEditing editing;
  // Each callback appends its tag to "_log"; the first returns 0 (kept), the second 2, the third
  // -1 and the fourth nothing (all three undone); the last returns 0 again.
  ASSERT_EQ(Load(editing, R"(
      (50 "tag" (46 "e" "t")
        (2 (15 "e") "setParamValue"
           (7 "_log" (0 (2 (15 "e") "getParamValue" (7 "_log")) (15 "t")))))
      (50 "a" (46 "e") (tag (15 "e") "a") (36 0))
      (50 "b" (46 "e") (tag (15 "e") "b") (36 2))
      (50 "c" (46 "e") (tag (15 "e") "c") (36 -1))
      (50 "d" (46 "e") (tag (15 "e") "d"))
      (50 "z" (46 "e") (tag (15 "e") "z") (36 0))
      (@activity "rules"
        (8 "fn" "z" "type" "edit" "priority" 9)
        (8 "fn" "a" "type" "edit" "priority" 1)
        (8 "fn" "b" "type" "edit")
        (8 "fn" "c" "type" "edit")
        (8 "fn" "d" "type" "edit" "priority" 5)))"),
            "ok");
  // One callback for each rule, whatever its priority or status.
  EXPECT_EQ(editing.callbackCount(), 5u);
  APMPEvent event("e", 1, {{"_log", Value("")}});
  platform::Error error;
  EXPECT_TRUE(editing.handleEvent(event, &error));
  // The output's "_log" went from "" to "az", so it differs from the input, and no rule is of type
  // create.
  EXPECT_TRUE(editing.hasEdits());
  EXPECT_FALSE(editing.hasCreatedEvents());
  EXPECT_EQ(editing.eventContext().outputEvent().parameters().at("_log"), Value("az"));
}

// Each callback overwrites "p", so its final value names the callback that ran last.
TEST(RulesEditingTest, PriorityCollisionsTakeOneAboveTheLargest) {
  APMPRulesEventEditing editing;
  ASSERT_EQ(Load(editing, R"(
      (50 "set" (46 "e" "v") (2 (15 "e") "setParamValue" (7 "p" (15 "v"))) 0)
      (50 "first" (46 "e") (set (15 "e") "first"))
      (50 "second" (46 "e") (set (15 "e") "second"))
      (50 "third" (46 "e") (set (15 "e") "third"))
      (@activity "rules"
        (8 "fn" "first" "type" "edit")
        (8 "fn" "third" "type" "edit" "priority" 1500)
        (8 "fn" "second" "type" "edit" "priority" 1000)))"),
            "ok");
  // first at 1000, third at 1500, second collides at 1000 and moves to 1501: it runs last.
  platform::Error error;
  EXPECT_TRUE(editing.handleEvent(APMPEvent("e", 1, {}), &error));
  EXPECT_EQ(editing.eventContext().outputEvent().parameters().at("p"), Value("second"));
}

// i runs from 0 to 999, so 500 create and 500 edit rules are made. callbackCount counts both kinds
// together, and the cap of 1000 applies to that total.
TEST(RulesEditingTest, TheThousandAndFirstCallbackFails) {
  APMPRulesEventEditing editing;
  std::string program = R"((50 "f" (46 "e") 0) (@activity "rules")";
  for (int i = 0; i < 1000; ++i) {
    program += i % 2 ? R"( (8 "fn" "f" "type" "edit"))" : R"( (8 "fn" "f" "type" "create"))";
  }
  EXPECT_EQ(Load(editing, program + ")"), "ok");
  EXPECT_EQ(editing.callbackCount(), 1000u);
  // A fresh facade takes the same 1000 rules plus one edit rule, and the load fails with code 4.
  APMPRulesEventEditing more;
  EXPECT_EQ(Load(more, program + R"( (8 "fn" "f" "type" "edit")))"),
            "com.marrowvellum.measurement.rules.editing 4");
}

TEST(RulesEditingTest, ParameterFitting) {
  using Opt = std::optional<Value>;
  struct Row {
    const char* name;
    Opt existing;
    Value value;
    Value stored;
  } rows[] = {
      {"_c", Value(int64_t{1}), Value(5.0), Value(int64_t{1})},
      {"_err", std::nullopt, Value(3.7), Value(int64_t{3})},
      {"_syn", Value("x"), Value(-2.5), Value(int64_t{-2})},
      {"_el", Value(1.5), Value(9.9), Value(int64_t{9})},
      {"count", Value(int64_t{3}), Value(2.5), Value(int64_t{2})},
      {"value", Value(2.5), Value(7.0), Value(7.0)},
      {"label", Value("x"), Value(7.0), Value("7")},
      {"label", Value("x"), Value(0.1), Value("0.10000000000000001")},
      {"new", std::nullopt, Value(1.5), Value(1.5)},
      {"count", Value(int64_t{3}), Value("text"), Value("text")},
      {"count", Value(int64_t{3}), Value(1e300), Value(INT64_MAX)},
      {"count", Value(int64_t{3}), Value(NAN), Value(int64_t{0})},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(APMPEventParameterValue(row.name, row.existing, row.value), row.stored) << row.name;
  }
}

// Edits in order: the name gains "_x"; "_c" keeps 1; "count" becomes 2; "label" becomes "7";
// "value" is removed by null. "ts" is new and takes 1000.5. "n" reads "count" through getParams
// after the edit, so it gets 2 and not 3, stored as a float because "n" is new.
TEST(RulesEditingTest, EditsThroughTheEventFunctions) {
  APMPRulesEventEditing editing;
  ASSERT_EQ(Load(editing, R"(
      (50 "edit" (46 "e")
        (2 (15 "e") "setEventName" (7 (0 (2 (15 "e") "getEventName" (7)) "_x")))
        (2 (15 "e") "setParamValue" (7 "_c" 5))
        (2 (15 "e") "setParamValue" (7 "count" 2.5))
        (2 (15 "e") "setParamValue" (7 "label" 7))
        (2 (15 "e") "setParamValue" (7 "value" (45)))
        (2 (15 "e") "setParamValue" (7 "ts" (2 (15 "e") "getTimestamp" (7))))
        (2 (15 "e") "setParamValue" (7 "n" (16 (2 (15 "e") "getParams" (7)) "count")))
        0)
      (@activity "rules" (8 "fn" "edit" "type" "edit")))"),
            "ok");
  platform::Error error;
  EXPECT_TRUE(editing.handleEvent(SampleEvent(), &error));
  const APMPEvent& out = editing.eventContext().outputEvent();
  EXPECT_EQ(out.name(), "purchase_x");
  EXPECT_EQ(out.parameters(), (Value::Dictionary{{"_o", Value("app")},
                                                 {"_c", Value(int64_t{1})},
                                                 {"count", Value(int64_t{2})},
                                                 {"label", Value("7")},
                                                 {"ts", Value(1000.5)},
                                                 {"n", Value(2.0)}}));
  // Edits change only the output event. The input event keeps its original name.
  EXPECT_EQ(editing.eventContext().inputEvent().name(), "purchase");
}

// A number written over a text parameter is stored as its text, worked out digit by digit for
// most numbers: charged like every other number the runtime turns into text.
TEST(RulesEditingTest, NumbersWrittenOverTextParametersAreChargedTheirConversion) {
  struct Row {
    const char* call;
    uint64_t conversions;
  } rows[] = {
      {R"((2 (15 "e") "setParamValue" (7 "label" N)))", 1},
      {R"((logEvent "made" 1 (8 "label" N)))", 1},
      // Numbers over numbers, or where nothing was, stay numbers.
      {R"((2 (15 "e") "setParamValue" (7 "value" N)))", 0},
      {R"((2 (15 "e") "setParamValue" (7 "new" N)))", 0},
      {R"((logEvent "made" 1 (8 "count" N "new" N)))", 0},
  };
  // Every N in the call is replaced by the number. The callback is registered as create when the
  // call starts with logEvent, so the label is read from the first created event; otherwise it is
  // read from the output event. The run answers the object manager's total work.
  auto run = [](const Row& row, const std::string& number, std::string* stored) {
    std::string call = row.call;
    for (size_t at = call.find('N'); at != std::string::npos; at = call.find('N', at)) {
      call.replace(at, 1, number);
    }
    APMPRulesEventEditing editing;
    EXPECT_EQ(Load(editing, "(50 \"edit\" (46 \"e\") " + call +
                                " 0) (@activity \"rules\" (8 \"fn\" \"edit\" \"type\" " +
                                (call.starts_with("(logEvent") ? "\"create\"" : "\"edit\"") + "))"),
              "ok");
    platform::Error error;
    EXPECT_TRUE(editing.handleEvent(SampleEvent(), &error)) << call;
    const APMPEvent& out = editing.eventContext().eventsToLog().empty()
                               ? editing.eventContext().outputEvent()
                               : editing.eventContext().eventsToLog()[0];
    if (const Value* label =
            out.parameters().contains("label") ? &out.parameters().at("label") : nullptr) {
      *stored = label->asString() != nullptr ? *label->asString() : "not a text";
    }
    return editing.runtime().objectManager()->workDone();
  };
  for (const Row& row : rows) {
    std::string stored;
    // "0.5" and "125" are both three characters, so the two runs differ only by the conversion to
    // text. Rows that store a number as a number expect a difference of zero.
    const uint64_t digits = run(row, "0.5", &stored);
    if (row.conversions != 0) {
      EXPECT_EQ(stored, "0.5") << row.call;
    }
    // stored is overwritten by the "125" run but only checked after the "0.5" run.
    EXPECT_EQ(digits - run(row, "125", &stored),
              row.conversions * APMPObjectManager::kConversionWork)
        << row.call;
  }
}

// Null removes "label", and a removal alone makes hasEdits true.
TEST(RulesEditingTest, RemovingAParameterIsAnEdit) {
  APMPRulesEventEditing editing;
  ASSERT_EQ(Load(editing, R"(
      (50 "edit" (46 "e") (2 (15 "e") "setParamValue" (7 "label" (45))) 0)
      (@activity "rules" (8 "fn" "edit" "type" "edit")))"),
            "ok");
  platform::Error error;
  EXPECT_TRUE(editing.handleEvent(SampleEvent(), &error));
  EXPECT_TRUE(editing.hasEdits());
  EXPECT_FALSE(editing.eventContext().outputEvent().parameters().contains("label"));
}

// The first event is named "purchase", so the 200-event loop runs only for the "many" event.
TEST(RulesEditingTest, CreatedEventsAndTheirCap) {
  APMPRulesEventEditing editing;
  ASSERT_EQ(Load(editing, R"(
      (50 "create" (46 "e")
        (logEvent "made_one" 12.9 (8 "count" 2.5 "gone" (45) "label" 7))
        (logEvent "made_two" (2 (15 "e") "getTimestamp" (7)) (8))
        (22 (12 (2 (15 "e") "getEventName" (7)) "many")
          (46 (41 "i") (3 "i" 0)
              (42 (23 (15 "i") 200) (3 "i" (0 (15 "i") 1)) false
                  (46 (logEvent "x" 0 (8)))))))
      (@activity "rules" (8 "fn" "create" "type" "create")))"),
            "ok");
  platform::Error error;
  EXPECT_TRUE(editing.handleEvent(SampleEvent(), &error));
  EXPECT_FALSE(editing.hasEdits());
  // "made_one" and "made_two" were created. hasEdits stays false because create callbacks log new
  // events and leave the output event unchanged.
  ASSERT_EQ(editing.eventContext().eventsToLog().size(), 2u);
  const APMPEvent& one = editing.eventContext().eventsToLog()[0];
  EXPECT_EQ(one.name(), "made_one");
  // 12.9 is truncated to 12, and the input's 1000.5 gives 1000 for the second event. In
  // "made_one", "gone" is dropped by null, "count" 2.5 fits the input's integer as 2, and label 7
  // fits the input's text as "7".
  EXPECT_EQ(one.timestamp(), 12);
  // Fitted against the input event's parameters of the same name.
  EXPECT_EQ(one.parameters(),
            (Value::Dictionary{{"count", Value(int64_t{2})}, {"label", Value("7")}}));
  EXPECT_EQ(editing.eventContext().eventsToLog()[1].timestamp(), 1000);

  // More than the cap fails the event with code 19; the next event works again.
  EXPECT_FALSE(editing.handleEvent(APMPEvent("many", 1, {}), &error));
  EXPECT_EQ(error.code(), kAPMPErrorResourceLimit);
  // The list of events to log starts empty for each event, so only this event's two remain.
  EXPECT_TRUE(editing.handleEvent(SampleEvent(), &error));
  EXPECT_EQ(editing.eventContext().eventsToLog().size(), 2u);
}

// "edit" runs at 1000 and "later" at 1001. On the "bad" label, the assignment to an undeclared
// name makes the whole event fail with code 2.
TEST(RulesEditingTest, AFailingCallbackRestoresTheEventAndTheNextEventWorks) {
  APMPRulesEventEditing editing;
  ASSERT_EQ(Load(editing, R"(
      (50 "edit" (46 "e")
        (2 (15 "e") "setEventName" (7 "renamed"))
        (22 (12 (2 (15 "e") "getParamValue" (7 "label")) "bad") (46 (3 "undeclared" 1)))
        0)
      (50 "later" (46 "e") (2 (15 "e") "setParamValue" (7 "later" 1)) 0)
      (@activity "rules" (8 "fn" "edit" "type" "edit") (8 "fn" "later" "type" "edit")))"),
            "ok");
  platform::Error error;
  APMPEvent bad("e", 1, {{"label", Value("bad")}});
  EXPECT_FALSE(editing.handleEvent(bad, &error));
  EXPECT_EQ(error.domain(), "com.marrowvellum.measurement.rules");
  EXPECT_EQ(error.code(), 2);
  // The rename is undone and "later"'s parameter is absent, so the output equals the input and
  // hasEdits is false.
  EXPECT_EQ(editing.eventContext().outputEvent().name(), "e");
  EXPECT_FALSE(editing.eventContext().outputEvent().parameters().contains("later"));
  EXPECT_FALSE(editing.hasEdits());

  // The same facade handles the next event in full. "later" is new, so its 1 is stored as 1.0.
  EXPECT_TRUE(editing.handleEvent(APMPEvent("e", 1, {{"label", Value("good")}}), &error));
  EXPECT_EQ(editing.eventContext().outputEvent().name(), "renamed");
  EXPECT_EQ(editing.eventContext().outputEvent().parameters().at("later"), Value(1.0));
}

// A callback that fails undoes its own edits only: what the callbacks before it kept stays.
TEST(RulesEditingTest, AFailingCallbackKeepsWhatTheCallbacksBeforeItKept) {
  // "first" runs at priority 1 and is kept. "second" runs at 2, renames, adds a parameter and then
  // fails, so only its own changes are undone.
  APMPRulesEventEditing editing;
  ASSERT_EQ(Load(editing, R"(
      (50 "first" (46 "e") (2 (15 "e") "setEventName" (7 "renamed")) 0)
      (50 "second" (46 "e")
        (2 (15 "e") "setEventName" (7 "again"))
        (2 (15 "e") "setParamValue" (7 "second" 1))
        (3 "undeclared" 1))
      (@activity "rules"
        (8 "fn" "first" "type" "edit" "priority" 1)
        (8 "fn" "second" "type" "edit" "priority" 2)))"),
            "ok");
  platform::Error error;
  // Two rounds show the outcome repeats: each event starts again from its own input, not from the
  // last output.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(editing.handleEvent(APMPEvent("e", 1, {{"label", Value("x")}}), &error));
    EXPECT_EQ(editing.eventContext().outputEvent().name(), "renamed") << round;
    EXPECT_FALSE(editing.eventContext().outputEvent().parameters().contains("second")) << round;
    EXPECT_EQ(editing.eventContext().inputEvent().name(), "e") << round;
  }
}

// Only an event named "spin" enters the endless loop, and it stops with the instruction limit.
TEST(RulesEditingTest, AnEndlessCallbackFailsAndEachEventHasItsOwnBudget) {
  APMPRulesEventEditing editing;
  ASSERT_EQ(Load(editing, R"(
      (50 "spin" (46 "e")
        (22 (12 (2 (15 "e") "getEventName" (7)) "spin") (46 (42 true 0 false (46)))) 0)
      (@activity "rules" (8 "fn" "spin" "type" "edit")))"),
            "ok");
  platform::Error error;
  EXPECT_FALSE(editing.handleEvent(APMPEvent("spin", 1, {}), &error));
  EXPECT_EQ(error.code(), kAPMPErrorInstructionLimit);
  EXPECT_FALSE(editing.handleEvent(APMPEvent("calm", 1, {}), &error));  // nothing changed
  // Fewer than 1000 instructions are counted after the calm event, so the count from the spinning
  // event did not carry over.
  EXPECT_EQ(editing.runtime().getInstructionCount() < 1000, true);
}

// A load runs under a fuse of its own, shorter than an event's: it shares its worker turn with
// making the runtime and the collection after it. On a clock where every reading uses 10 ms, a
// load that loops forever under the 30 ms load fuse is stopped a reading before one given the
// event's 40 ms.
TEST(RulesLoadTest, ALoadIsStoppedByAFuseOfItsOwnShorterThanAnEvents) {
  EXPECT_LT(APMPRuntimeLimits().loadCpu, APMPRuntimeLimits().cpu);
  // The instruction and work limits are set too high to matter, so only the time fuse can stop the
  // loop, as code 19. Each clock reading uses 10 ms.
  auto loopingLoad = [](platform::Duration loadCpu) {
    auto clock = std::make_shared<platform::ManualClock>();
    APMPRuntimeLimits limits;
    limits.clock = clock;
    limits.instructions = 1 << 30;
    limits.work = uint64_t{1} << 40;
    limits.loadCpu = loadCpu;
    APMPRulesEventEditing loading(limits);
    clock->setThreadCpuPerRead(std::chrono::milliseconds(10));
    EXPECT_EQ(Load(loading, R"((42 true 0 false (46)))"), "com.marrowvellum.measurement.rules 19");
    return loading.runtime().getInstructionCount();
  };
  const uint64_t underItsOwn = loopingLoad(APMPRuntimeLimits().loadCpu);
  const uint64_t underAnEvents = loopingLoad(APMPRuntimeLimits().cpu);
  // The 40 ms fuse allows one more 10 ms reading than the 30 ms fuse, so exactly one more interval
  // of evaluations between fuse checks runs.
  EXPECT_EQ(underAnEvents - underItsOwn, APMPObjectManager::kFuseCheckEvaluations);
}

// 1e-17 is within the tolerance, so the timestamps match. A difference of 0.5, the integer 1
// against 1.0, another name or a missing parameter each make the events unequal.
TEST(RulesEditingTest, EventEquality) {
  APMPEvent a("e", 1.0, {{"n", Value(int64_t{1})}});
  EXPECT_TRUE(APMPEventsEqual(a, APMPEvent("e", 1.0 + 1e-17, {{"n", Value(int64_t{1})}})));
  EXPECT_FALSE(APMPEventsEqual(a, APMPEvent("e", 1.0, {{"n", Value(1.0)}})));
  EXPECT_FALSE(APMPEventsEqual(a, APMPEvent("f", 1.0, {{"n", Value(int64_t{1})}})));
  EXPECT_FALSE(APMPEventsEqual(a, APMPEvent("e", 1.5, {{"n", Value(int64_t{1})}})));
  EXPECT_FALSE(APMPEventsEqual(a, APMPEvent("e", 1.0, {})));
}

TEST(RulesEditingTest, InstallingMakesInitGiveTheInterpreter) {
  // setFactory hands back the factory it replaces. That factory is put back at the end, so later
  // tests see init as it was.
  APMPEventEditing::Factory previous =
      APMPEventEditing::setFactory(nullptr);  // start from the placeholder
  APMPInstallRulesRuntime();
  std::shared_ptr<APMPEventEditing> editing = APMPEventEditing::init();
  EXPECT_NE(dynamic_cast<APMPRulesEventEditing*>(editing.get()), nullptr);
  APMPEventEditing::setFactory(std::move(previous));
}

}  // namespace
