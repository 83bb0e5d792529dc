// The upload staging folder: private, emptied at start, and never a way to remove what lies
// elsewhere.
#include "web/staging.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace web {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file) { std::ofstream(file) << "kept"; }

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A body as a browser's file input posts it, built by hand: (field, file name as sent, content).
struct SentPart {
  std::string field;
  std::string filename;  // empty: a plain field
  std::string content;
};
std::string multipartBody(const std::string& boundary, const std::vector<SentPart>& parts,
                          const std::string& preamble = "") {
  std::string body = preamble;
  for (const SentPart& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (!p.filename.empty()) {
      body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    }
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// Batch folders as the server makes them: in a staging area of their own.
class Batches {
 public:
  BatchFolder next() {
    absl::StatusOr<BatchFolder> batch = area_->newBatch();
    EXPECT_TRUE(batch.ok()) << batch.status();
    return std::move(batch).value();
  }
  const fs::path& root() const { return area_->root(); }

 private:
  testing_support::TempDir dir_;
  std::shared_ptr<StagingArea> area_ = StagingArea::open(dir_.path() / "uploads").value();
};

// What a receiver staged: (base name, content) of each file, in order.
std::vector<std::pair<std::string, std::string>> stagedFiles(const UploadReceiver& receiver) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const fs::path& f : receiver.files()) out.emplace_back(f.filename().string(), read(f));
  return out;
}

TEST(StagingTest, ARootThatIsALinkIsRefusedAndItsTargetKept) {
  testing_support::TempDir dir;
  fs::create_directory(dir.path() / "precious");
  write(dir.path() / "precious" / "letter.txt");
  fs::create_directory(dir.path() / "tmp");
  fs::create_directory_symlink(dir.path() / "precious", dir.path() / "tmp" / "Uploads");

  auto area = StagingArea::open(dir.path() / "tmp" / "Uploads");
  EXPECT_TRUE(absl::IsFailedPrecondition(area.status())) << area.status();
  EXPECT_TRUE(fs::exists(dir.path() / "precious" / "letter.txt"));
  EXPECT_EQ(fs::status(dir.path() / "precious").permissions(),
            fs::status(dir.path() / "tmp").permissions())
      << "the target's mode is left alone";
}

// The way from the data folder to the staging root is walked without following links: a link at
// any folder on the way is refused at start, and the folder it points to keeps its files and mode.
TEST(StagingTest, ALinkOnTheWayFromTheDataFolderIsRefusedAndItsTargetKept) {
  const struct {
    const char* what;
    fs::path link;    // inside the data folder
    fs::path target;  // what a followed link would have emptied, inside the target folder
  } rows[] = {
      {"a link at tmp", "tmp", "Uploads"},
      {"a link at Uploads", "tmp/Uploads", ""},
  };
  for (const auto& row : rows) {
    testing_support::TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(data);
    fs::create_directories(elsewhere / row.target);
    write(elsewhere / row.target / "letter.txt");
    fs::permissions(elsewhere / row.target, fs::perms(0755), fs::perm_options::replace);
    fs::create_directories((data / row.link).parent_path());
    fs::create_directory_symlink(elsewhere, data / row.link);

    auto area = StagingArea::open(data / "tmp" / "Uploads", data);
    EXPECT_TRUE(absl::IsFailedPrecondition(area.status())) << row.what << ": " << area.status();
    EXPECT_TRUE(fs::exists(elsewhere / row.target / "letter.txt")) << row.what;
    EXPECT_EQ(fs::status(elsewhere / row.target).permissions(), fs::perms(0755)) << row.what;
  }
  // Without links the same way is made, private.
  testing_support::TempDir dir;
  auto area = StagingArea::open(dir.path() / "tmp" / "Uploads", dir.path());
  ASSERT_TRUE(area.ok()) << area.status();
  EXPECT_EQ(fs::status(dir.path() / "tmp").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir.path() / "tmp" / "Uploads").permissions(), fs::perms::owner_all);
  EXPECT_FALSE(StagingArea::open(dir.path() / "x", dir.path() / "tmp").ok()) << "not inside";
}

TEST(StagingTest, EntriesAreRemovedWithoutFollowingLinks) {
  testing_support::TempDir dir;
  fs::create_directory(dir.path() / "precious");
  write(dir.path() / "precious" / "letter.txt");
  const fs::path root = dir.path() / "Uploads";
  fs::create_directory(root);
  fs::permissions(root, fs::perms(0755), fs::perm_options::replace);
  // What an earlier run left, and links to elsewhere at several depths.
  fs::create_directories(root / "batch-old" / "0");
  write(root / "batch-old" / "0" / "a.txt");
  fs::create_directory_symlink(dir.path() / "precious", root / "batch-old" / "1");
  fs::create_directory_symlink(dir.path() / "precious", root / "stray-link");

  auto area = StagingArea::open(root);
  ASSERT_TRUE(area.ok()) << area.status();
  EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(root)) << "emptied at start";
  EXPECT_TRUE(fs::exists(dir.path() / "precious" / "letter.txt"));

  auto made = (*area)->newBatch();
  ASSERT_TRUE(made.ok());
  const fs::path batch = made->path();
  EXPECT_EQ(fs::status(batch).permissions(), fs::perms::owner_all);
  fs::create_directory(batch / "0");
  write(batch / "0" / "b.txt");
  fs::create_directory_symlink(dir.path() / "precious", batch / "1");
  (*area)->remove(batch);
  EXPECT_FALSE(fs::exists(fs::symlink_status(batch)));
  EXPECT_TRUE(fs::exists(dir.path() / "precious" / "letter.txt"));

  // Only batches directly inside the root.
  (*area)->remove(dir.path() / "precious");
  (*area)->remove(root / ".." / "precious");
  EXPECT_TRUE(fs::exists(dir.path() / "precious" / "letter.txt"));
}

// However the body is cut on its way (a network read may end anywhere: one byte into a file's
// content, inside a boundary, between a part's headers), each part is one staged file holding
// exactly the bytes sent, an empty file included.
TEST(UploadReceiverTest, EveryFileIsWholeWhereverTheBodyIsCut) {
  const std::string boundary = "----WebKitFormBoundaryx7Qp";
  struct Case {
    const char* what;
    std::vector<SentPart> parts;
    std::string preamble;
  };
  constexpr char kBinary[] = "\0\x01\xff\r\n--\r\n\r\n-";
  const std::string binary(kBinary, sizeof kBinary - 1);  // the NUL at the start included
  const Case cases[] = {
      {"three notes",
       {{"file", "bulk-0205.txt", "note 205\n"},
        {"file", "bulk-0206.txt", "note 206\n"},
        {"file", "bulk-0207.txt", "note 207\n"}}},
      {"an empty file between two, and content that looks like a boundary",
       {{"file", "a.bin", binary + "\r\n--" + boundary.substr(0, 10)},
        {"file", "empty.txt", ""},
        {"file", "b.bin", "\r\n" + std::string(300, 'b') + "\r"}},
       "a preamble\r\n"},
      {"a plain field among the files, and two files of one name",
       {{"file", "same.txt", "first"},
        {"note", "", "not a file"},
        {"file", "same.txt", "second"},
        {"file", "last.txt", "x"}}},
  };
  for (const Case& c : cases) {
    const std::string body = multipartBody(boundary, c.parts, c.preamble);
    std::vector<std::pair<std::string, std::string>> sent;
    for (const SentPart& p : c.parts) {
      if (!p.filename.empty()) sent.emplace_back(p.filename, p.content);
    }
    Batches batches;
    for (size_t cut = 0; cut <= body.size(); ++cut) {
      UploadReceiver receiver(batches.next(), 1 << 20, boundary);
      EXPECT_TRUE(receiver.write(std::string_view(body).substr(0, cut)));
      EXPECT_TRUE(receiver.write(std::string_view(body).substr(cut)));
      receiver.finish();
      ASSERT_EQ(receiver.error(), UploadReceiver::Error::kNone) << c.what << ", cut at " << cut;
      EXPECT_EQ(stagedFiles(receiver), sent) << c.what << ", cut at " << cut;
    }
    // And one byte at a time.
    UploadReceiver receiver(batches.next(), 1 << 20, boundary);
    for (char ch : body) receiver.write(std::string_view(&ch, 1));
    receiver.finish();
    EXPECT_EQ(receiver.error(), UploadReceiver::Error::kNone) << c.what;
    EXPECT_EQ(stagedFiles(receiver), sent) << c.what << ", a byte at a time";
  }
}

// A browser sends '"', CR and LF of a file name as %22, %0D and %0A (Chromium as the HTML standard
// says: nothing else is escaped, not even '%' or '\\', and UTF-8 goes as it is); they are decoded
// before the name is made safe (control characters dropped), and nothing else is decoded: a
// backslash is the name's own wherever it stands, at its end too.
TEST(UploadReceiverTest, FileNamesAreReadAsBrowsersWriteThemThenMadeSafe) {
  const struct {
    const char* sent;
    const char* staged;
  } rows[] = {
      {"say %22hello%22.txt", "say \"hello\".txt"},
      {"two%0D%0Alines.txt", "twolines.txt"},
      {"50%25 off %2F x.txt", "50%25 off %2F x.txt"},
      {"lower %0d%0a kept.txt", "lower %0d%0a kept.txt"},
      {"..%2F..%2Fevil.txt", "%2F..%2Fevil.txt"},
      {"%22%22", "\"\""},
      {"%0A.hidden", "hidden"},
      {"semi;colon = x.txt", "semi;colon = x.txt"},
      {"uni \xc3\xa9.txt", "uni \xc3\xa9.txt"},
      {R"(a\\b.txt)", R"(a\\b.txt)"},
      {R"(x\y.txt)", R"(x\y.txt)"},
      {R"(ends in\)", R"(ends in\)"},
      {R"(ends in\\)", R"(ends in\\)"},
      {R"(\\share\x.txt)", R"(\\share\x.txt)"},
      {R"(C:\a\b.txt)", R"(C:\a\b.txt)"},
      {R"(\%22both\%22 \and.txt)", R"(\"both\" \and.txt)"},
  };
  Batches batches;
  for (const auto& row : rows) {
    UploadReceiver receiver(batches.next(), 1 << 20, "b");
    receiver.write(multipartBody("b", {{"file", row.sent, "x"}}));
    receiver.finish();
    ASSERT_EQ(receiver.files().size(), 1u) << row.sent;
    EXPECT_EQ(receiver.files()[0].filename().string(), row.staged) << row.sent;
    EXPECT_TRUE(receiver.skipped().empty()) << row.sent;
  }
}

// A part that names a file is staged or listed as skipped with why, never dropped: one whose
// name's closing quote never comes (no browser sends that) is read to the end of its line, and
// one of another field is listed.
TEST(UploadReceiverTest, APartNamingAFileIsStagedOrListedNeverDropped) {
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"no close\\\r\n\r\n1\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"other\"; filename=\"aside.txt\"\r\n\r\n2\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n3\r\n"
      "--b--\r\n";
  Batches batches;
  UploadReceiver receiver(batches.next(), 1 << 20, "b");
  receiver.write(body);
  receiver.finish();
  EXPECT_EQ(receiver.error(), UploadReceiver::Error::kNone);
  EXPECT_EQ(stagedFiles(receiver),
            (std::vector<std::pair<std::string, std::string>>{{"no close\\", "1"}}));
  ASSERT_EQ(receiver.skipped().size(), 1u);
  EXPECT_EQ(receiver.skipped()[0].name, "aside.txt");
  EXPECT_EQ(receiver.skipped()[0].reason, "it was not sent as one of the files to import");
}

TEST(UploadReceiverTest, BodiesOverABoundOrMalformedAreRefused) {
  using Error = UploadReceiver::Error;
  const std::string whole = multipartBody("b", {{"file", "a.txt", "abc"}});
  const struct {
    const char* what;
    std::string body;
    Error error;
  } rows[] = {
      {"over the byte cap", multipartBody("b", {{"file", "a.txt", std::string(101, 'a')}}),
       Error::kTooLarge},
      {"a field counts against the cap", multipartBody("b", {{"note", "", std::string(101, 'n')}}),
       Error::kTooLarge},
      {"more files than allowed",
       multipartBody("b", {{"file", "1", ""}, {"file", "2", ""}, {"file", "3", ""}}),
       Error::kTooMany},
      {"more named parts than allowed, one in another field",
       multipartBody("b", {{"file", "1", ""}, {"other", "2", ""}, {"file", "3", ""}}),
       Error::kTooMany},
      {"cut before the closing boundary", whole.substr(0, whole.size() - 6), Error::kMalformed},
      {"no closing boundary at all", "--b\r\nContent-Disposition: form-data; name=\"file\"",
       Error::kMalformed},
      {"a part without a disposition", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--",
       Error::kMalformed},
      {"headers without an end",
       "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
           std::string(kMaxPartHeaderBytes, 'n'),
       Error::kMalformed},
      {"garbage after a boundary", "--b\r\n\r\nx\r\n--bxx", Error::kMalformed},
  };
  Batches batches;
  for (const auto& row : rows) {
    UploadReceiver receiver(batches.next(), 100, "b", /*maxFiles=*/2);
    receiver.write(row.body);
    receiver.finish();
    EXPECT_EQ(receiver.error(), row.error) << row.what;
  }
}

// Each rule of the reader, with a body that is whole (closing boundary and all) but for the one
// rule it breaks, so each row fails for its own rule only. The content type is read as the server
// reads it: a boundary it refuses is a body never read. The body arrives in the row's pieces, as
// network reads would cut it.
TEST(UploadReceiverTest, EachRuleRefusesABodyWholeButForThatRule) {
  enum Outcome { kStaged, kTooLarge, kMalformed, kTypeRefused };
  constexpr uint64_t kCap = 100;
  const std::string b = "b";
  const std::string disposition = "Content-Disposition: form-data; name=\"file\"; filename=";
  auto part = [&](const std::string& name, const std::string& content,
                  const std::string& headers = "") {
    return "--" + b + "\r\n" + disposition + "\"" + name + "\"\r\n" + headers + "\r\n" + content +
           "\r\n";
  };
  const std::string close = "--" + b + "--\r\n";
  // A header block of `size` bytes (its empty line not counted), naming the file "h.txt".
  auto headerBlock = [&](size_t size) {
    std::string block = disposition + "\"h.txt\"\r\nX-Pad: ";
    block += std::string(size - block.size(), 'p');
    return block;
  };
  auto withHeaders = [&](size_t size) {
    return "--" + b + "\r\n" + headerBlock(size) + "\r\n\r\nh\r\n" + close;
  };
  // Everything that is not content (preamble, boundaries, headers, epilogue) at most
  // kMaxFramingBytes: a body of `cap` bytes of content and `extra` bytes past that allowance.
  auto framed = [&](size_t extra) {
    const std::string rest = part("f.txt", std::string(kCap, 'f')) + close;
    const size_t framing = rest.size() - kCap;
    return std::string(kMaxFramingBytes - framing + extra - 2, '.') + "\r\n" + rest;
  };
  // A 16,384-byte header block, cut `before` bytes before the end of its empty line.
  auto cutHeaders = [&](size_t before) {
    const std::string body = withHeaders(kMaxPartHeaderBytes);
    const size_t end = 2 + b.size() + 2 + kMaxPartHeaderBytes + 4;
    return std::vector<std::string>{body.substr(0, end - before), body.substr(end - before)};
  };
  const std::string b70(70, 'x'), b71(71, 'x');
  struct Row {
    std::string what;
    std::vector<std::string> pieces;
    Outcome outcome;
    std::string boundary = "b";
  };
  const std::vector<Row> rows = {
      {"whole", {part("a.txt", "abc") + close}, kStaged},
      {"junk after a boundary",
       {part("a.txt", "abc") + "--" + b + "xx" + disposition + "\"b.txt\"\r\n\r\ndef\r\n" + close},
       kMalformed},
      {"a second Content-Disposition",
       {part("a.txt", "abc", "Content-Disposition: form-data; name=\"other\"\r\n") + close},
       kMalformed},
      {"a boundary of 70 characters",
       {"--" + b70 + "\r\n" + disposition + "\"a.txt\"\r\n\r\nabc\r\n--" + b70 + "--\r\n"},
       kStaged,
       b70},
      {"a boundary of 71 characters",
       {"--" + b71 + "\r\n" + disposition + "\"a.txt\"\r\n\r\nabc\r\n--" + b71 + "--\r\n"},
       kTypeRefused,
       b71},
      {"content of exactly the cap", {part("a.txt", std::string(kCap, 'a')) + close}, kStaged},
      {"content of the cap + 1", {part("a.txt", std::string(kCap + 1, 'a')) + close}, kTooLarge},
      {"two files of exactly the cap",
       {part("a.txt", std::string(kCap - 40, 'a')) + part("b.txt", std::string(40, 'b')) + close},
       kStaged},
      {"two files of the cap + 1",
       {part("a.txt", std::string(kCap - 40, 'a')) + part("b.txt", std::string(41, 'b')) + close},
       kTooLarge},
      {"a header block of exactly the limit", {withHeaders(kMaxPartHeaderBytes)}, kStaged},
      {"a header block of the limit + 1", {withHeaders(kMaxPartHeaderBytes + 1)}, kMalformed},
      {"the limit's header block cut 1 byte before its end", cutHeaders(1), kStaged},
      {"the limit's header block cut 2 bytes before its end", cutHeaders(2), kStaged},
      {"the limit's header block cut 3 bytes before its end", cutHeaders(3), kStaged},
      {"the limit's header block cut 4 bytes before its end", cutHeaders(4), kStaged},
      {"framing of exactly its allowance", {framed(0)}, kStaged},
      {"framing one byte over its allowance", {framed(1)}, kMalformed},
  };
  Batches batches;
  for (const Row& row : rows) {
    std::optional<std::string> boundary =
        multipartBoundary("multipart/form-data; boundary=" + row.boundary);
    if (!boundary) {
      EXPECT_EQ(row.outcome, kTypeRefused) << row.what;
      continue;
    }
    ASSERT_EQ(*boundary, row.boundary);
    UploadReceiver receiver(batches.next(), kCap, *boundary);
    for (const std::string& piece : row.pieces) receiver.write(piece);
    receiver.finish();
    const UploadReceiver::Error expected = row.outcome == kStaged ? UploadReceiver::Error::kNone
                                           : row.outcome == kTooLarge
                                               ? UploadReceiver::Error::kTooLarge
                                               : UploadReceiver::Error::kMalformed;
    EXPECT_EQ(receiver.error(), expected) << row.what;
    if (row.outcome == kStaged) {
      EXPECT_FALSE(receiver.files().empty()) << row.what;
    }
  }
}

// A part's header block that never ends, fed in pieces as a slow client sends it: refused once
// the limit is passed, not held in memory without end.
TEST(UploadReceiverTest, AHeaderBlockWithoutEndIsRefusedWhileItArrives) {
  for (const size_t piece : {size_t{1}, size_t{3}, size_t{1000}, size_t{4096}}) {
    Batches batches;
    UploadReceiver receiver(batches.next(), 1 << 20, "b");
    std::string sent = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n";
    const std::string endless = "X-More: " + std::string(piece, 'm') + "\r\n";
    bool refused = !receiver.write(sent);
    while (!refused && sent.size() < (size_t{1} << 20)) {
      const std::string next = endless.substr(0, piece);
      sent += next;
      refused = !receiver.write(next);
    }
    EXPECT_TRUE(refused) << "pieces of " << piece;
    EXPECT_LE(sent.size(), 32u * 1024) << "pieces of " << piece;
    EXPECT_EQ(receiver.error(), UploadReceiver::Error::kMalformed);
  }
}

// Files are made relative to the open batch folder: a batch swapped for a link to another folder
// after it was made receives the files all the same, and the other folder nothing.
TEST(UploadReceiverTest, FilesGoIntoTheBatchMadeNotThroughItsPath) {
  testing_support::TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  Batches batches;
  BatchFolder batch = batches.next();
  const fs::path made = batch.path();
  const fs::path moved = batches.root() / "moved";
  fs::rename(made, moved);
  fs::create_directory_symlink(elsewhere, made);

  UploadReceiver receiver(std::move(batch), 1 << 20, "b");
  receiver.write(multipartBody("b", {{"file", "a.txt", "content"}}));
  receiver.finish();
  EXPECT_EQ(receiver.error(), UploadReceiver::Error::kNone);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(read(moved / "0" / "a.txt"), "content");
}

}  // namespace
}  // namespace web
