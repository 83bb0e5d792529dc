/*
 * Makes a throwaway P-256 key and a self-signed X.509 v3 server certificate for one IP address,
 * and returns both as PEM text. The steps run in order: check the address, generate the key, set
 * the version, a random serial and the validity, then the subject, the same name as issuer and the
 * public key, then the extensions, and finally sign with SHA-256. The public key must be set
 * before the extensions, because the subject key identifier is derived from it. A failing OpenSSL
 * step becomes an InternalError that carries the first queued error.
 */
#include "testing/self_signed_cert.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/nid.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <string>

#include "absl/strings/str_cat.h"

namespace testing_support {
namespace {

absl::Status sslError(std::string_view what) {
  char detail[256] = "no detail";
  // Only the first queued error is reported, and the queue is then cleared so that a later call
  // does not report a stale error.
  if (uint32_t code = ERR_get_error(); code != 0) ERR_error_string_n(code, detail, sizeof detail);
  ERR_clear_error();
  return absl::InternalError(
      absl::StrCat(absl::string_view(what.data(), what.size()), " failed: ", detail));
}

std::string bioContents(BIO* bio) {
  const uint8_t* data = nullptr;
  size_t length = 0;
  BIO_mem_contents(bio, &data, &length);
  // The string copies the memory BIO's buffer before the caller frees the BIO.
  return std::string(reinterpret_cast<const char*>(data), length);
}

bool isIpAddress(const std::string& ip) {
  unsigned char buffer[16];
  // The 16-byte buffer holds an IPv6 address, and an IPv4 address uses 4 of its bytes. Host names
  // fail both parses.
  return inet_pton(AF_INET, ip.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, ip.c_str(), buffer) == 1;
}

bssl::UniquePtr<EVP_PKEY> makeP256Key() {
  bssl::UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) != 1 ||
      EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    return nullptr;
  }
  return bssl::UniquePtr<EVP_PKEY>(key);
}

// A random positive 127-bit serial, so certificates made in one run never share one.
bool setRandomSerial(X509* cert) {
  uint8_t bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  bytes[0] &= 0x7f;
  bssl::UniquePtr<BIGNUM> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  bssl::UniquePtr<ASN1_INTEGER> serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  return serial && X509_set_serialNumber(cert, serial.get()) == 1;
}

bool addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // Issuer and subject are both this certificate, so the "hash" identifier is computed from its
  // own public key.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  bssl::UniquePtr<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

absl::StatusOr<SelfSignedCert> makeSelfSignedCert(std::string_view ip_view) {
  std::string ip(ip_view);
  // The address is checked before any OpenSSL work, so a bad input gives InvalidArgument rather
  // than Internal.
  if (!isIpAddress(ip)) return absl::InvalidArgumentError(absl::StrCat("not an IP address: ", ip));

  bssl::UniquePtr<EVP_PKEY> key = makeP256Key();
  if (!key) return sslError("P-256 key generation");

  bssl::UniquePtr<X509> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !setRandomSerial(cert.get())) {
    return sslError("certificate set-up");
  }
  constexpr long kHour = 60 * 60;
  // X509_gmtime_adj offsets the current time in seconds: -3600 before and 172800 after.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kHour) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 48 * kHour)) {
    return sslError("validity");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto addName = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const uint8_t*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  // The subject name object is also set as the issuer, which makes the certificate self-signed.
  if (!addName("O", "Marrow Vellum tests") || !addName("CN", ip) ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return sslError("names");
  }
  // These extensions limit the certificate to signing as a non-CA server. The alternative name
  // uses the "IP:" form, which needs a literal address and was checked at entry.
  if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !addExtension(cert.get(), NID_subject_alt_name, absl::StrCat("IP:", ip))) {
    return sslError("extensions");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return sslError("signing");

  bssl::UniquePtr<BIO> key_bio(BIO_new(BIO_s_mem()));
  bssl::UniquePtr<BIO> cert_bio(BIO_new(BIO_s_mem()));
  // The private key is written without encryption, since no cipher is given.
  if (!key_bio || !cert_bio ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1 ||
      PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return sslError("PEM output");
  }
  return SelfSignedCert{bioContents(key_bio.get()), bioContents(cert_bio.get())};
}

}  // namespace testing_support
