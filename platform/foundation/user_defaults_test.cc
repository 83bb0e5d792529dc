/*
 * Tests user defaults end to end against a temporary container and a manual clock. Each test makes
 * real suite files under the container's preferences folder, then checks the values read back
 * along with the bytes and file names left on disk. A restart is simulated by releasing every
 * object over a suite, through resetStandardUserDefaults or the end of a scope, which drops the
 * store so the next object reads the file again. Log lines are captured to check that each failure
 * logs exactly one line, and the write observer records the file state each write leaves.
 */
#include "platform/foundation/user_defaults.h"

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dispatch/runtime.h"
#include "platform/foundation/atomic_file.h"
#include "platform/foundation/container.h"
#include "platform/foundation/log.h"
#include "platform/foundation/property_list.h"
#include "testing/sized_property_list.h"
#include "testing/temp_container.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// 2023-11-14T22:13:20Z on the test's clock.
constexpr int64_t kNowSeconds = 1'700'000'000;
// The damaged-copy suffix utcStamp produces from kNowSeconds on the manual clock. Further copies
// made in that same second get "-2", "-3" and so on after it.
constexpr char kAsideSuffix[] = ".corrupt-20231114T221320Z";

Date dateFromUnixMicros(int64_t micros) { return Date(std::chrono::microseconds(micros)); }

class UserDefaultsTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the standard objects are synchronized into this
  // test's container while it still exists, and none of them survives into the next test.
  ~UserDefaultsTest() override { UserDefaults::resetStandardUserDefaults(); }

  fs::path prefs() const { return Container::preferences(); }

  // Every file below `dir`, relative to it.
  static std::vector<std::string> filesBelow(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code turns a missing folder into an empty list instead of an exception.
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
      // Folders are left out, so a tree of empty folders lists as empty.
      if (!entry.is_directory()) out.push_back(fs::relative(entry.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Marks the test failed, without stopping it, when the file is missing or unreadable, and
  // returns null so the caller's comparison fails as well.
  static Value readBack(const fs::path& file) {
    absl::StatusOr<Value> v = readPropertyListFile(file);
    EXPECT_TRUE(v.ok()) << v.status();
    return v.ok() ? *v : Value();
  }

  // A manual runtime whose clock stays at kNowSeconds, which keeps every damaged copy's name
  // constant.
  dispatch::ScopedRuntime runtime_{std::make_shared<dispatch::ManualRuntime>(
      std::make_shared<ManualClock>(WallTime(std::chrono::seconds(kNowSeconds))))};
  // Declared after runtime_, so the container is made after the clock and removed before it.
  testing_support::TempContainer container_;
  const fs::path root_ = container_.root();
};

// One value of each property-list kind, chosen at the edges: both int64 bounds, a whole double,
// non-ASCII text, data holding zero and 255 bytes, a date with microseconds, and nested
// containers.
Value::Dictionary everyKind() {
  return {
      {"bool", true},
      {"int min", std::numeric_limits<int64_t>::min()},
      {"int max", std::numeric_limits<int64_t>::max()},
      {"double", 0.1},
      {"whole double", 3.0},
      {"string", "żółw 🐢"},
      {"data", Value::Data{0, 1, 0, 255}},
      {"date", dateFromUnixMicros(1'700'000'000'123'456)},
      {"array", Value::Array{1, "two", Value::Array{3.0}}},
      {"dictionary", Value::Dictionary{{"nested", Value::Dictionary{{"x", false}}}}},
  };
}

// Registered values and every stored kind go in through the standard object and through a named
// suite. After a restart, exactly the stored values must remain, each in its own suite's file.
TEST_F(UserDefaultsTest, ValuesSurviveARestartButRegisteredOnesDoNot) {
  {
    std::shared_ptr<UserDefaults> standard = UserDefaults::standardUserDefaults();
    standard->registerDefaults({{"registered", "fallback"}, {"shadowed", 1}});
    for (const auto& [key, value] : everyKind()) ASSERT_TRUE(standard->setObject(value, key));
    // Overrides a registered key, so after the restart the stored 5 remains, and "shadowed" counts
    // as one of the file's entries.
    ASSERT_TRUE(standard->setInteger(5, "shadowed"));
    UserDefaults suite("com.example.settings");
    suite.registerDefaults({{"suite registered", true}});
    ASSERT_TRUE(suite.setObject("kept", "suite key"));
    EXPECT_EQ(standard->objectForKey("registered"), Value("fallback"));
    EXPECT_TRUE(suite.boolForKey("suite registered"));
    EXPECT_TRUE(standard->synchronize());
    EXPECT_TRUE(suite.synchronize());
  }
  // A restart: every object is gone; new ones read the same container.
  UserDefaults::resetStandardUserDefaults();

  std::shared_ptr<UserDefaults> standard = UserDefaults::standardUserDefaults();
  for (const auto& [key, value] : everyKind()) {
    EXPECT_EQ(standard->objectForKey(key), value) << key;
  }
  EXPECT_EQ(standard->integerForKey("shadowed"), 5);
  // The registrations went away with the released store.
  EXPECT_TRUE(standard->objectForKey("registered").isNull());
  UserDefaults suite("com.example.settings");
  EXPECT_EQ(suite.stringForKey("suite key"), "kept");
  EXPECT_TRUE(suite.objectForKey("suite registered").isNull());
  EXPECT_TRUE(standard->objectForKey("suite key").isNull());

  // One file per suite, holding only the suite's own values, readable only by the owner.
  EXPECT_THAT(filesBelow(prefs()), ElementsAre("com.example.settings.plist", "standard.plist"));
  const Value onDisk = readBack(prefs() / "standard.plist");
  EXPECT_EQ(onDisk.find("registered"), nullptr);
  // everyKind's ten entries plus "shadowed". No registered key is written.
  EXPECT_EQ(onDisk.size(), everyKind().size() + 1);
  struct stat st {};
  ASSERT_EQ(::stat((prefs() / "standard.plist").c_str(), &st), 0);
  // kFileMode: owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UserDefaultsTest, ChangesReachTheDiskWithoutSynchronize) {
  // There is no synchronize call: each temporary's change must already be in its file when it is
  // read back.
  UserDefaults("standard").setObject(42, "answer");
  UserDefaults("app").setObject(Value::Array{1}, "list");
  // Removing a missing key writes nothing and leaves the file as the previous line wrote it.
  UserDefaults("app").removeObjectForKey("missing");
  EXPECT_EQ(readBack(prefs() / "standard.plist"), Value(Value::Dictionary{{"answer", 42}}));
  EXPECT_EQ(readBack(prefs() / "app.plist"), Value(Value::Dictionary{{"list", Value::Array{1}}}));
}

// Several keys removed together are one write: the file goes from holding all of them to holding
// none, with no state in between that a process could die in; keys not held cost no write.
TEST_F(UserDefaultsTest, KeysRemovedTogetherAreOneWrite) {
  UserDefaults suite("app");
  suite.setObject(1, "a");
  suite.setObject(2, "b");
  suite.setObject(3, "kept");
  std::vector<Value> written;
  // Records only this suite's file, read back in the state the write left.
  UserDefaults::setWriteObserverForTesting([&](const fs::path& file) {
    if (file == prefs() / "app.plist") written.push_back(readBack(file));
  });
  suite.removeObjectsForKeys({"a", "b", "missing"});
  // Both keys are already gone, since "a" was removed just before, so this call must not write at
  // all.
  suite.removeObjectsForKeys({"missing", "a"});
  UserDefaults::setWriteObserverForTesting(nullptr);
  // A single write, holding only the kept key.
  EXPECT_THAT(written, ElementsAre(Value(Value::Dictionary{{"kept", 3}})));
  EXPECT_TRUE(suite.objectForKey("a").isNull());
  EXPECT_TRUE(suite.objectForKey("b").isNull());
}

TEST_F(UserDefaultsTest, ObjectsOverOneSuiteShareItsValues) {
  UserDefaults a("shared");
  UserDefaults b("shared");
  a.setObject("from a", "key");
  // Registered through a and read through b, because the registration belongs to the shared store.
  a.registerDefaults({{"registered", 7}});
  EXPECT_EQ(b.stringForKey("key"), "from a");
  EXPECT_EQ(b.integerForKey("registered"), 7);
  b.removeObjectForKey("key");
  EXPECT_TRUE(a.objectForKey("key").isNull());

  // Other suites, the standard domain and the same name in another folder are separate.
  a.setObject(1, "only in shared");
  EXPECT_TRUE(UserDefaults("other").objectForKey("only in shared").isNull());
  EXPECT_TRUE(UserDefaults::standardUserDefaults()->objectForKey("only in shared").isNull());
  // The same name in another folder is a different file path, and so a different store.
  UserDefaults elsewhere("shared", root_ / "elsewhere");
  EXPECT_TRUE(elsewhere.objectForKey("only in shared").isNull());
  // The empty name and "standard" are both the standard domain.
  UserDefaults().setObject(true, "flag");
  EXPECT_TRUE(UserDefaults("standard").boolForKey("flag"));
  EXPECT_TRUE(UserDefaults::standardUserDefaults()->boolForKey("flag"));
}

TEST_F(UserDefaultsTest, TypedReadsConvertOnlyBetweenNumberKinds) {
  UserDefaults d("typed");
  for (const auto& [key, value] : everyKind()) d.setObject(value, key);
  d.setObject(0, "zero");
  d.setObject(-2.9, "negative double");
  // A string that looks like a number still reads as false, 0 and 0.0.
  d.setObject("42", "numeric string");
  d.setObject(1e300, "huge double");

  struct Case {
    std::string key;
    bool asBool;
    int64_t asInteger;
    double asDouble;
  };
  // Each row gives what the three typed getters must return. Traced through Value's conversions,
  // -2.9 truncates toward zero to -2, and 1e300 saturates to the int64 maximum. The double literal
  // for the int64 maximum rounds to 2^63, the value that conversion yields.
  const Case cases[] = {
      {"bool", true, 1, 1.0},
      {"int max", true, std::numeric_limits<int64_t>::max(), 9223372036854775807.0},
      {"zero", false, 0, 0.0},
      {"double", true, 0, 0.1},
      {"whole double", true, 3, 3.0},
      {"negative double", true, -2, -2.9},
      {"huge double", true, std::numeric_limits<int64_t>::max(), 1e300},
      {"numeric string", false, 0, 0.0},
      {"array", false, 0, 0.0},
      {"missing", false, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(d.boolForKey(c.key), c.asBool);
    EXPECT_EQ(d.integerForKey(c.key), c.asInteger);
    EXPECT_EQ(d.doubleForKey(c.key), c.asDouble);
  }

  EXPECT_EQ(d.stringForKey("string"), "żółw 🐢");
  EXPECT_EQ(d.stringForKey("bool"), std::nullopt);
  EXPECT_EQ(d.stringForKey("missing"), std::nullopt);
  EXPECT_EQ(d.dataForKey("data"), (Value::Data{0, 1, 0, 255}));
  EXPECT_EQ(d.dataForKey("string"), std::nullopt);
  EXPECT_EQ(d.arrayForKey("array"), (Value::Array{1, "two", Value::Array{3.0}}));
  EXPECT_EQ(d.arrayForKey("dictionary"), std::nullopt);
  ASSERT_TRUE(d.dictionaryForKey("dictionary").has_value());
  // Compared as Values, since the expected side is everyKind's Value entry.
  EXPECT_EQ(Value(*d.dictionaryForKey("dictionary")), everyKind().at("dictionary"));
  EXPECT_EQ(d.dictionaryForKey("array"), std::nullopt);
  EXPECT_EQ(d.objectForKey("date"), Value(dateFromUnixMicros(1'700'000'000'123'456)));
}

TEST_F(UserDefaultsTest, RegistrationDomainIsTheFallback) {
  UserDefaults d("registration");
  // The null registration is skipped, so "ignored" never appears in dictionaryRepresentation.
  d.registerDefaults({{"a", 1}, {"b", "registered"}, {"ignored", nullptr}});
  // The later registration replaces the earlier one for "a".
  d.registerDefaults({{"a", 2}});
  EXPECT_EQ(d.integerForKey("a"), 2);
  d.setObject("own", "b");
  EXPECT_EQ(d.stringForKey("b"), "own");
  EXPECT_EQ(d.dictionaryRepresentation(), (Value::Dictionary{{"a", 2}, {"b", "own"}}));
  EXPECT_THAT(d.storedKeys(), ElementsAre("b"));
  d.removeObjectForKey("b");
  // With the stored value gone, the registered one answers again.
  EXPECT_EQ(d.stringForKey("b"), "registered");
  d.setObject(3, "c");
  d.removeAll();
  EXPECT_THAT(d.storedKeys(), IsEmpty());
  EXPECT_EQ(d.integerForKey("a"), 2);
  // removeAll left no values, so the file was removed, while the registrations remain.
  EXPECT_FALSE(fs::exists(prefs() / "registration.plist"));
}

TEST_F(UserDefaultsTest, RemovingASuiteLeavesTheOthers) {
  UserDefaults a("a");
  UserDefaults b("b");
  UserDefaults c("c");
  a.setObject(1, "k");
  b.setObject(2, "k");
  c.setObject(3, "k");
  UserDefaults::standardUserDefaults()->setObject(4, "k");
  a.removeAll();
  // Removing "b" through a's object still reaches b's live store, since both are over the same
  // file.
  a.removePersistentDomainForName("b");
  EXPECT_THAT(a.storedKeys(), IsEmpty());
  EXPECT_THAT(b.storedKeys(), IsEmpty());
  EXPECT_EQ(c.integerForKey("k"), 3);
  EXPECT_THAT(filesBelow(prefs()), ElementsAre("c.plist", "standard.plist"));
  // An empty name means the standard domain of c's folder, which is the preferences folder.
  c.removePersistentDomainForName("");
  EXPECT_TRUE(UserDefaults::standardUserDefaults()->objectForKey("k").isNull());
  EXPECT_THAT(filesBelow(prefs()), ElementsAre("c.plist"));
}

TEST_F(UserDefaultsTest, DamagedFileIsKeptAsideAndTheSuiteStartsEmpty) {
  absl::StatusOr<std::string> good = encodePropertyList(
      Value(Value::Dictionary{{"a", 1}, {"b", "text"}}), PropertyListFormat::kBinary);
  ASSERT_TRUE(good.ok());
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
  };
  // Each case plants a file that load() must treat as damaged. The test then checks the one log
  // line, the renamed bytes, and that the suite writes a good file again.
  const Case cases[] = {
      {"Garbage", "this is not a property list", "not a property list"},
      {"Empty", "", "empty data"},
      {"Truncated", good->substr(0, good->size() - 5), "damaged binary property list"},
      {"NotADictionary", *encodePropertyList(Value(Value::Array{1}), PropertyListFormat::kXml),
       "its root is of type array, not a dictionary"},
      {"InvalidUtf8",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><string>\xff</string>"
       "</dict></plist>",
       "not valid UTF-8"},
      // A good suite, but larger than the bound: a suite never writes it (below).
      {"TooLarge",
       *encodePropertyList(
           Value(testing_support::dictionaryEncodingTo(kMaxPropertyListFileBytes + 1)),
           PropertyListFormat::kBinary),
       "it is larger than the 67108864 bytes a suite's file may have"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suite = "suite" + c.name;
    const fs::path file = prefs() / (suite + ".plist");
    const fs::path aside = prefs() / (suite + ".plist" + kAsideSuffix);
    ASSERT_TRUE(createDirectories(prefs()).ok());
    ASSERT_TRUE(writeFileAtomically(file, c.bytes).ok());
    {
      ScopedLogCapture logs;
      // Opening the suite runs load(), which moves the file aside and logs.
      UserDefaults d(suite);
      EXPECT_THAT(d.storedKeys(), IsEmpty());
      ASSERT_THAT(logs.lines(), SizeIs(1));
      EXPECT_THAT(logs.lines()[0], HasSubstr(file.string() + " is damaged ("));
      EXPECT_THAT(logs.lines()[0], HasSubstr(c.reason));
      EXPECT_THAT(logs.lines()[0], HasSubstr("kept as " + aside.filename().string()));
      EXPECT_THAT(logs.lines()[0], HasSubstr("starts empty"));
      // Nothing is lost: the damaged bytes are all there under the new name.
      EXPECT_EQ(readFile(aside).value_or("<missing>"), c.bytes);
      EXPECT_FALSE(fs::exists(file));
      // The suite works and writes a good file again.
      EXPECT_TRUE(d.setObject("fresh", "key"));
      EXPECT_TRUE(d.synchronize());
    }
    // The block's object is gone, so this reopening reads the fresh file from disk.
    UserDefaults reopened(suite);
    EXPECT_EQ(reopened.stringForKey("key"), "fresh");
    EXPECT_EQ(readFile(aside).value_or("<missing>"), c.bytes);
  }
}

// Each object is released at the end of its braces, so the second one loads the file again. Both
// damages fall in the same clock second, so the second rename finds the first name taken and uses
// "-2".
TEST_F(UserDefaultsTest, ASecondDamagedFileDoesNotReplaceTheFirst) {
  ASSERT_TRUE(createDirectories(prefs()).ok());
  const fs::path file = prefs() / "twice.plist";
  ScopedLogCapture logs;
  ASSERT_TRUE(writeFileAtomically(file, "first damage").ok());
  { UserDefaults d("twice"); }
  ASSERT_TRUE(writeFileAtomically(file, "second damage").ok());
  { UserDefaults d("twice"); }
  EXPECT_THAT(logs.lines(), SizeIs(2));
  EXPECT_EQ(readFile(prefs() / (std::string("twice.plist") + kAsideSuffix)).value_or(""),
            "first damage");
  EXPECT_EQ(readFile(prefs() / (std::string("twice.plist") + kAsideSuffix + "-2")).value_or(""),
            "second damage");
}

TEST_F(UserDefaultsTest, UnreadableFileIsLeftAsItIs) {
  // A folder where the file should be cannot be read, and must not be replaced either.
  const fs::path file = prefs() / "blocked.plist";
  // A folder at the file's path makes readFile fail with an error other than not-found while the
  // path exists, so load() takes the memory-only branch.
  ASSERT_TRUE(createDirectories(file).ok());
  ASSERT_TRUE(writeFileAtomically(file / "inside", "keep me").ok());
  ScopedLogCapture logs;
  UserDefaults d("blocked");
  ASSERT_THAT(logs.lines(), SizeIs(1));
  EXPECT_THAT(logs.lines()[0], HasSubstr("cannot read " + file.string()));
  EXPECT_THAT(logs.lines()[0], HasSubstr("memory only"));
  // Accepted in memory, but synchronize answers false because the suite never persists.
  EXPECT_TRUE(d.setObject(1, "k"));
  EXPECT_EQ(d.integerForKey("k"), 1);
  EXPECT_FALSE(d.synchronize());
  EXPECT_EQ(readFile(file / "inside").value_or(""), "keep me");
  // The folder and its content are untouched, and no other file appeared.
  EXPECT_THAT(filesBelow(prefs()), ElementsAre("blocked.plist/inside"));
}

TEST_F(UserDefaultsTest, RefusesValuesWithoutAPropertyListForm) {
  UserDefaults d("strict");
  d.setObject("before", "key");
  struct Case {
    std::string name;
    Value value;
    std::string key;
    std::string message;
  };
  // Each case must be refused with one warning that names the reason. The last two put the fault
  // in the key, which setObject checks through a one-entry dictionary.
  const Case cases[] = {
      {"InvalidUtf8Value", Value("bad \xff"), "key", "string is not valid UTF-8 at root[\"key\"]"},
      {"NullInside", Value(Value::Array{1, nullptr}), "key", "null has no property-list form"},
      {"DateOutOfRange", Value(dateFromUnixMicros(4'000'000'000'000'000)), "key", "out of the"},
      {"InvalidUtf8Key", Value(1), "bad \xc3", "key is not valid UTF-8"},
      {"NulInKey", Value(1), std::string("a\0b", 3), "NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    EXPECT_FALSE(d.setObject(c.value, c.key));
    ASSERT_THAT(logs.lines(), SizeIs(1));
    EXPECT_THAT(logs.lines()[0], HasSubstr("refused"));
    EXPECT_THAT(logs.lines()[0], HasSubstr(c.message));
  }
  EXPECT_THAT(d.storedKeys(), ElementsAre("key"));
  EXPECT_EQ(d.stringForKey("key"), "before");
  // The refusals wrote nothing, so the file still holds only the first value.
  EXPECT_EQ(readBack(prefs() / "strict.plist"), Value(Value::Dictionary{{"key", "before"}}));
  // Null is not refused: it removes.
  EXPECT_TRUE(d.setObject(nullptr, "key"));
  EXPECT_THAT(d.storedKeys(), IsEmpty());
}

// Every file a suite writes, the next start reads: the largest suite file is written and read back
// whole; a value that would take it one byte past is refused with a log line, and neither the file
// nor the values change.
TEST_F(UserDefaultsTest, ASuitesFileIsTakenUpToItsBoundAndAValuePastItIsRefused) {
  const fs::path file = prefs() / "sized.plist";
  // A dictionary whose binary encoding is exactly the bound, holding a text entry "s" and a second
  // entry "d".
  const Value::Dictionary largest =
      testing_support::dictionaryEncodingTo(kMaxPropertyListFileBytes);
  {
    UserDefaults d("sized");
    // The text first: only the last change writes the large file.
    ASSERT_TRUE(d.setObject(largest.at("s"), "s"));
    ASSERT_TRUE(d.setObject(largest.at("d"), "d"));
    EXPECT_TRUE(d.synchronize());
  }
  // A file of exactly the bound is allowed; only a larger one is refused.
  ASSERT_EQ(fs::file_size(file), kMaxPropertyListFileBytes);
  const std::string written = *readFile(file, kMaxPropertyListFileBytes);
  UserDefaults d("sized");
  // Read back through a new object after the first one was released.
  EXPECT_TRUE(d.dictionaryRepresentation() == largest);

  const std::string text = *largest.at("s").asString();
  struct Case {
    const char* name;
    Value value;
    std::string key;
  } cases[] = {
      {"a longer value", Value(text + "s"), "s"},
      {"a new key", Value(true), "k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    // Either change would grow the encoding past the bound, so set() undoes it and answers false.
    EXPECT_FALSE(d.setObject(c.value, c.key));
    ASSERT_THAT(logs.lines(), SizeIs(1));
    // The byte count begins with 671088 because it lies just above the 67108864-byte bound.
    EXPECT_THAT(logs.lines()[0], HasSubstr("suite \"sized\" refused the value of \"" + c.key +
                                           "\": the suite's file would take 671088"));
    EXPECT_THAT(logs.lines()[0],
                HasSubstr("bytes, more than the 67108864 it may have; nothing changed"));
    // The refusal left nothing pending, so synchronize answers true without writing.
    EXPECT_TRUE(d.synchronize());
    EXPECT_EQ(d.stringForKey("s"), text);
    EXPECT_THAT(d.storedKeys(), ElementsAre("d", "s"));
    // Byte for byte, the file written before the refusals.
    EXPECT_TRUE(*readFile(file, kMaxPropertyListFileBytes) == written);
  }
  // Making room lets the value in.
  d.removeObjectForKey("d");
  // Without "d", the longer text fits under the bound.
  EXPECT_TRUE(d.setObject(text + "s", "s"));
  EXPECT_EQ(readBack(file), Value(Value::Dictionary{{"s", text + "s"}}));
}

// A suite name's file, its temporary file and a damaged copy's name all fit in a file name: the
// longest name, in any script, keeps its values and its damaged copies; one byte more is kept in
// memory only, with a log line that says why.
TEST_F(UserDefaultsTest, SuiteNamesAreTakenUpToTheirBound) {
  std::string accented;
  // 100 two-byte characters make 200 bytes, exactly the limit, though only 100 characters.
  for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";  // "é", 2 bytes
  struct Case {
    std::string name;
    bool taken;
  } cases[] = {
      {std::string(200, 'x'), true},
      {accented, true},
      {std::string(201, 'x'), false},
      {accented + "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    const fs::path file = prefs() / (c.name + ".plist");
    {
      ScopedLogCapture logs;
      UserDefaults d(c.name);
      EXPECT_TRUE(d.setObject("kept", "key"));
      // Only names within 200 bytes reach a file; the 201-byte names run in memory only.
      EXPECT_EQ(d.synchronize(), c.taken);
      if (!c.taken) {
        ASSERT_THAT(logs.lines(), SizeIs(1));
        EXPECT_THAT(logs.lines()[0], HasSubstr("(the suite name is too long); its values stay in "
                                               "memory only"));
        // A memory-only suite has no file to damage, so the rest of the pass is skipped.
        continue;
      }
      EXPECT_THAT(logs.lines(), IsEmpty());
    }
    // The previous object is released, so this reads the value back from the file.
    EXPECT_EQ(UserDefaults(c.name).stringForKey("key"), "kept");
    // Damaged a hundred times, each copy is kept under its own name.
    for (int i = 1; i <= 100; ++i) {
      // Each pass plants new damage, and reopening moves it aside under the next free name: the
      // plain suffix first, then "-2" up to "-100".
      ASSERT_TRUE(writeFileAtomically(file, "damage " + std::to_string(i)).ok());
      ScopedLogCapture logs;
      // Released at the end of each pass, so the next pass loads the file again.
      UserDefaults reopened(c.name);
      EXPECT_THAT(reopened.storedKeys(), IsEmpty());
      ASSERT_THAT(logs.lines(), SizeIs(1));
      ASSERT_THAT(logs.lines()[0], HasSubstr("kept as")) << i;
    }
    const std::string last = c.name + ".plist" + kAsideSuffix + "-100";
    // The longest copy name is 200 + 6 + 25 + 4 = 235 bytes, within the 255 the static_assert
    // guards.
    ASSERT_LE(last.size(), 255u);
    EXPECT_EQ(readFile(prefs() / last).value_or(""), "damage 100");
  }
  // Two accepted names times 100 copies each. The last move left no .plist file behind, and the
  // refused names wrote nothing.
  EXPECT_THAT(filesBelow(prefs()), SizeIs(200));
}

TEST_F(UserDefaultsTest, UnsafeSuiteNamesNeverLeaveTheFolder) {
  // Covers each refusal: a parent escape, an inner and a leading slash, both dot names, invalid
  // UTF-8, and a name too long.
  const std::string names[] = {"../escape",          "a/b", "..", ".", "/abs", "bad \xff",
                               std::string(300, 'x')};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ScopedLogCapture logs;
    UserDefaults d(name);
    ASSERT_THAT(logs.lines(), SizeIs(1));
    EXPECT_THAT(logs.lines()[0], HasSubstr("memory only"));
    EXPECT_TRUE(d.setObject(1, "k"));
    EXPECT_EQ(d.integerForKey("k"), 1);
    EXPECT_FALSE(d.synchronize());
  }
  // No file anywhere in the container, and nothing was written at the filesystem root either.
  EXPECT_THAT(filesBelow(root_), IsEmpty());
  EXPECT_FALSE(fs::exists("/abs.plist"));
}

TEST_F(UserDefaultsTest, FailedWritesAreKeptAndRetried) {
  // A file where the preferences folder should be: nothing can be saved until it is gone.
  fs::remove_all(prefs());
  // A file at the preferences path makes creating the folder fail for every write.
  ASSERT_TRUE(writeFileAtomically(prefs(), "in the way").ok());
  UserDefaults d("retry");
  {
    ScopedLogCapture logs;
    // The failed write still answers true: the value is kept and one line is logged.
    EXPECT_TRUE(d.setObject("value", "key"));
    ASSERT_THAT(logs.lines(), SizeIs(1));
    EXPECT_THAT(logs.lines()[0], HasSubstr("cannot save suite \"retry\""));
    // Still failing, so the change stays pending.
    EXPECT_FALSE(d.synchronize());
  }
  EXPECT_EQ(d.stringForKey("key"), "value");
  fs::remove(prefs());
  // With the obstacle gone, the pending change is written on retry.
  EXPECT_TRUE(d.synchronize());
  EXPECT_EQ(readBack(prefs() / "retry.plist"), Value(Value::Dictionary{{"key", "value"}}));
}

TEST_F(UserDefaultsTest, SuiteInAnotherFolder) {
  const fs::path folder = root_ / "Library" / "Application Support" / "measurement";
  UserDefaults d("com.example.persisted", folder);
  // filePath is the given folder joined with "<suite>.plist", normalized.
  EXPECT_EQ(d.filePath(), folder / "com.example.persisted.plist");
  EXPECT_TRUE(d.setObject(Value::Dictionary{{"n", 1}}, "config"));
  EXPECT_EQ(readBack(folder / "com.example.persisted.plist"),
            Value(Value::Dictionary{{"config", Value::Dictionary{{"n", 1}}}}));
  // The folder was created by the first write, with mode 0700.
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(prefs() / "com.example.persisted.plist"));
}

}  // namespace
}  // namespace platform
