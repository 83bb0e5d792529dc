/*
 * Keeps the process-wide severity for the line logged when Update follows finalization, and logs
 * that line. The setting is stored as given in an atomic and clamped only when read.
 */
#include "security/util/merkle_damgaard.h"

#include <atomic>

#include "base/logging.h"

namespace security {
namespace {

std::atomic<int> misuse_severity{base::ERROR};

}  // namespace

void SetMerkleDamgaardMisuseSeverity(int severity) { misuse_severity.store(severity); }

int MerkleDamgaardMisuseSeverity() {
  const int severity = misuse_severity.load();
  if (severity < base::INFO) return base::INFO;
  // A setting above FATAL falls back to ERROR, not FATAL, so 99 reads as ERROR.
  if (severity > base::FATAL) return base::ERROR;
  return severity;
}

namespace internal {

void LogUpdateAfterFinalization() {
  LOG_AT(MerkleDamgaardMisuseSeverity())
      << "Calling Update on a MerkleDamgaard hash function after finalization (a call to Digest) "
         "is undefined. Ref b/26741429.";
}

}  // namespace internal
}  // namespace security
