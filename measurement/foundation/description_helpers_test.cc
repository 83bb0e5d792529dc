/*
 * Tests the display helpers with a manual runtime, a scoped monitor and a scoped registration of
 * the runtime class "ZOZOvuzadudi". With the class registered, debug mode alone decides whether
 * names and dictionaries are expanded. Each test switches the mode through the monitor and
 * compares exact strings.
 */
#include "measurement/foundation/description_helpers.h"

#include <memory>

#include "gtest/gtest.h"
#include "measurement/foundation/runtime_classes.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"

namespace {

using platform::Value;

class DescriptionTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  // Lets the manual runtime run pending work before each test starts.
  void SetUp() override { runtime_->runUntilIdle(); }
  void enterDebugMode() { monitor_.monitor().setDebugModeEnabled(true); }

  APMScopedMonitor monitor_;
  // Registers the class the helpers check for, so debug display is possible in every test here.
  APMScopedRuntimeClass facade_{"ZOZOvuzadudi"};
};

TEST_F(DescriptionTest, NamesForDisplay) {
  struct Row {
    bool debug;
    std::string (*display)(std::string_view);
    const char* name;
    const char* expected;
  };
  const Row rows[] = {
      {false, &APMParameterNameForDisplay, "_sn", "_sn"},
      {true, &APMParameterNameForDisplay, "_sn", "za_screen (_sn)"},
      {true, &APMParameterNameForDisplay, "_err", "za_error (_err)"},
      {true, &APMParameterNameForDisplay, "_unknown", "_unknown"},
      {true, &APMParameterNameForDisplay, "value", "value"},
      {true, &APMParameterNameForDisplay, "", ""},
      {true, &APMEventNameForDisplay, "_s", "session_start (_s)"},
      {true, &APMEventNameForDisplay, "_cmp", "za_campaign (_cmp)"},
      {false, &APMEventNameForDisplay, "_s", "_s"},
      {true, &APMUserPropertyNameForDisplay, "_fot", "first_open_time (_fot)"},
      {false, &APMUserPropertyNameForDisplay, "_exp_1234", "experiment_id (_exp_1234)"},
      {true, &APMUserPropertyNameForDisplay, "_exp_1234", "experiment_id (_exp_1234)"},
  };
  for (const Row& r : rows) {
    // The mode is set per row because the rows mix debug and non-debug cases against the same
    // monitor.
    monitor_.monitor().setDebugModeEnabled(r.debug);
    EXPECT_EQ(r.display(r.name), r.expected) << r.name << " debug=" << r.debug;
  }
}

// Checks that once the class is unregistered, names stay plain even in debug mode. The class is
// registered again at the end, leaving the same state facade_ set up.
TEST_F(DescriptionTest, WithoutTheFacadeNamesStayPlain) {
  enterDebugMode();
  { APMScopedRuntimeClass again("ZOZOvuzadudi"); }
  APMUnregisterRuntimeClass("ZOZOvuzadudi");
  EXPECT_EQ(APMParameterNameForDisplay("_sn"), "_sn");
  APMRegisterRuntimeClass("ZOZOvuzadudi");
}

TEST_F(DescriptionTest, DictionariesInDebugMode) {
  enterDebugMode();
  APMParameters parameters = {
      {"_sn", APMValue("Home")},
      {"Zeta", APMValue(1)},
      {"alpha", APMValue(2.5)},
      {"_err", APMValue(int64_t{10})},
      {"items", APMValue(Value::Array{Value(Value::Dictionary{{"item_id", Value("sku")}})})},
  };
  // The expected block shows the case-insensitive sort by display name (Zeta after both za_
  // lines), the array's dictionary nested inside it, and code 10 shown with its name.
  EXPECT_EQ(APMDescriptionOfObject(parameters),
            "{\n"
            "    alpha = 2.5;\n"
            "    items = [\n"
            "    {\n"
            "        item_id = sku;\n"
            "    }\n"
            "    ];\n"
            "    za_error (_err) = ConversionEventLimitReached (10);\n"
            "    za_screen (_sn) = Home;\n"
            "    Zeta = 1;\n"
            "}");
  // Code 99 has no name, so only the number appears. The "  " indent is added before the
  // four-space nesting of each line.
  APMParameters unknownError = {{"_err", APMValue(int64_t{99})}};
  EXPECT_EQ(APMDescriptionOfDictionaryWithIndent(unknownError, "  "),
            "  {\n      za_error (_err) = 99;\n  }");
}

TEST_F(DescriptionTest, PlainDescriptionsOutsideDebugMode) {
  APMParameters parameters = {{"_err", APMValue(int64_t{10})}, {"b", APMValue("x")}};
  // Outside debug mode the parameters use their plain description and the array stays on one line.
  EXPECT_EQ(APMDescriptionOfObject(parameters), "{\"_err\": 10, \"b\": \"x\"}");
  EXPECT_EQ(APMDescriptionOfArrayWithIndent(Value(Value::Array{Value(1)})), "[1]");
  EXPECT_EQ(APMDescriptionOfObject(Value("text")), "text");
}

}  // namespace
