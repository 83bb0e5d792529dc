// Counts the syncs that SQLite asks of the disk, per file, for tests that check how many commits a
// piece of work costs without timing it. While a SyncCounter lives it is SQLite's default file
// layer: a thin wrapper over the real one that was the default before (every read, write and lock
// goes through to it unchanged) and that counts each sync of a file. Only connections opened while
// it lives are counted, and only while it lives; one counter at a time.
//
//   testing_support::SyncCounter syncs;
//   ... open a store in a temp folder, write ...
//   EXPECT_EQ(syncs.syncsOf(databasePath), 1);  // one commit: the database file synced once
//
// With a rollback journal, every commit that changed the file syncs the database file once (its
// journal more often), and a commit that changed nothing syncs nothing; so the syncs of the
// database file count the commits that cost the disk something.
#ifndef TESTING_SYNC_COUNTER_H_
#define TESTING_SYNC_COUNTER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace testing_support {

class SyncCounter {
 public:
  SyncCounter();
  ~SyncCounter();
  SyncCounter(const SyncCounter&) = delete;
  SyncCounter& operator=(const SyncCounter&) = delete;

  // The syncs of the file at `path` (as SQLite names it: the database path, or with "-journal").
  int64_t syncsOf(const std::string& path) const;
  // Every file synced so far, with its count.
  std::map<std::string, int64_t> all() const;
  void reset();
  // Called on the syncing thread, after the count went up, with the file's path.
  void setObserver(std::function<void(const std::string& path)> observer);

  // For the wrapper's functions.
  void noteSync(const char* path);

 private:
  mutable absl::Mutex mu_;
  std::map<std::string, int64_t> syncs_ ABSL_GUARDED_BY(mu_);
  std::function<void(const std::string&)> observer_ ABSL_GUARDED_BY(mu_);
};

}  // namespace testing_support

#endif  // TESTING_SYNC_COUNTER_H_
