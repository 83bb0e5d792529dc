/*
 * Generates random app instance identifiers and keeps the short diversion key through read and
 * write functions supplied by the caller. A process-wide slot, guarded by its own mutex, holds the
 * installed shared instance.
 */
#include "measurement/foundation/diversion_key.h"

#include <array>
#include <cstdint>
#include <utility>

#include "absl/random/random.h"
#include "measurement/foundation/numeric_util.h"

namespace {

struct SharedDiversionKeySlot {
  absl::Mutex mu;
  std::shared_ptr<APMDiversionKey> key ABSL_GUARDED_BY(mu);
};

SharedDiversionKeySlot& sharedDiversionKeySlot() {
  // Allocated once and never freed, so the slot stays usable during static destruction.
  static SharedDiversionKeySlot* slot = new SharedDiversionKeySlot;
  return *slot;
}

}  // namespace

std::string APMRandomAppInstanceID() {
  std::array<uint8_t, 16> bytes{};
  if (!APMIdentifierRandomBytes(bytes.data(), bytes.size())) {
    // The system generator is unavailable: an identifier is not a secret, so any good generator
    // will do.
    absl::BitGen gen;
    for (uint8_t& b : bytes) b = absl::Uniform<uint8_t>(gen);
  }
  // Puts 4 in the high nibble of byte 6, which makes hex character 12 a '4'.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Sets the top two bits of byte 8 to binary 10, so hex character 16 is one of 8, 9, A or B.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  id.reserve(32);
  for (uint8_t b : bytes) {
    // High nibble first, so each byte becomes two upper-case hex characters.
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0F]);
  }
  return id;
}

APMDiversionKey::APMDiversionKey(Storage storage) : storage_(std::move(storage)) {}

std::string APMDiversionKey::diversionKey() {
  // The lock covers both the read and the write, so concurrent first callers cannot each make and
  // store a different key.
  absl::MutexLock lock(&mu_);
  std::optional<std::string> stored = storage_.read ? storage_.read() : std::nullopt;
  if (stored.has_value() && stored->size() == kLength) return *stored;
  // The first five characters come from bytes 0 to 2, which the version and variant bits do not
  // touch, so they are fully random.
  std::string key = APMRandomAppInstanceID().substr(0, kLength);
  // Without a write function, nothing keeps the key and each call makes a new one.
  if (storage_.write) storage_.write(key);
  return key;
}

std::shared_ptr<APMDiversionKey> APMDiversionKey::shared() {
  SharedDiversionKeySlot& slot = sharedDiversionKeySlot();
  absl::MutexLock lock(&slot.mu);
  return slot.key;
}

std::shared_ptr<APMDiversionKey> APMDiversionKey::setShared(std::shared_ptr<APMDiversionKey> key) {
  SharedDiversionKeySlot& slot = sharedDiversionKeySlot();
  absl::MutexLock lock(&slot.mu);
  return std::exchange(slot.key, std::move(key));
}
