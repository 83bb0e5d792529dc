// Import of picked files into the vault's storage folder. Each batch runs on the global
// user-initiated queue: every file is copied in list order under its own name, its modification
// date is set to the time of import (what the "Added" order sorts by), and the completion runs on
// the main queue with one success flag for the batch (false when any file was skipped).
//
// Nothing already in the vault is ever replaced, and a file appears in the folder only complete:
// each copy is written to an unnamed temporary file in the folder and linked under its name only
// when all of it is there, and the link fails rather than replace a file of that name. A skipped
// file (name taken, a name that cannot be a file name in the folder, an unreadable or vanished
// source, a full disk) leaves nothing behind and prints one console line naming it; the vault shows
// no error. At the end of a batch that copied anything the file system is synced once, so imported
// files survive a power loss after the completion has run.
//
// A stop does not lose an import that was accepted: finishImports() waits (within a bound) for the
// batches queued or copying, then stops those still left between two pieces of a file (leaving
// nothing half made) and says which files they did not import.
//
// One shared instance; batches may run at the same time. What it keeps (the batches not yet ended)
// is under its own lock.
#ifndef APP_FILE_PERSISTENCE_H_
#define APP_FILE_PERSISTENCE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/foundation/url.h"

class FilePersistence {
 public:
  using Completion = std::function<void(bool success)>;

  static std::shared_ptr<FilePersistence> shared();

  // Returns at once; the batch runs on the global user-initiated queue and `completion` runs on the
  // main queue afterwards (also for an empty list).
  void importFiles(std::vector<platform::URL> urls, Completion completion);
  // The batch itself, on the calling thread; the completion still goes to the main queue.
  void importBatch(const std::vector<platform::URL>& urls, Completion completion);
  // Copies one file or folder into the storage folder; sets `success` to false when it is skipped
  // or its date could not be set (the copy then stays). Never throws. Returns whether a copy was
  // made.
  bool copyIntoStorage(const platform::URL& source, bool& success);

  // Waits at most `bound` for every batch queued so far to end. Batches still queued or copying
  // then are stopped: a copy stops between two pieces of its file and leaves nothing behind, and
  // this returns once each has stopped, with the names of the files they did not import, in
  // order (empty when all ended in time). Never on a thread that runs a batch.
  std::vector<std::string> finishImports(std::chrono::milliseconds bound);
  // The names of the files of the batches not yet ended that are not imported yet, in order.
  std::vector<std::string> unfinishedImports() const;

 private:
  struct Batch;
  enum class Copy { kCopied, kSkipped, kStopped };
  std::shared_ptr<Batch> enlist(const std::vector<platform::URL>& urls);
  void run(const std::shared_ptr<Batch>& batch, const std::vector<platform::URL>& urls,
           Completion completion);
  Copy copyInto(const platform::URL& source, bool& success, const std::atomic<bool>* stop);

  mutable absl::Mutex mu_;
  std::vector<std::shared_ptr<Batch>> batches_ ABSL_GUARDED_BY(mu_);
};

#endif  // APP_FILE_PERSISTENCE_H_
