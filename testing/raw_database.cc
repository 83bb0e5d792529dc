/*
 * Gives tests direct SQLite access and turns stored gzip rows into messages. The constructor opens
 * the file with flags chosen from the access mode, and it records a failure instead of aborting.
 * query, scalar and blobs each prepare, step and finalize one statement. They report a statement
 * that does not prepare through ADD_FAILURE and return what they collected. gzippedMessages chains
 * blobs, gunzip and ProtoMessage::Parse, and it skips each row that fails.
 */
#include "testing/raw_database.h"

#include <zlib.h>

#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace testing_support {

namespace {

int openFlags(RawDatabase::Access access) {
  switch (access) {
    case RawDatabase::Access::kCreate:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    case RawDatabase::Access::kReadWrite:
      return SQLITE_OPEN_READWRITE;
    case RawDatabase::Access::kReadOnly:
      return SQLITE_OPEN_READONLY;
  }
  // A value outside the three enumerators falls back to read-only, which never creates a file.
  return SQLITE_OPEN_READONLY;
}

}  // namespace

RawDatabase::RawDatabase(const std::filesystem::path& path, Access access) {
  const int rc = sqlite3_open_v2(path.c_str(), &db_, openFlags(access), nullptr);
  opened_ = rc == SQLITE_OK;
  // This is a non-fatal expectation, so the object is still built and callers must check isOpen.
  // sqlite3_errstr needs only the result code.
  EXPECT_TRUE(opened_) << "cannot open " << path << ": " << sqlite3_errstr(rc);
}

// This runs whether or not the open succeeded, and sqlite3_close treats a null handle as a no-op.
RawDatabase::~RawDatabase() { sqlite3_close(db_); }

int RawDatabase::exec(const std::string& sql) {
  return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

std::vector<std::vector<std::string>> RawDatabase::query(const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
    return rows;
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      // The text is fetched before its length, so sqlite3_column_bytes counts the converted text.
      // A null column gives a null pointer.
      const unsigned char* text = sqlite3_column_text(statement, i);
      row.push_back(text ? std::string(reinterpret_cast<const char*>(text),
                                       sqlite3_column_bytes(statement, i))
                         : "NULL");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  return rows;
}

std::string RawDatabase::scalar(const std::string& sql) {
  auto rows = query(sql);
  // This also gives "" when the statement does not prepare, since query then returns no rows. A
  // null value gives "NULL".
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

std::vector<std::string> RawDatabase::blobs(const std::string& sql) {
  std::vector<std::string> values;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
    return values;
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const void* bytes = sqlite3_column_blob(statement, 0);
    // A null or zero-length blob gives a null pointer, so the length is forced to 0 and the row
    // reads as an empty string.
    values.emplace_back(static_cast<const char*>(bytes),
                        bytes ? sqlite3_column_bytes(statement, 0) : 0);
  }
  sqlite3_finalize(statement);
  return values;
}

absl::StatusOr<std::string> gunzip(std::string_view compressed) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
    return absl::InternalError("zlib did not start");
  }
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buffer[4096];
  int rc = Z_OK;
  // Each round fills at most the 4096-byte buffer and appends what it produced. The loop stops at
  // the stream's end or at any other result, such as input running out early.
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - stream.avail_out);
  }
  // The end must be reached with no bytes left over, so both a cut stream and trailing data are
  // errors.
  const bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) {
    return absl::InvalidArgumentError(absl::StrCat("not one whole gzip stream (zlib ", rc, ", ",
                                                   stream.avail_in, " bytes left)"));
  }
  return out;
}

std::vector<ProtoMessage> gzippedMessages(RawDatabase& database, const std::string& sql) {
  std::vector<ProtoMessage> messages;
  const std::vector<std::string> rows = database.blobs(sql);
  for (size_t i = 0; i < rows.size(); ++i) {
    absl::StatusOr<std::string> bytes = gunzip(rows[i]);
    if (!bytes.ok()) {
      // Row numbers count from 0 in result order, and a failed row is left out, so later messages
      // shift down.
      ADD_FAILURE() << "row " << i << " of " << sql << ": " << bytes.status();
      continue;
    }
    absl::StatusOr<ProtoMessage> message = ProtoMessage::Parse(*bytes);
    if (!message.ok()) {
      ADD_FAILURE() << "row " << i << " of " << sql << ": " << message.status();
      continue;
    }
    messages.push_back(*std::move(message));
  }
  return messages;
}

}  // namespace testing_support
