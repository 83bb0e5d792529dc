/*
 * Checks BundleInfo against real files written into a temporary folder: XML and binary Info.plist
 * files, the status codes for missing and damaged files, how the main bundle is found from
 * MARROW_VELLUM_BUNDLE and cached, and resource lookup that stays inside the bundle folder. The
 * main bundle is process-wide state, so the fixture clears it after every test, and tests that
 * need a fresh lookup clear it before calling main().
 */
#include "platform/foundation/bundle_info.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/foundation/log.h"
#include "platform/foundation/property_list.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Seven top-level entries of mixed kinds (strings, a false bool, an integer and a nested
// dictionary), so the tests can check that non-string entries are kept with their own kind.
constexpr char kInfoPlist[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>org.example.marrow-vellum</string>
  <key>CFBundleShortVersionString</key><string>1.2b.3</string>
  <key>CFBundleVersion</key><string>45</string>
  <key>CFBundleName</key><string>Marrow Vellum</string>
  <key>DURUZI_ANALYTICS_TCF_DATA_ENABLED</key><false/>
  <key>DURUZI_ANALYTICS_SZTM_UPLOAD_ENABLED</key><integer>1</integer>
  <key>UIApplicationSceneManifest</key><dict><key>UIApplicationSupportsMultipleScenes</key><true/></dict>
</dict>
</plist>
)";

// Writes in binary mode so the bytes land unchanged; the stream closes when `out` goes out of
// scope, before the test reads the file.
void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

class BundleInfoTest : public ::testing::Test {
 protected:
  // setMain() changes static state shared by every test in the binary; resetting it here stops a
  // bundle installed by one test from leaking into the next.
  void TearDown() override { BundleInfo::setMain(std::nullopt); }
  testing_support::TempDir dir_{"bundle_info_test"};
};

TEST_F(BundleInfoTest, ReadsTheInformationDictionary) {
  writeFile(dir_ / "Info.plist", kInfoPlist);
  absl::StatusOr<BundleInfo> bundle = BundleInfo::load(dir_.path());
  ASSERT_TRUE(bundle.ok()) << bundle.status();
  EXPECT_EQ(bundle->bundlePath(), dir_.path());
  EXPECT_EQ(bundle->identifier(), "org.example.marrow-vellum");
  EXPECT_EQ(bundle->shortVersion(), "1.2b.3");
  EXPECT_EQ(bundle->version(), "45");
  EXPECT_EQ(bundle->name(), "Marrow Vellum");
  // All seven keys of kInfoPlist, including the three non-standard ones, must be present.
  EXPECT_EQ(bundle->infoDictionary().size(), 7u);

  // Kinds stay apart: a false bool, an integer 1 and a dictionary.
  ASSERT_NE(bundle->object("DURUZI_ANALYTICS_TCF_DATA_ENABLED"), nullptr);
  EXPECT_EQ(*bundle->object("DURUZI_ANALYTICS_TCF_DATA_ENABLED"), Value(false));
  EXPECT_EQ(*bundle->object("DURUZI_ANALYTICS_SZTM_UPLOAD_ENABLED"), Value(1));
  EXPECT_TRUE(bundle->object("UIApplicationSceneManifest")->isDictionary());
  EXPECT_EQ(bundle->object("DURUZI_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED"), nullptr);
  // The entry exists but is an integer, so string() gives nullopt rather than a converted "1".
  EXPECT_EQ(bundle->string("DURUZI_ANALYTICS_SZTM_UPLOAD_ENABLED"), std::nullopt);
  EXPECT_EQ(bundle->string("CFBundleVersion"), "45");
}

TEST_F(BundleInfoTest, ReadsBinaryPropertyLists) {
  Value::Dictionary info;
  info[kBundleIdentifierKey] = Value("org.example.binary");
  info[kBundleDisplayNameKey] = Value("Vellum");
  info[kBundleNameKey] = Value("Marrow Vellum");
  ASSERT_TRUE(
      writePropertyListFile(dir_ / "Info.plist", Value(info), PropertyListFormat::kBinary).ok());
  BundleInfo bundle = BundleInfo::load(dir_.path()).value();
  EXPECT_EQ(bundle.identifier(), "org.example.binary");
  // The file holds both CFBundleDisplayName and CFBundleName; name() prefers the display name.
  EXPECT_EQ(bundle.name(), "Vellum");  // the display name wins
  // No short-version key was written, so the accessor falls back to "".
  EXPECT_EQ(bundle.shortVersion(), "");
}

TEST_F(BundleInfoTest, ReportsMissingAndDamagedFiles) {
  // No Info.plist exists yet in the fresh temporary folder.
  EXPECT_EQ(BundleInfo::load(dir_.path()).status().code(), absl::StatusCode::kNotFound);

  // The first 200 bytes cut the XML off partway, so parsing fails; the message must name the file.
  writeFile(dir_ / "Info.plist", std::string(kInfoPlist).substr(0, 200));
  absl::StatusOr<BundleInfo> truncated = BundleInfo::load(dir_.path());
  EXPECT_EQ(truncated.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(truncated.status().message(), HasSubstr("Info.plist"));

  // A well-formed property list whose root is an array rather than a dictionary.
  writeFile(dir_ / "Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><array><string>a</string></array></plist>)");
  absl::StatusOr<BundleInfo> array = BundleInfo::load(dir_.path());
  EXPECT_EQ(array.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(array.status().message(), HasSubstr("not a dictionary"));
}

TEST_F(BundleInfoTest, FindsTheMainBundleFromTheEnvironment) {
  writeFile(dir_ / "Info.plist", kInfoPlist);
  testing_support::ScopedEnv bundle("MARROW_VELLUM_BUNDLE", dir_.path().string());
  // Drops any cached main bundle so the next main() reads the environment variable just set.
  BundleInfo::setMain(std::nullopt);
  EXPECT_EQ(BundleInfo::mainBundlePath(), dir_.path());
  EXPECT_EQ(BundleInfo::main().identifier(), "org.example.marrow-vellum");

  // A folder without Info.plist gives an empty dictionary and one log line.
  fs::create_directory(dir_ / "empty");
  bundle.set("MARROW_VELLUM_BUNDLE", (dir_ / "empty").string());
  BundleInfo::setMain(std::nullopt);
  {
    ScopedLogCapture capture;
    // main() is called twice, but a missing Info.plist must be logged only once.
    EXPECT_TRUE(BundleInfo::main().infoDictionary().empty());
    EXPECT_TRUE(BundleInfo::main().infoDictionary().empty());
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_THAT(capture.lines()[0], HasSubstr("No app information"));
  }

  // The program's own folder (no bundle named) without Info.plist: an empty dictionary, and no
  // line, as there is nothing to act on.
  bundle.set("MARROW_VELLUM_BUNDLE", std::nullopt);
  BundleInfo::setMain(std::nullopt);
  // Guards the test's premise: the test program's own folder must have no Info.plist, otherwise
  // the expectations below would not hold.
  ASSERT_FALSE(fs::exists(BundleInfo::mainBundlePath() / "Info.plist"));
  {
    ScopedLogCapture capture;
    EXPECT_TRUE(BundleInfo::main().infoDictionary().empty());
    EXPECT_EQ(capture.lines().size(), 0u);
  }

  // An installed bundle is returned as-is, and no file is read for it.
  BundleInfo::setMain(BundleInfo("/opt/app", {{kBundleIdentifierKey, Value("org.example.test")}}));
  EXPECT_EQ(BundleInfo::main().identifier(), "org.example.test");
  EXPECT_EQ(BundleInfo::main().bundlePath(), "/opt/app");
}

TEST_F(BundleInfoTest, FindsResourcesInsideTheBundleOnly) {
  writeFile(dir_ / "DuruziService-Info.plist", kInfoPlist);
  writeFile(dir_ / "LICENSE", "text");
  // A directory whose name matches a resource name, so the lookup below can show that only regular
  // files count.
  fs::create_directory(dir_ / "folder.plist");
  const BundleInfo bundle(dir_.path(), {});
  EXPECT_EQ(bundle.pathForResource("DuruziService-Info", "plist"),
            dir_ / "DuruziService-Info.plist");
  // An empty extension means no dot is appended.
  EXPECT_EQ(bundle.pathForResource("LICENSE", ""), dir_ / "LICENSE");
  EXPECT_EQ(bundle.pathForResource("Missing", "plist"), std::nullopt);
  EXPECT_EQ(bundle.pathForResource("folder", "plist"), std::nullopt);
  // A name that climbs out of the bundle folder never matches, even though the target exists.
  EXPECT_EQ(bundle.pathForResource("../bundle_info_test", ""), std::nullopt);
  EXPECT_EQ(bundle.pathForResource("", ""), std::nullopt);

  EXPECT_TRUE(BundleInfo("/apps/Widget.appex", {}).isAppExtension());
  // A trailing slash still counts as a folder ending in ".appex".
  EXPECT_TRUE(BundleInfo("/apps/Widget.appex/", {}).isAppExtension());
  EXPECT_FALSE(BundleInfo("/apps/Vellum", {}).isAppExtension());
}

}  // namespace
}  // namespace platform
