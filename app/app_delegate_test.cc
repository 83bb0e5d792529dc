/*
 * Checks the launch order, launch's tolerance of a storage failure and the portrait-only rule.
 * Also checks that AppFileOpener keeps the latest URL and notifies only a delegate that is still
 * alive.
 */
#include "app/app_delegate.h"

#include <memory>

#include "app/app_file_opener.h"
#include "gtest/gtest.h"
#include "platform/foundation/atomic_file.h"
#include "platform/foundation/container.h"
#include "platform/storage/file_system.h"
#include "platform/ui/ui_test_util.h"
#include "testing/temp_container.h"

namespace {

class AppDelegateTest : public platform::ui::testing::UiTest {
 protected:
  // Clears the host configuration, since the launch test's lambda captures a local vector by
  // reference.
  void TearDown() override { AppDelegate::setHostConfiguration({}); }
  testing_support::TempContainer container_;
};

TEST_F(AppDelegateTest, LaunchConfiguresTheHostCreatesTheStorageFolderAndPrintsTheMemento) {
  std::vector<std::string> order;
  AppDelegate::setHostConfiguration([&] {
    order.push_back("host");
    EXPECT_FALSE(std::filesystem::exists(platform::storage::FileSystem::shared()->outputsPath()));
  });
  AppDelegate delegate;
  // The test pins the memento's length and, below, its printed form: the text quoted inside
  // Optional("...").
  EXPECT_EQ(delegate.memento()->size(), 124u);
  EXPECT_TRUE(delegate.applicationDidFinishLaunchingWithOptions({{"ignored", "x"}}));
  EXPECT_EQ(order, std::vector<std::string>({"host"}));
  EXPECT_TRUE(
      std::filesystem::is_directory(platform::storage::FileSystem::shared()->outputsPath()));
  ASSERT_EQ(app().consoleLines().size(), 1u);
  EXPECT_EQ(app().consoleLines()[0], "Optional(\"" + *delegate.memento() + "\")");
}

TEST_F(AppDelegateTest, LaunchSucceedsEvenWhenTheStorageFolderCannotBeMade) {
  // A file where the storage folder's parent belongs.
  ASSERT_TRUE(platform::writeFileAtomically(platform::Container::library() / "Storage", "x").ok());
  AppDelegate delegate;
  EXPECT_TRUE(delegate.applicationDidFinishLaunchingWithOptions({}));
}

TEST_F(AppDelegateTest, OnlyPortraitIsAllowed) {
  // The portrait mask's value is 2.
  EXPECT_EQ(
      static_cast<unsigned>(AppDelegate().applicationSupportedInterfaceOrientationsForWindow()),
      2u);
}

struct RecordingOpener : AppFileOpenerDelegate {
  std::vector<std::string> opened;
  // Records the text of each URL it is told about.
  void didOpen(const platform::URL& url) override { opened.push_back(url.string()); }
};

TEST(AppFileOpenerTest, KeepsTheLatestURLAndTellsALiveDelegate) {
  auto first = *platform::URL::parse("file:///tmp/a.jpg");
  auto second = *platform::URL::parse("https://example.com/b");
  AppFileOpener::setOpenedURL(first);
  EXPECT_EQ(AppFileOpener::openedURL(), first);
  {
    auto delegate = std::make_shared<RecordingOpener>();
    AppFileOpener::setDelegate(delegate);
    AppFileOpener::setOpenedURL(second);
    EXPECT_EQ(delegate->opened, std::vector<std::string>({"https://example.com/b"}));
    // Clearing the URL does not notify, so the count stays at one.
    AppFileOpener::setOpenedURL(std::nullopt);
    EXPECT_EQ(delegate->opened.size(), 1u);
  }
  // Held weakly: a delegate that is gone is not called.
  EXPECT_EQ(AppFileOpener::delegate(), nullptr);
  // With no live delegate, setting a URL still stores it.
  AppFileOpener::setOpenedURL(first);
  EXPECT_EQ(AppFileOpener::openedURL(), first);
  // Resets the process-wide URL so it does not carry into other tests.
  AppFileOpener::setOpenedURL(std::nullopt);
}

}  // namespace
