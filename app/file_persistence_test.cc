// Import into the storage folder: copies, dates, the batch flag, and what is never overwritten or
// left half written.
#include "app/file_persistence.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "app/file.h"
#include "app/thumbnail_fetcher.h"
#include "gtest/gtest.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"
#include "platform/foundation/file_manager.h"
#include "platform/storage/file_system.h"
#include "platform/thumbnails/sample_files.h"
#include "platform/uikit/application.h"
#include "testing/temp_container.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::URL;
using platform::thumbnails::samples::writeFile;

// Read in binary mode so the tests compare the exact bytes of a source and its copy.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// On the manual runtime nothing queued runs until runtime_->runUntilIdle(). A test can therefore
// look at a batch while it is still queued, and then run it together with its completion on the
// main queue.
class FilePersistenceTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  // Makes sure the vault's folder exists before each test; the test without a storage folder
  // removes it afterwards.
  void SetUp() override {
    ASSERT_TRUE(platform::storage::FileSystem::shared()->createDirectoriesIfNeeded().ok());
  }

  fs::path vault() const { return platform::storage::FileSystem::shared()->outputsPath(); }
  // Sorted, so comparisons do not depend on directory order. Hidden names are listed too, so an
  // empty result also means no temporary copy was left.
  std::vector<std::string> vaultNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(vault())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Picked files live in their own temporary folder outside the vault, as files chosen by the
  // person would.
  fs::path source(const std::string& name, const std::string& content) {
    writeFile(picked_ / name, content);
    return picked_ / name;
  }
  static URL url(const fs::path& p) { return *URL::fileURL(p); }

  // Runs one batch to its completion; the flag it reported.
  std::optional<bool> import(std::vector<URL> urls) {
    // The flag stays empty unless the completion runs, so a missing completion shows up as nullopt
    // rather than as false.
    std::optional<bool> flag;
    bool onMain = false;
    FilePersistence::shared()->importFiles(std::move(urls), [&](bool success) {
      flag = success;
      onMain = platform::dispatch::isMainThread();
    });
    EXPECT_FALSE(flag.has_value()) << "the batch never completes inside the call";
    // Runs the batch on the global queue and then the completion it posts to the main queue.
    runtime_->runUntilIdle();
    EXPECT_TRUE(onMain) << "completion on the main queue";
    return flag;
  }
  // Each skipped file adds exactly one line here, so the tests compare the whole list.
  std::vector<std::string> console() const { return app_.app()->consoleLines(); }

  testing_support::TempContainer container_;
  platform::uikit::ScopedApplication app_;
  testing_support::TempDir picked_;
};

// Checks the content, that the source is left in place, owner-only permissions, and that the vault
// date is the time of import rather than the source's own date.
TEST_F(FilePersistenceTest, CopiesEachFileUnderItsNameDatedAtImport) {
  const fs::path a = source("photo.jpg", "jpeg bytes");
  const fs::path b = source("scan.pdf", std::string(300000, 'p'));
  ASSERT_TRUE(
      platform::FileManager::setModificationDate(a, platform::WallTime(std::chrono::seconds(1000)))
          .ok());
  // The source was dated 1000 s after the epoch and the clock moves a day on, so the copy's date
  // can equal now() only if the import set it.
  runtime_->manualClock()->advance(std::chrono::hours(24));
  EXPECT_EQ(import({url(a), url(b)}), true);
  EXPECT_EQ(vaultNames(), (std::vector<std::string>{"photo.jpg", "scan.pdf"}));
  EXPECT_EQ(readFile(vault() / "scan.pdf"), readFile(b));
  EXPECT_TRUE(fs::exists(a)) << "the source stays";
  for (const char* name : {"photo.jpg", "scan.pdf"}) {
    auto attributes = platform::FileManager::attributesOfItem(vault() / name);
    ASSERT_TRUE(attributes.ok());
    EXPECT_EQ(attributes->modification_date, runtime_->clock()->now()) << name;
    EXPECT_EQ(attributes->permissions & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << "vault files are private";
  }
  EXPECT_TRUE(console().empty());
}

// These files declare sizes a thumbnail may not cost, but the import copies bytes and never
// decodes them, so each arrives whole and the fetcher falls back to the file's icon.
TEST_F(FilePersistenceTest, AFileNoThumbnailCanBeMadeOfIsImportedWholeAndShowsItsIcon) {
  namespace samples = platform::thumbnails::samples;
  // Past what a thumbnail may cost: a PNG declaring 60000 x 60000 pixels, a progressive JPEG whose
  // coefficients would take gigabytes, a JPEG of more scans than the bound.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"bomb.png", samples::flatPng(60000, 60000, 3, /*headerOnly=*/true)},
      {"bomb.jpg", samples::withDeclaredSize(samples::flatJpeg(64, 64, true), 30000, 30000)},
      {"scans.jpg", samples::withScanCount(samples::flatJpeg(64, 64, true), 1000)},
  };
  std::vector<URL> urls;
  for (const auto& [name, content] : files) urls.push_back(url(source(name, content)));
  EXPECT_EQ(import(urls), true);
  auto fetcher = ThumbnailFetcher::make();
  for (const auto& [name, content] : files) {
    EXPECT_EQ(readFile(vault() / name), content) << name << " is kept byte for byte";
    const URL kept = url(vault() / name);
    std::vector<ThumbnailFetcher::Image> shown;
    fetcher->fetchThumbnail(kept,
                            [&](const ThumbnailFetcher::Image& image) { shown.push_back(image); });
    // Lets the fetcher's work and its callback run, so exactly one image must have been delivered.
    runtime_->runUntilIdle();
    ASSERT_EQ(shown.size(), 1u) << name;
    EXPECT_EQ(shown[0], fileIcon(kept, FileIconSize::kLargest)) << name << " shows its icon";
  }
  EXPECT_TRUE(console().empty());
}

// The clash skips only its own file: the original's bytes stay, the next file is still copied, and
// the batch reports false.
TEST_F(FilePersistenceTest, ANameAlreadyInTheVaultIsSkippedAndTheRestGoesOn) {
  writeFile(vault() / "a.pdf", "the original");
  const fs::path clash = source("a.pdf", "a newer one");
  const fs::path other = source("b.txt", "other");
  EXPECT_EQ(import({url(clash), url(other)}), false);
  EXPECT_EQ(readFile(vault() / "a.pdf"), "the original");
  EXPECT_EQ(vaultNames(), (std::vector<std::string>{"a.pdf", "b.txt"}));
  EXPECT_EQ(console(),
            (std::vector<std::string>{
                "Import skipped \"a.pdf\": a file of that name is already in the vault"}));
}

// What a batch could not import is handed to its completion, each file with why, in order: the
// main screen tells the person.
TEST_F(FilePersistenceTest, TheCompletionIsToldEveryFileNotImportedWithWhy) {
  writeFile(vault() / "taken.pdf", "the original");
  // A FIFO stands for something that is neither a file nor a folder. "vanished.txt" is never
  // written, so reading it fails with ENOENT.
  ASSERT_EQ(::mkfifo((picked_ / "pipe").c_str(), 0600), 0);
  const std::vector<URL> urls = {url(source("taken.pdf", "newer")), url(picked_ / "vanished.txt"),
                                 url(source("good.txt", "fine")), url(picked_ / "pipe")};
  std::optional<bool> flag;
  std::vector<FilePersistence::NotImported> told;
  FilePersistence::shared()->importFiles(
      urls, [&](bool success, std::vector<FilePersistence::NotImported> notImported) {
        flag = success;
        told = std::move(notImported);
      });
  runtime_->runUntilIdle();
  EXPECT_EQ(flag, false);
  // The copied "good.txt" is absent from the list; the three others come in the order they were
  // picked, each with its own reason.
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0], (FilePersistence::NotImported{"taken.pdf",
                                                   "a file of that name is already in the vault"}));
  EXPECT_EQ(told[1].name, "vanished.txt");
  EXPECT_EQ(told[1].reason, "cannot read it: No such file or directory");
  EXPECT_EQ(told[2], (FilePersistence::NotImported{"pipe", "not a file or folder"}));
  EXPECT_EQ(vaultNames(), (std::vector<std::string>{"good.txt", "taken.pdf"}));

  // A batch that imports everything tells of nothing.
  told = {{"not", "cleared"}};
  FilePersistence::shared()->importFiles(
      {url(source("more.txt", "more"))},
      [&](bool success, std::vector<FilePersistence::NotImported> notImported) {
        flag = success;
        told = std::move(notImported);
      });
  runtime_->runUntilIdle();
  EXPECT_EQ(flag, true);
  EXPECT_TRUE(told.empty());
}

TEST_F(FilePersistenceTest, AFailedFileStillLetsTheNextOneIn) {
  const fs::path good = source("good.txt", "fine");
  EXPECT_EQ(import({url(picked_ / "vanished.txt"), url(good)}), false);
  EXPECT_EQ(vaultNames(), (std::vector<std::string>{"good.txt"}));
  ASSERT_EQ(console().size(), 1u);
  EXPECT_TRUE(console()[0].starts_with("Import skipped \"vanished.txt\": cannot read it"))
      << console()[0];
}

TEST_F(FilePersistenceTest, NamesThatCouldLeaveTheFolderAreRefused) {
  struct Case {
    std::string url;
    std::string line;
  } cases[] = {
      {"file:///", "Import skipped \"\": not a name a file in the vault can have (it is empty)"},
      {"file:///tmp/..",
       "Import skipped \"..\": not a name a file in the vault can have (it names a folder, not a "
       "file in it)"},
      {"file:///tmp/.",
       "Import skipped \".\": not a name a file in the vault can have (it names a folder, not a "
       "file in it)"},
      {"file:///tmp/" + std::string(256, 'n'),
       "Import skipped \"" + std::string(256, 'n') +
           "\": not a name a file in the vault can have (it is longer than 255 bytes)"},
      {"file:///tmp/a%00b", "Import skipped \"a\\x00\\x62\": not a file on this device"},
      {"https://example.com/photo.jpg", "Import skipped \"photo.jpg\": not a file on this device"},
      {"file:///tmp/bad%0Aname",
       "Import skipped \"bad\\nname\": cannot read it: No such file or "
       "directory"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<URL> u = URL::parse(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    // Cleared for each case, so every case checks only its own single line.
    app_.app()->clearConsole();
    EXPECT_EQ(import({*u}), false) << c.url;
    EXPECT_EQ(console(), std::vector<std::string>{c.line}) << c.url;
  }
  EXPECT_TRUE(vaultNames().empty());
}

// A name is at most 255 bytes (the file system's own limit), in any script: a file or folder of
// the longest name comes in whole under that name; one byte more is refused, saying why, and
// nothing is made.
TEST_F(FilePersistenceTest, TheLongestNamesAreImportedWholeAndOneByteMoreIsRefused) {
  // 85 three-byte characters make 255 bytes. 125 two-byte characters plus "x.pdf" or "album" also
  // make 255. Adding "a" or changing "x.pdf" to "x.pdfs" makes 256.
  std::string han;    // 3 bytes a character
  std::string latin;  // 2 bytes a character
  for (int i = 0; i < 85; ++i) han += "\xE6\x97\xA5";
  for (int i = 0; i < 125; ++i) latin += "\xC3\xA9";
  std::string content;
  // The bytes vary (i*7 mod 251), so a copy that moved or dropped part of the file would differ.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 7 % 251);
  struct Case {
    std::string name;
    bool folder;
    bool taken;
  } cases[] = {
      {han, false, true},        {latin + "x.pdf", false, true},   {latin + "album", true, true},
      {han + "a", false, false}, {latin + "x.pdfs", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    app_.app()->clearConsole();
    ASSERT_EQ(c.name.size(), c.taken ? 255u : 256u);
    fs::path picked = picked_ / c.name;
    // The 256-byte names are never created, since the file system refuses them. Their refusal
    // names the length, not a failed read, so the name is checked before the source is opened.
    if (c.taken && c.folder) {
      fs::create_directory(picked);
      writeFile(picked / han, content);
    } else if (c.taken) {
      writeFile(picked, content);
    }
    std::vector<FilePersistence::NotImported> told;
    FilePersistence::shared()->importFiles(
        {url(picked)}, [&](bool, std::vector<FilePersistence::NotImported> notImported) {
          told = std::move(notImported);
        });
    runtime_->runUntilIdle();
    if (c.taken) {
      EXPECT_TRUE(told.empty());
      EXPECT_TRUE(console().empty()) << console()[0];
      const fs::path copy = c.folder ? vault() / c.name / han : vault() / c.name;
      EXPECT_TRUE(readFile(copy) == content);
      continue;
    }
    const std::string why = "not a name a file in the vault can have (it is longer than 255 bytes)";
    EXPECT_EQ(told, (std::vector<FilePersistence::NotImported>{{c.name, why}}));
    // Non-ASCII bytes are hex-escaped on the console, while the report keeps the raw name.
    EXPECT_EQ(console(), (std::vector<std::string>{"Import skipped \"" + absl::CHexEscape(c.name) +
                                                   "\": " + why}));
  }
  // The folder case is kept as a folder, with its han-named file inside.
  EXPECT_EQ(vaultNames(), (std::vector<std::string>{latin + "album", latin + "x.pdf", han}));
}

TEST_F(FilePersistenceTest, AReadFailureMidwayLeavesNoHalfFile) {
  // Reading this process's memory file fails at its first byte, after the copy was created.
  EXPECT_EQ(import({url("/proc/self/mem")}), false);
  // vaultNames() lists hidden entries too, so this also covers the temporary file the copy was
  // writing.
  EXPECT_TRUE(vaultNames().empty()) << "neither the name nor a temporary file is left";
  ASSERT_EQ(console().size(), 1u);
  EXPECT_TRUE(console()[0].starts_with("Import skipped \"mem\": ")) << console()[0];
}

// Opening a FIFO for reading would wait for a writer, so this test would hang if the import opened
// it before checking its type.
TEST_F(FilePersistenceTest, WhatIsNeitherFileNorFolderIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((picked_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(import({url(picked_ / "pipe")}), false);
  EXPECT_EQ(console(), (std::vector<std::string>{"Import skipped \"pipe\": not a file or folder"}));
  EXPECT_TRUE(vaultNames().empty());
}

TEST_F(FilePersistenceTest, AFolderIsCopiedWholeAndDated) {
  fs::create_directories(picked_ / "album" / "inner");
  writeFile(picked_ / "album" / "one.jpg", "1");
  writeFile(picked_ / "album" / "inner" / "two.jpg", "22");
  // The folder's own date is set at import, not only its files' dates.
  EXPECT_EQ(import({*URL::fileURL(picked_ / "album", /*is_directory=*/true)}), true);
  EXPECT_EQ(vaultNames(), std::vector<std::string>{"album"});
  EXPECT_EQ(readFile(vault() / "album" / "inner" / "two.jpg"), "22");
  auto attributes = platform::FileManager::attributesOfItem(vault() / "album");
  ASSERT_TRUE(attributes.ok());
  EXPECT_EQ(attributes->modification_date, runtime_->clock()->now());
  // The same folder again clashes and leaves no temporary copy.
  EXPECT_EQ(import({url(picked_ / "album")}), false);
  EXPECT_EQ(vaultNames(), std::vector<std::string>{"album"});
}

// What a process that ended during a copy left under a temporary name (a folder's copy, or a
// file's on a file system without unnamed files) is removed before the first copy into the folder;
// a name that is not exactly such a name stays.
TEST_F(FilePersistenceTest, CopiesLeftUnfinishedByAnEndedProcessAreRemovedBeforeTheFirstCopy) {
  // Only ".vellum-import-" followed by exactly 16 lowercase hex digits is removed, whether file or
  // folder. Uppercase hex, 15 or 17 digits, non-hex text, or a missing leading dot all stay.
  writeFile(vault() / ".vellum-import-0123456789abcdef", "half a file");
  ASSERT_TRUE(fs::create_directories(vault() / ".vellum-import-fedcba9876543210" / "inner"));
  writeFile(vault() / ".vellum-import-fedcba9876543210" / "inner" / "a.txt", "half a folder");
  const std::vector<std::string> kept = {
      ".vellum-import-0123456789ABCDEF", ".vellum-import-0123456789abcde", ".vellum-import-notes",
      ".vellum-import-0123456789abcdef0", "vellum-import-0123456789abcdef"};
  for (const std::string& name : kept) writeFile(vault() / name, "the person's own");
  EXPECT_EQ(import({url(source("new.txt", "new"))}), true);
  std::vector<std::string> expected = kept;
  expected.push_back("new.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(vaultNames(), expected);
}

// An empty list still completes, with true and no console line.
TEST_F(FilePersistenceTest, AnEmptyBatchCompletesWithSuccess) {
  EXPECT_EQ(import({}), true);
  EXPECT_TRUE(console().empty());
}

TEST_F(FilePersistenceTest, WithoutTheStorageFolderEveryFileIsSkipped) {
  // With the vault folder gone, each file is skipped with a reason rather than the folder being
  // made again.
  fs::remove_all(vault());
  const fs::path a = source("a.txt", "a");
  EXPECT_EQ(import({url(a)}), false);
  ASSERT_EQ(console().size(), 1u);
  EXPECT_TRUE(console()[0].starts_with("Import skipped \"a.txt\": the vault's folder cannot be"))
      << console()[0];
}

// A stop whose bound ends before a batch has run: the batch is stopped, the names of the files it
// did not import are told in order, and it copies nothing when its turn comes. Only the batches
// queued before the stop are stopped: the next one imports as ever.
TEST_F(FilePersistenceTest, AStopPastItsBoundNamesWhatWasNotImportedAndCopiesNothing) {
  const fs::path a = source("first.txt", "1");
  const fs::path b = source("second.txt", "2");
  std::optional<bool> flag;
  FilePersistence::shared()->importFiles({url(a), url(b)}, [&](bool success) { flag = success; });
  // Still queued (the runtime has not run), so both names are unfinished.
  EXPECT_EQ(FilePersistence::shared()->unfinishedImports(),
            (std::vector<std::string>{"first.txt", "second.txt"}));
  EXPECT_TRUE(FilePersistence::shared()->importing(picked_.path()));
  // importing() matches the picked folder and the file itself. "first" is not a path prefix of
  // "first.txt", and the vault holds no picked file.
  EXPECT_TRUE(FilePersistence::shared()->importing(b));
  EXPECT_FALSE(FilePersistence::shared()->importing(picked_.path() / "first"));
  EXPECT_FALSE(FilePersistence::shared()->importing(vault()));
  // A bound of zero stops the queued batch at once, and both names come back with empty reasons
  // because neither copy failed.
  EXPECT_EQ(FilePersistence::shared()->finishImports(std::chrono::milliseconds(0)),
            (std::vector<FilePersistence::NotImported>{{"first.txt", ""}, {"second.txt", ""}}));
  // Stopped before it started: it will read nothing, so its files are no longer needed.
  EXPECT_FALSE(FilePersistence::shared()->importing(picked_.path()));
  EXPECT_TRUE(FilePersistence::shared()->unfinishedImports().empty());
  // The stopped batch now gets its turn: it copies nothing but still completes, with false.
  runtime_->runUntilIdle();
  EXPECT_EQ(flag, false);
  EXPECT_TRUE(vaultNames().empty());
  EXPECT_TRUE(FilePersistence::shared()->unfinishedImports().empty());

  // Only batches queued before the stop were stopped. With nothing left pending, a later stop
  // names nothing.
  EXPECT_EQ(import({url(a)}), true);
  EXPECT_EQ(vaultNames(), (std::vector<std::string>{"first.txt"}));
  EXPECT_TRUE(FilePersistence::shared()->finishImports(std::chrono::milliseconds(0)).empty());
}

}  // namespace
