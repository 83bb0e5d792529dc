/*
 * Counts SQLite syncs per file by wrapping SQLite's default file layer. The first SyncCounter
 * builds the wrapper from whatever layer is default at that moment, registers it as the new
 * default, and becomes the one counter that syncs are reported to. Each file the wrapper opens is
 * a CountedFile header followed by the real file's storage, and every method forwards to the real
 * file. A successful xSync reports the file's path through noteSyncOf, which passes it to the
 * current counter, if there is one. Counts live in the counter under its own mu_, apart from the
 * process-wide counterMu.
 */
#include "testing/sync_counter.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <utility>

namespace testing_support {
namespace {

// The wrapper layer lives for the process once made: a connection opened while a counter lived may
// outlast it (its files keep pointing here), and then its syncs are simply not counted.
absl::Mutex counterMu;
// Null while no counter is registered; set only by a constructor that registered the wrapper, and
// cleared only by that same counter's destructor.
SyncCounter* currentCounter ABSL_GUARDED_BY(counterMu) = nullptr;
// The layer that was default when the wrapper was made; every forwarding function calls it, and
// each counter's destructor makes it default again.
sqlite3_vfs* baseVfs = nullptr;
// Filled once by makeWrapper; SQLite keeps its address while registered, so it lives at namespace
// scope for the whole process.
sqlite3_vfs wrapperVfs{};

// Holds counterMu across the call, so the counter's destructor cannot finish between the null
// check and noteSync; for the same reason an observer must not make or drop a SyncCounter.
void noteSyncOf(const std::string& path) {
  absl::MutexLock lock(&counterMu);
  if (currentCounter != nullptr) currentCounter->noteSync(path.c_str());
}

// A file of the wrapper: SQLite allocates szOsFile bytes; the real file follows this header.
struct CountedFile {
  // Must stay the first member: the sqlite3_file* that SQLite passes in is cast straight to
  // CountedFile*.
  sqlite3_file base;
  // Owned: allocated by vfsOpen only after the real open succeeded, and freed by fileClose.
  std::string* path;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

CountedFile* counted(sqlite3_file* file) { return reinterpret_cast<CountedFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return counted(file)->real(); }

// The path is freed and cleared whatever the real close returns.
int fileClose(sqlite3_file* file) {
  int rc = SQLITE_OK;
  if (real(file)->pMethods != nullptr) rc = real(file)->pMethods->xClose(real(file));
  delete counted(file)->path;
  counted(file)->path = nullptr;
  return rc;
}
int fileRead(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  return real(file)->pMethods->xRead(real(file), out, amount, offset);
}
int fileWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  return real(file)->pMethods->xWrite(real(file), data, amount, offset);
}
int fileTruncate(sqlite3_file* file, sqlite3_int64 size) {
  return real(file)->pMethods->xTruncate(real(file), size);
}
// Only a sync the real layer reports as succeeded is counted; path is never null here because the
// methods are installed only after it is set.
int fileSync(sqlite3_file* file, int flags) {
  const int rc = real(file)->pMethods->xSync(real(file), flags);
  if (rc == SQLITE_OK) noteSyncOf(*counted(file)->path);
  return rc;
}
int fileSize(sqlite3_file* file, sqlite3_int64* size) {
  return real(file)->pMethods->xFileSize(real(file), size);
}
int fileLock(sqlite3_file* file, int level) {
  return real(file)->pMethods->xLock(real(file), level);
}
int fileUnlock(sqlite3_file* file, int level) {
  return real(file)->pMethods->xUnlock(real(file), level);
}
int fileCheckReservedLock(sqlite3_file* file, int* out) {
  return real(file)->pMethods->xCheckReservedLock(real(file), out);
}
int fileControl(sqlite3_file* file, int op, void* arg) {
  return real(file)->pMethods->xFileControl(real(file), op, arg);
}
int fileSectorSize(sqlite3_file* file) { return real(file)->pMethods->xSectorSize(real(file)); }
int fileDeviceCharacteristics(sqlite3_file* file) {
  return real(file)->pMethods->xDeviceCharacteristics(real(file));
}
int fileShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return real(file)->pMethods->xShmMap(real(file), page, size, extend, out);
}
int fileShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
}
void fileShmBarrier(sqlite3_file* file) { real(file)->pMethods->xShmBarrier(real(file)); }
int fileShmUnmap(sqlite3_file* file, int deleteFlag) {
  return real(file)->pMethods->xShmUnmap(real(file), deleteFlag);
}
int fileFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return real(file)->pMethods->xFetch(real(file), offset, amount, out);
}
int fileUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return real(file)->pMethods->xUnfetch(real(file), offset, page);
}

// A version-3 table, so SQLite may call the shared-memory and fetch methods; vfsOpen therefore
// refuses a real file whose methods are older.
const sqlite3_io_methods kCountedMethods = {3,
                                            fileClose,
                                            fileRead,
                                            fileWrite,
                                            fileTruncate,
                                            fileSync,
                                            fileSize,
                                            fileLock,
                                            fileUnlock,
                                            fileCheckReservedLock,
                                            fileControl,
                                            fileSectorSize,
                                            fileDeviceCharacteristics,
                                            fileShmMap,
                                            fileShmLock,
                                            fileShmBarrier,
                                            fileShmUnmap,
                                            fileFetch,
                                            fileUnfetch};

// Both method pointers start null, so a failed open leaves the wrapper without methods, and
// nothing forwards to a half-open real file.
int vfsOpen(sqlite3_vfs* /*vfs*/, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  CountedFile* wrapper = counted(file);
  wrapper->base.pMethods = nullptr;
  wrapper->path = nullptr;
  sqlite3_file* inner = wrapper->real();
  inner->pMethods = nullptr;
  const int rc = baseVfs->xOpen(baseVfs, name, inner, flags, outFlags);
  // A real open that left no methods failed, and its code is returned unchanged.
  if (inner->pMethods == nullptr) return rc;
  // The real methods must offer what the wrapper forwards to (the unix layer offers version 3).
  if (inner->pMethods->iVersion < 3) {
    inner->pMethods->xClose(inner);
    return SQLITE_CANTOPEN;
  }
  // A file opened without a name is counted under the empty string.
  wrapper->path = new std::string(name != nullptr ? name : "");
  // Set last: from here on SQLite may call the wrapper's methods, each of which relies on path and
  // on the real methods.
  wrapper->base.pMethods = &kCountedMethods;
  return rc;
}

// The remaining layer functions need no file and forward to the base layer unchanged.
int vfsDelete(sqlite3_vfs* /*vfs*/, const char* name, int syncDir) {
  return baseVfs->xDelete(baseVfs, name, syncDir);
}
int vfsAccess(sqlite3_vfs* /*vfs*/, const char* name, int flags, int* out) {
  return baseVfs->xAccess(baseVfs, name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* /*vfs*/, const char* name, int size, char* out) {
  return baseVfs->xFullPathname(baseVfs, name, size, out);
}
void* vfsDlOpen(sqlite3_vfs* /*vfs*/, const char* name) { return baseVfs->xDlOpen(baseVfs, name); }
void vfsDlError(sqlite3_vfs* /*vfs*/, int size, char* out) {
  baseVfs->xDlError(baseVfs, size, out);
}
void (*vfsDlSym(sqlite3_vfs* /*vfs*/, void* handle, const char* symbol))(void) {
  return baseVfs->xDlSym(baseVfs, handle, symbol);
}
void vfsDlClose(sqlite3_vfs* /*vfs*/, void* handle) { baseVfs->xDlClose(baseVfs, handle); }
int vfsRandomness(sqlite3_vfs* /*vfs*/, int size, char* out) {
  return baseVfs->xRandomness(baseVfs, size, out);
}
int vfsSleep(sqlite3_vfs* /*vfs*/, int microseconds) {
  return baseVfs->xSleep(baseVfs, microseconds);
}
int vfsCurrentTime(sqlite3_vfs* /*vfs*/, double* out) {
  return baseVfs->xCurrentTime(baseVfs, out);
}
int vfsGetLastError(sqlite3_vfs* /*vfs*/, int size, char* out) {
  return baseVfs->xGetLastError(baseVfs, size, out);
}
// A version-2 member, which is why makeWrapper requires a base of at least version 2.
int vfsCurrentTimeInt64(sqlite3_vfs* /*vfs*/, sqlite3_int64* out) {
  return baseVfs->xCurrentTimeInt64(baseVfs, out);
}

// Made once, on the first counter: the default layer of that moment wrapped.
bool makeWrapper() {
  // Initialises SQLite first so that a default layer is registered before it is looked up.
  sqlite3_initialize();
  baseVfs = sqlite3_vfs_find(nullptr);
  // On failure the wrapper stays unfilled, and every counter in the process reports that.
  if (baseVfs == nullptr || baseVfs->iVersion < 2) return false;
  wrapperVfs.iVersion = 2;
  // Room for the header plus the real file: on a 64-bit build the header is 16 bytes, so a base
  // size of 120 means 136 bytes per file.
  wrapperVfs.szOsFile = static_cast<int>(sizeof(CountedFile)) + baseVfs->szOsFile;
  wrapperVfs.mxPathname = baseVfs->mxPathname;
  wrapperVfs.zName = "vellum-sync-counter";
  wrapperVfs.xOpen = vfsOpen;
  wrapperVfs.xDelete = vfsDelete;
  wrapperVfs.xAccess = vfsAccess;
  wrapperVfs.xFullPathname = vfsFullPathname;
  wrapperVfs.xDlOpen = vfsDlOpen;
  wrapperVfs.xDlError = vfsDlError;
  wrapperVfs.xDlSym = vfsDlSym;
  wrapperVfs.xDlClose = vfsDlClose;
  wrapperVfs.xRandomness = vfsRandomness;
  wrapperVfs.xSleep = vfsSleep;
  wrapperVfs.xCurrentTime = vfsCurrentTime;
  wrapperVfs.xGetLastError = vfsGetLastError;
  wrapperVfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
  return true;
}

}  // namespace

SyncCounter::SyncCounter() {
  // Built once per process, on the first counter; later counters reuse the same wrapper and
  // result.
  static const bool made = makeWrapper();
  if (!made) {
    ADD_FAILURE() << "no default SQLite file layer to count the syncs of";
    return;
  }
  absl::MutexLock lock(&counterMu);
  // A second live counter records a failure and never becomes current, so its destructor leaves
  // the first one in place.
  if (currentCounter != nullptr) {
    ADD_FAILURE() << "one sync counter at a time";
    return;
  }
  // Each counter registers the same wrapper again, which makes it default once more after an
  // earlier destructor restored the base.
  if (sqlite3_vfs_register(&wrapperVfs, /*makeDflt=*/1) != SQLITE_OK) {
    ADD_FAILURE() << "the sync counter could not be registered";
    return;
  }
  currentCounter = this;
}

SyncCounter::~SyncCounter() {
  absl::MutexLock lock(&counterMu);
  // A counter that failed in its constructor never became current and changes nothing here.
  if (currentCounter != this) return;
  currentCounter = nullptr;
  // The layer that was the default before is the default again; the wrapper stays registered
  // for the connections that still use it.
  sqlite3_vfs_register(baseVfs, /*makeDflt=*/1);
}

// The observer is copied under mu_ and called after mu_ is released, so it may call syncsOf, all,
// reset or setObserver on this counter.
void SyncCounter::noteSync(const char* path) {
  std::function<void(const std::string&)> observer;
  const std::string name(path);
  {
    absl::MutexLock lock(&mu_);
    // A path synced for the first time starts at zero and becomes 1.
    ++syncs_[name];
    observer = observer_;
  }
  if (observer) observer(name);
}

// A path never synced gives 0 without being added to the map.
int64_t SyncCounter::syncsOf(const std::string& path) const {
  absl::MutexLock lock(&mu_);
  auto found = syncs_.find(path);
  return found == syncs_.end() ? 0 : found->second;
}

// Returns a copy, so the caller can read it while other threads keep syncing.
std::map<std::string, int64_t> SyncCounter::all() const {
  absl::MutexLock lock(&mu_);
  return syncs_;
}

// Clears the counts only; the observer stays.
void SyncCounter::reset() {
  absl::MutexLock lock(&mu_);
  syncs_.clear();
}

// An empty function turns the observer off, because noteSync calls it only when it is set.
void SyncCounter::setObserver(std::function<void(const std::string& path)> observer) {
  absl::MutexLock lock(&mu_);
  observer_ = std::move(observer);
}

}  // namespace testing_support
