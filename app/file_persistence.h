// Import of picked files into the vault's storage folder. Each batch runs on the global
// user-initiated queue: every file is copied in list order under its own name, its modification
// date is set to the time of import (what the "Added" order sorts by), and the completion runs on
// the main queue with one success flag for the batch (false when any file was skipped) and, for
// those who ask, the files of the batch that are not in the vault, each with why.
//
// Nothing already in the vault is ever replaced, and a file appears in the folder only complete:
// each copy is written to an unnamed temporary file in the folder and linked under its name only
// when all of it is there, and the link fails rather than replace a file of that name. A skipped
// file (name taken, a name that cannot be a file name in the folder, an unreadable or vanished
// source, a full disk) leaves nothing behind, prints one console line naming it and is handed to
// the completion with why (the main screen tells the person). At the end of a batch that copied
// anything the file system is synced once, so imported files survive a power loss after the
// completion has run.
//
// A stop does not lose an import that was accepted: finishImports() waits (within a bound) for the
// batches queued or copying, then stops those still left between two pieces of a file (leaving
// nothing half made) and says which files they did not import, and which failed (their completion
// will not run: the main loop has stopped). notImported() tells the same at any moment, for a stop
// that cannot wait. A failed copy of a batch that ended earlier is kept until the person has read
// it (unreadFailures()): its report may not have run yet when the stop came, or shows it unread.
// The bound holds whatever a step costs: a batch still in a step or its final sync when the bound
// ends is given up (it publishes nothing more and opens no other file) and its files are named.
//
// A batch reads each picked file by its path when its turn comes: the files stay where they are
// until the batch has ended (importing() tells whether a batch still needs a file in a folder).
//
// One shared instance; batches may run at the same time. What it keeps (the batches not yet ended)
// is under its own lock.
#ifndef APP_FILE_PERSISTENCE_H_
#define APP_FILE_PERSISTENCE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/foundation/url.h"

class FilePersistence {
 public:
  // A file of a batch that is not in the vault: `reason` says why its copy failed, and is empty for
  // one the batch did not get to (it was stopped, or given up at a stop's bound).
  struct NotImported {
    std::string name;
    std::string reason;
    bool operator==(const NotImported&) const = default;
  };
  using Completion = std::function<void(bool success)>;
  // A completion that is also told which files of the batch are not in the vault, in order.
  using Report = std::function<void(bool success, std::vector<NotImported> notImported)>;

  static std::shared_ptr<FilePersistence> shared();

  // Returns at once; the batch runs on the global user-initiated queue and `completion` runs on the
  // main queue afterwards (also for an empty list).
  void importFiles(std::vector<platform::URL> urls, Completion completion);
  void importFiles(std::vector<platform::URL> urls, Report report);
  // The batch itself, on the calling thread; the completion still goes to the main queue.
  void importBatch(const std::vector<platform::URL>& urls, Completion completion);
  void importBatch(const std::vector<platform::URL>& urls, Report report);
  // Copies one file or folder into the storage folder; sets `success` to false when it is skipped
  // or its date could not be set (the copy then stays). Never throws. Returns whether a copy was
  // made.
  bool copyIntoStorage(const platform::URL& source, bool& success);

  // Returns within `bound` (a step that cannot be cut short included). Every batch queued so far
  // may run for most of it; batches still queued or copying then are stopped (a copy stops between
  // two pieces of its file and leaves nothing behind), and those not stopped by the end of the
  // bound are given up. The files of these batches that are not in the vault are named in order,
  // those whose copy failed with why (empty when all ended in time with every file copied). Never
  // on a thread that runs a batch.
  std::vector<NotImported> finishImports(std::chrono::milliseconds bound);
  // The names of the files of the batches not yet ended that are not imported yet, in order.
  std::vector<std::string> unfinishedImports() const;
  // The files not in the vault that nobody was told of yet: the unread failures of ended batches
  // (unreadFailures().files), then those of the batches not yet ended and of those a stop waits
  // for: the failed ones with why, the others (not copied yet) with an empty reason. What a stop
  // that ends the process at once names.
  std::vector<NotImported> notImported() const;
  // The failed copies of ended batches that the person has not read: those whose report has not
  // run, and those it told that were not read since (failuresRead()), oldest first. At most
  // kHeldUnread are held; `more` counts the others. A failed copy is always held while the list
  // has a name an upload's page gave (holdNotTaken()): the newest of those gives way, counted. A
  // batch a stop waits for is not among them: the stop names its files.
  static constexpr size_t kHeldUnread = 1000;
  struct UnreadFailures {
    std::vector<NotImported> files;
    size_t more = 0;
  };
  UnreadFailures unreadFailures() const;
  // The person has read the failures of every report that has run (on the main queue).
  void failuresRead();
  // Files refused before any batch saw them (an upload's answer names them, or its page names
  // those of an upload refused or cut off whole, and the page tells the person): each printed on
  // the console as a failed copy is, and held unread like failed copies, so a stop names them,
  // until refusedRead() with the number returned reads the first `shown` of them (the page showed
  // those; the others stay unread). unreadRefused() gives those of a number still unread.
  uint64_t holdRefused(const std::vector<NotImported>& files);
  // The names of an upload the vault did not take at all, as its page gives them (in pieces),
  // with why: held like refused files, under `to` when that number is a hold of this kind still
  // unread with room for them (the names of one upload: at most kHeldPerNumber), else under a
  // new number; the reason is kept once for the number, and a name past kMaxHeldName bytes is
  // kept cut (ending "..."). Names the unread list has no room for are counted (`more`), and the
  // one console line printed for the piece says how many. Returns the number (0: none held).
  static constexpr size_t kHeldPerNumber = 16000;
  static constexpr size_t kMaxHeldName = 1024;
  struct Held {
    uint64_t number = 0;
    size_t kept = 0;
    size_t notKept = 0;
  };
  Held holdNotTaken(const std::vector<std::string>& names, std::string reason, uint64_t to = 0);
  void refusedRead(uint64_t refused, size_t shown = SIZE_MAX);
  std::vector<NotImported> unreadRefused(uint64_t refused) const;
  // Whether a batch not yet ended will still read a file inside `folder` (or the file `folder`).
  bool importing(const std::filesystem::path& folder) const;
  // Whether a stop waits for the batches now (finishImports() has begun and not returned).
  bool stopWaits() const;

  // For tests: the most one step of a copy moves (0: the normal step); what runs at each step of a
  // copy, once the copy has looked at its stop (null for a copy outside a batch) and before it
  // moves the bytes (the bytes of the file copied so far; the last step moves none); what runs
  // just after a copy got its name in the vault; and what runs once a skipped file's console line
  // is on the console (as one who acts on the line would). Set while no batch runs.
  struct CopyHooks {
    std::function<void(uint64_t copied, const std::atomic<bool>* stop)> atStep;
    std::function<void(const std::string& name)> named;
    std::function<void(const std::string& name)> printed;
  };
  static void setCopyStepForTesting(size_t step, CopyHooks hooks = {});

 private:
  struct Batch;
  enum class Copy { kCopied, kSkipped, kStopped };
  std::shared_ptr<Batch> enlist(const std::vector<platform::URL>& urls);
  void run(const std::shared_ptr<Batch>& batch, const std::vector<platform::URL>& urls,
           Report report);
  Copy copyInto(const platform::URL& source, bool& success, Batch* batch, size_t index);
  void skipped(Batch* batch, size_t index, std::string_view name, std::string_view why);
  // A failure of an ended batch, for the person to read.
  struct Unread {
    uint64_t batch;
    std::string name;
    std::shared_ptr<const std::string> reason;  // shared by the names of one hold
    bool delivered;                             // its batch's report has run
    bool refused;  // held by holdRefused() or holdNotTaken(): only refusedRead() reads it
    bool page;     // held by holdNotTaken(): gives way to a failed copy
    NotImported file() const { return {name, *reason}; }
  };
  // Whether it was held (else counted in unreadNotHeld_).
  bool holdUnread(Unread unread) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The holds of holdNotTaken() that may still be added to: their reason and the names given.
  struct Hold {
    std::shared_ptr<const std::string> reason;
    size_t names = 0;
  };

  mutable absl::Mutex mu_;
  std::vector<std::shared_ptr<Batch>> batches_ ABSL_GUARDED_BY(mu_);
  // The batches the stops now running wait for (ended or not), for notImported().
  std::vector<std::shared_ptr<Batch>> waited_ ABSL_GUARDED_BY(mu_);
  int stopsWaiting_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t lastBatch_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<Unread> unread_ ABSL_GUARDED_BY(mu_);
  size_t unreadNotHeld_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Hold> holds_ ABSL_GUARDED_BY(mu_);
};

#endif  // APP_FILE_PERSISTENCE_H_
