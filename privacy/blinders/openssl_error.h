// The text of BoringSSL's next queued error, for the messages of failed library calls.
#ifndef PRIVACY_BLINDERS_OPENSSL_ERROR_H_
#define PRIVACY_BLINDERS_OPENSSL_ERROR_H_

#include <string>

namespace blinders {

// Takes the oldest error from this thread's BoringSSL error queue and formats it into at most 255
// characters; the rest of the queue is dropped so that no stale error names a later failure.
std::string OpenSSLErrorString();

}  // namespace blinders

#endif  // PRIVACY_BLINDERS_OPENSSL_ERROR_H_
