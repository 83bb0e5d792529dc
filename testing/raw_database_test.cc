/*
 * Tests gunzip against streams written directly by zlib's deflate, and tests RawDatabase on a file
 * inside a temporary directory. The gzip and hex helpers build fixtures: a gzip stream, and a
 * SQLite blob literal to insert it. The tests cover blob and null round trips, access modes that
 * must not create files, and gzippedMessages reading rows in order while a bad row fails alone.
 */
#include "testing/raw_database.h"

#include <zlib.h>

#include <filesystem>
#include <string>

#include "gtest/gtest-spi.h"
#include "gtest/gtest.h"
#include "testing/bytes.h"
#include "testing/temp_dir.h"

namespace testing_support {
namespace {

// `bytes` as one gzip stream, written with zlib directly.
std::string gzip(const std::string& bytes) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound is the worst-case output size, so a single Z_FINISH call can finish the stream.
  // The resize then trims the buffer to what was written.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Each byte becomes two lowercase hex digits with the high nibble first, so the bytes 0 and 255
// give x'00ff'.
std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "x'";
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out + "'";
}

TEST(GunzipTest, OnlyOneWholeStreamIsRead) {
  // With 4096-byte buffers, 10000 bytes take three inflate rounds: 4096, 4096 and 1808.
  const std::string text(10000, 'v');  // longer than one output buffer
  const std::string packed = gzip(text);
  EXPECT_EQ(gunzip(packed).value(), text);
  // A gzip stream of empty input still has a header and a trailer, so it decodes to "", while an
  // empty input is rejected below.
  EXPECT_EQ(gunzip(gzip("")).value(), "");

  const struct {
    const char* what;
    std::string bytes;
  } bad[] = {
      {"empty", ""},
      {"not gzip", "plain text"},
      {"cut short", packed.substr(0, packed.size() - 4)},
      {"bytes after the stream", packed + "trailing"},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(gunzip(c.bytes).ok()) << c.what;
  }
}

class RawDatabaseTest : public ::testing::Test {
 protected:
  // path_ is declared after dir_, so dir_ is initialized first.
  TempDir dir_{"raw-database-test"};
  std::filesystem::path path_ = dir_ / "store.sql";
};

TEST_F(RawDatabaseTest, BlobsStayWholeAndTextComesBackAsText) {
  RawDatabase raw(path_);
  ASSERT_TRUE(raw.isOpen());
  ASSERT_EQ(raw.exec("CREATE TABLE t (data BLOB, n INTEGER);"
                     "INSERT INTO t VALUES (x'00ff00', 7), (NULL, NULL)"),
            SQLITE_OK);
  // The embedded zero bytes survive, and the NULL blob reads as "" here but as NULL through query.
  EXPECT_EQ(raw.blobs("SELECT data FROM t ORDER BY rowid"),
            (std::vector<std::string>{std::string("\0\xff\0", 3), ""}));
  EXPECT_EQ(raw.query("SELECT n, data IS NULL FROM t ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"7", "0"}, {"NULL", "1"}}));
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM t"), "2");
  EXPECT_EQ(raw.scalar("SELECT n FROM t WHERE 0"), "");
  // EXPECT_NONFATAL_FAILURE catches the ADD_FAILURE from the failed prepare and checks its text.
  EXPECT_NONFATAL_FAILURE(raw.query("SELECT n FROM nowhere"), "no such table");
}

TEST_F(RawDatabaseTest, LookingAtAMissingFileNeverMakesOne) {
  EXPECT_NONFATAL_FAILURE(
      {
        RawDatabase raw(path_, RawDatabase::Access::kReadOnly);
        EXPECT_FALSE(raw.isOpen());
      },
      "cannot open");
  EXPECT_NONFATAL_FAILURE(RawDatabase(path_, RawDatabase::Access::kReadWrite), "cannot open");
  EXPECT_FALSE(std::filesystem::exists(path_));

  // The temporary uses kCreate, makes the file, and closes it at the end of the statement, before
  // the read-only open.
  RawDatabase(path_).exec("CREATE TABLE t (n)");
  RawDatabase readOnly(path_, RawDatabase::Access::kReadOnly);
  EXPECT_TRUE(readOnly.isOpen());
  EXPECT_NE(readOnly.exec("INSERT INTO t VALUES (1)"), SQLITE_OK);
}

TEST_F(RawDatabaseTest, GzippedRowsAreReadInOrderAndABadRowIsAFailure) {
  const std::string first = keyBytes(1, 0) + varintBytes(5);
  const std::string second = delimitedBytes(2, "two");
  RawDatabase raw(path_);
  ASSERT_EQ(raw.exec("CREATE TABLE queue (data BLOB);"
                     "INSERT INTO queue VALUES (" +
                     hex(gzip(first)) + "), (" + hex(gzip(second)) + ")"),
            SQLITE_OK);
  std::vector<ProtoMessage> messages = gzippedMessages(raw, "SELECT data FROM queue");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].int64(1).value(), 5);
  EXPECT_EQ(messages[1].string(2).value(), "two");

  // A row that is not gzip, or gzip of a truncated field, fails alone: the rows around it are read.
  const std::string truncated = delimitedBytes(1, "abc").substr(0, 3);
  // DELETE drops the rows from the previous round, so each round holds first, second, bad, second.
  // The bad row is row 2 counted from 0, and three messages remain.
  for (const std::string& bad : {std::string("x'0102'"), hex(gzip(truncated))}) {
    ASSERT_EQ(raw.exec("DELETE FROM queue WHERE rowid > 2; INSERT INTO queue VALUES (" + bad +
                       "), (" + hex(gzip(second)) + ")"),
              SQLITE_OK);
    EXPECT_NONFATAL_FAILURE(
        messages = gzippedMessages(raw, "SELECT data FROM queue ORDER BY rowid"), "row 2 of");
    EXPECT_EQ(messages.size(), 3u) << bad;
  }
}

}  // namespace
}  // namespace testing_support
