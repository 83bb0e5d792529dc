// Plain SQLite access to a database file, for tests that build fixtures in a store or look at what
// the code under test left there without going through that code. Stored gzip rows (queued
// bundles) are opened with zlib and read with the independent wire reader (proto_reader.h):
//
//   RawDatabase raw(databasePath, RawDatabase::Access::kReadOnly);
//   EXPECT_EQ(raw.scalar("SELECT count(*) FROM raw_events"), "3");
//   for (const ProtoMessage& bundle : gzippedMessages(raw, "SELECT data FROM queue")) ...
//
// A statement that does not prepare, a row that does not decompress or parse, and a file that does
// not open are test failures (reported where they happen); the call goes on with what it has.
#ifndef TESTING_RAW_DATABASE_H_
#define TESTING_RAW_DATABASE_H_

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "testing/proto_reader.h"

namespace testing_support {

class RawDatabase {
 public:
  enum class Access {
    kCreate,     // read and write; a missing file is made (for fixtures)
    kReadWrite,  // read and write an existing file
    kReadOnly,   // look only: a missing file is a failure, never an empty new one
  };

  explicit RawDatabase(const std::filesystem::path& path, Access access = Access::kCreate);
  ~RawDatabase();
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  bool isOpen() const { return opened_; }
  sqlite3* handle() const { return db_; }

  // Runs statements; returns SQLite's result.
  int exec(const std::string& sql);
  // The rows of a query, each column as text ("NULL" for null).
  std::vector<std::vector<std::string>> query(const std::string& sql);
  // The first column of the first row as text ("" when there is no row).
  std::string scalar(const std::string& sql);
  // The first column of every row as its raw bytes (a blob stays whole, zero bytes included).
  std::vector<std::string> blobs(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
  bool opened_ = false;
};

// One whole gzip stream decompressed with zlib: an error when it is not one.
absl::StatusOr<std::string> gunzip(std::string_view compressed);

// The first column of each row of `sql`, a gzip stream holding one message, decompressed and read
// with the independent reader, in row order. A row that fails is a test failure and is left out.
std::vector<ProtoMessage> gzippedMessages(RawDatabase& database, const std::string& sql);

}  // namespace testing_support

#endif  // TESTING_RAW_DATABASE_H_
