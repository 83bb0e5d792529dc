// The abstract interface of an incremental Merkle-Damgaard hash (SHA-256 and its kin): feed bytes
// with Update, read the digest with Digest, start over with Reset.
//
// An object is open after construction or Reset and finalized after the first Digest or
// FinalDigest. Digest may be repeated and returns the same bytes; Update on a finalized object is a
// programming error that stops the process (call Reset first). One object belongs to one thread at
// a time.
#ifndef SECURITY_UTIL_MERKLE_DAMGAARD_H_
#define SECURITY_UTIL_MERKLE_DAMGAARD_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/strings/string_view.h"

namespace security {

class MerkleDamgaard {
 public:
  virtual ~MerkleDamgaard() = default;

  // Starts a new computation.
  virtual void Reset() = 0;
  // Feeds `length` bytes at `data`; `length` must not be negative.
  virtual void Update(const void* data, int32_t length) = 0;
  // Feeds all of `data`, of any size.
  virtual void Update(absl::string_view data) = 0;
  // Finalizes on the first call; returns the DigestSize() digest bytes, owned by this object.
  virtual const uint8_t* FinalDigest() = 0;
  virtual int DigestSize() const = 0;
  // The digest as an owned byte string.
  virtual std::string Digest() = 0;
  // A process-wide integer holding the digest size, created once on first use.
  virtual const int& StaticDigestSize() const = 0;
  // Takes over the state of `other`, which must be of this object's concrete type.
  virtual void CopyFrom(const MerkleDamgaard& other) = 0;
  // A new object that continues from this object's running state.
  virtual std::unique_ptr<MerkleDamgaard> Clone() const = 0;
  virtual absl::string_view Name() const = 0;
};

// Severity (0 info, 1 warning, 2 error, 3 fatal) of the line logged when Update is called on a
// finalized hash, just before the process stops. Process-wide; 2 until set. A negative setting
// counts as 0 and one above 3 as 2.
void SetMerkleDamgaardMisuseSeverity(int severity);
int MerkleDamgaardMisuseSeverity();

namespace internal {
// Logs the line that precedes the stop on Update after finalization, at the misuse severity.
void LogUpdateAfterFinalization();
}  // namespace internal

}  // namespace security

#endif  // SECURITY_UTIL_MERKLE_DAMGAARD_H_
