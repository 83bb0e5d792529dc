// What the rows of lost writes share, the database's and the library's: the conditions a write can
// meet on the measurement database, each set up by a call that returns what ends it, and how long
// another program must hold a lock to fail the write that waits for it.
#ifndef MEASUREMENT_STORAGE_LOSSES_TEST_SUPPORT_H_
#define MEASUREMENT_STORAGE_LOSSES_TEST_SUPPORT_H_

#include <sqlite3.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/storage/measurement_database.h"
#include "testing/raw_database.h"

namespace storage_test {

// Past the busy timeout: a lock held this long fails the write that waits for it.
inline constexpr std::chrono::milliseconds kPastBusyTimeout(1010);
static_assert(APMDatabase::kBusyTimeout < kPastBusyTimeout);

// A condition a write meets. `apply` sets it up and returns what undoes it; `stores`: whether a
// write made under it is stored.
struct WriteCondition {
  const char* label;
  std::function<std::function<void()>()> apply;
  bool stores;
};

// Another program's transaction on the database, begun; `hold` keeps it and returns what ends it.
using HoldTransaction =
    std::function<std::function<void()>(std::shared_ptr<testing_support::RawDatabase>)>;

// No file of the process may grow past 512 bytes: the journal of a write cannot be written
// (SQLITE_FULL or an I/O error, as on a full disk). Returns what lifts the limit.
inline std::function<void()> fillDisk() {
  struct rlimit unlimited;
  if (::getrlimit(RLIMIT_FSIZE, &unlimited) != 0) {
    ADD_FAILURE() << "getrlimit: " << errno;
    return [] {};
  }
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {512, unlimited.rlim_max};
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  return [unlimited] { EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0); };
}

// The conditions a write can meet on the database at `path`, in turn: nothing in the way (the
// write is stored); another program's write lock, whose lock fails reads as well as writes, and
// its read lock (having read `table`), through which reads go and writes cannot, each handed to
// `hold`; the connection `handle()` told it may not write, which SQLite answers as for a file it
// may only read (SQLITE_READONLY: the tests run with every permission); and a full disk
// (fillDisk). Under any but the first the write is not stored.
inline std::vector<WriteCondition> writeConditions(const std::filesystem::path& path,
                                                   const std::string& table,
                                                   std::function<sqlite3*()> handle,
                                                   HoldTransaction hold) {
  using testing_support::RawDatabase;
  return {
      {"nothing in the way", [] { return std::function<void()>([] {}); }, true},
      {"another program's write lock",
       [path, hold] {
         auto writer = std::make_shared<RawDatabase>(path, RawDatabase::Access::kReadWrite);
         EXPECT_EQ(writer->exec("BEGIN EXCLUSIVE"), SQLITE_OK);
         return hold(std::move(writer));
       },
       false},
      {"another program's read lock",
       [path, table, hold] {
         auto reader = std::make_shared<RawDatabase>(path, RawDatabase::Access::kReadOnly);
         EXPECT_EQ(reader->exec("BEGIN"), SQLITE_OK);
         EXPECT_FALSE(reader->scalar("SELECT count(*) FROM " + table).empty());
         return hold(std::move(reader));
       },
       false},
      {"a read-only file",
       [handle] {
         EXPECT_EQ(sqlite3_exec(handle(), "PRAGMA query_only = 1", nullptr, nullptr, nullptr),
                   SQLITE_OK);
         return std::function<void()>([handle] {
           sqlite3_exec(handle(), "PRAGMA query_only = 0", nullptr, nullptr, nullptr);
         });
       },
       false},
      {"a full disk", fillDisk, false},
  };
}

}  // namespace storage_test

#endif  // MEASUREMENT_STORAGE_LOSSES_TEST_SUPPORT_H_
