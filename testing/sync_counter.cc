#include "testing/sync_counter.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>

namespace testing_support {
namespace {

// A file of the wrapper: SQLite allocates szOsFile bytes; the real file follows this header.
struct CountedFile {
  sqlite3_file base;
  SyncCounter* counter;
  std::string* path;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

CountedFile* counted(sqlite3_file* file) { return reinterpret_cast<CountedFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return counted(file)->real(); }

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
int fileSync(sqlite3_file* file, int flags) {
  const int rc = real(file)->pMethods->xSync(real(file), flags);
  if (rc == SQLITE_OK) counted(file)->counter->noteSync(counted(file)->path->c_str());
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

SyncCounter* counterOf(sqlite3_vfs* vfs) { return static_cast<SyncCounter*>(vfs->pAppData); }

int vfsOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  SyncCounter* counter = counterOf(vfs);
  CountedFile* wrapper = counted(file);
  wrapper->base.pMethods = nullptr;
  wrapper->counter = counter;
  wrapper->path = nullptr;
  sqlite3_file* inner = wrapper->real();
  inner->pMethods = nullptr;
  const int rc = counter->base()->xOpen(counter->base(), name, inner, flags, outFlags);
  if (inner->pMethods == nullptr) return rc;
  // The real methods must offer what the wrapper forwards to (the unix layer offers version 3).
  if (inner->pMethods->iVersion < 3) {
    inner->pMethods->xClose(inner);
    return SQLITE_CANTOPEN;
  }
  wrapper->path = new std::string(name != nullptr ? name : "");
  wrapper->base.pMethods = &kCountedMethods;
  return rc;
}

int vfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return counterOf(vfs)->base()->xDelete(counterOf(vfs)->base(), name, syncDir);
}
int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return counterOf(vfs)->base()->xAccess(counterOf(vfs)->base(), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return counterOf(vfs)->base()->xFullPathname(counterOf(vfs)->base(), name, size, out);
}
void* vfsDlOpen(sqlite3_vfs* vfs, const char* name) {
  return counterOf(vfs)->base()->xDlOpen(counterOf(vfs)->base(), name);
}
void vfsDlError(sqlite3_vfs* vfs, int size, char* out) {
  counterOf(vfs)->base()->xDlError(counterOf(vfs)->base(), size, out);
}
void (*vfsDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return counterOf(vfs)->base()->xDlSym(counterOf(vfs)->base(), handle, symbol);
}
void vfsDlClose(sqlite3_vfs* vfs, void* handle) {
  counterOf(vfs)->base()->xDlClose(counterOf(vfs)->base(), handle);
}
int vfsRandomness(sqlite3_vfs* vfs, int size, char* out) {
  return counterOf(vfs)->base()->xRandomness(counterOf(vfs)->base(), size, out);
}
int vfsSleep(sqlite3_vfs* vfs, int microseconds) {
  return counterOf(vfs)->base()->xSleep(counterOf(vfs)->base(), microseconds);
}
int vfsCurrentTime(sqlite3_vfs* vfs, double* out) {
  return counterOf(vfs)->base()->xCurrentTime(counterOf(vfs)->base(), out);
}
int vfsGetLastError(sqlite3_vfs* vfs, int size, char* out) {
  return counterOf(vfs)->base()->xGetLastError(counterOf(vfs)->base(), size, out);
}
int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return counterOf(vfs)->base()->xCurrentTimeInt64(counterOf(vfs)->base(), out);
}

}  // namespace

SyncCounter::SyncCounter() {
  sqlite3_initialize();
  base_ = sqlite3_vfs_find(nullptr);
  if (base_ == nullptr || base_->iVersion < 2) {
    ADD_FAILURE() << "no default SQLite file layer to count the syncs of";
    return;
  }
  vfs_.iVersion = 2;
  vfs_.szOsFile = static_cast<int>(sizeof(CountedFile)) + base_->szOsFile;
  vfs_.mxPathname = base_->mxPathname;
  vfs_.zName = "vellum-sync-counter";
  vfs_.pAppData = this;
  vfs_.xOpen = vfsOpen;
  vfs_.xDelete = vfsDelete;
  vfs_.xAccess = vfsAccess;
  vfs_.xFullPathname = vfsFullPathname;
  vfs_.xDlOpen = vfsDlOpen;
  vfs_.xDlError = vfsDlError;
  vfs_.xDlSym = vfsDlSym;
  vfs_.xDlClose = vfsDlClose;
  vfs_.xRandomness = vfsRandomness;
  vfs_.xSleep = vfsSleep;
  vfs_.xCurrentTime = vfsCurrentTime;
  vfs_.xGetLastError = vfsGetLastError;
  vfs_.xCurrentTimeInt64 = vfsCurrentTimeInt64;
  if (sqlite3_vfs_register(&vfs_, /*makeDflt=*/1) != SQLITE_OK) {
    ADD_FAILURE() << "the sync counter could not be registered";
    base_ = nullptr;
  }
}

SyncCounter::~SyncCounter() {
  if (base_ == nullptr) return;
  sqlite3_vfs_unregister(&vfs_);
  // The layer that was the default before is the default again.
  sqlite3_vfs_register(base_, /*makeDflt=*/1);
}

void SyncCounter::noteSync(const char* path) {
  std::function<void(const std::string&)> observer;
  const std::string name(path);
  {
    absl::MutexLock lock(&mu_);
    ++syncs_[name];
    observer = observer_;
  }
  if (observer) observer(name);
}

int64_t SyncCounter::syncsOf(const std::string& path) const {
  absl::MutexLock lock(&mu_);
  auto found = syncs_.find(path);
  return found == syncs_.end() ? 0 : found->second;
}

std::map<std::string, int64_t> SyncCounter::all() const {
  absl::MutexLock lock(&mu_);
  return syncs_;
}

void SyncCounter::reset() {
  absl::MutexLock lock(&mu_);
  syncs_.clear();
}

void SyncCounter::setObserver(std::function<void(const std::string& path)> observer) {
  absl::MutexLock lock(&mu_);
  observer_ = std::move(observer);
}

}  // namespace testing_support
