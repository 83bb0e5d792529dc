// A TLS identity made on the spot for loopback tests: a new EC P-256 key and a self-signed X.509
// certificate for one IP address, valid from an hour ago for two days. Made with BoringSSL.
//
// The certificate names the address as subjectAltName (IP) and common name and allows server
// authentication only. A client trusts it by using the certificate itself as its CA file.
#ifndef TESTING_SELF_SIGNED_CERT_H_
#define TESTING_SELF_SIGNED_CERT_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace testing_support {

struct SelfSignedCert {
  std::string key_pem;   // PKCS#8 "PRIVATE KEY", unencrypted
  std::string cert_pem;  // "CERTIFICATE"
};

// `ip` is a dotted IPv4 or an IPv6 address. InvalidArgument for anything else.
absl::StatusOr<SelfSignedCert> makeSelfSignedCert(std::string_view ip = "127.0.0.1");

}  // namespace testing_support

#endif  // TESTING_SELF_SIGNED_CERT_H_
