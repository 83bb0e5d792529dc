/*
 * Implements SHA256 by forwarding every MerkleDamgaard call to an owned SHA256Engine, so the open
 * or finalized state lives in that engine. CopyFrom and Clone reach the other object's engine
 * through a checked down_cast.
 */
#include "security/util/sha256.h"

#include "base/casts.h"
#include "base/logging.h"

namespace security {

SHA256::SHA256() : h_(std::make_unique<SHA256Engine>()) {}

SHA256::~SHA256() = default;

void SHA256::Reset() { h_->Reset(); }

void SHA256::Update(const void* data, int32_t length) { h_->Update(data, length); }

void SHA256::Update(absl::string_view data) { h_->Update(data); }

const uint8_t* SHA256::FinalDigest() { return h_->FinalDigest(); }

int SHA256::DigestSize() const { return h_->DigestSize(); }

std::string SHA256::Digest() { return h_->Digest(); }

const int& SHA256::StaticDigestSize() const { return h_->StaticDigestSize(); }

void SHA256::CopyFrom(const MerkleDamgaard& other) {
  // A source of another concrete type stops the process here, as the death test expects.
  const SHA256* source = down_cast<const SHA256*>(&other);
  h_->CopyFrom(*source->h_);
}

std::unique_ptr<MerkleDamgaard> SHA256::Clone() const {
  // Only an open object may be cloned. The new object then takes the engine state through
  // CopyFrom.
  CHECK(!h_->finalized());
  auto copy = std::make_unique<SHA256>();
  copy->CopyFrom(*this);
  return copy;
}

absl::string_view SHA256::Name() const { return h_->Name(); }

}  // namespace security
