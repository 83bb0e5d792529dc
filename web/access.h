// Who may use the browser front end, and how each request is checked.
//
// The server listens on 127.0.0.1 only, but any page in any browser on the machine, and any other
// local user, can reach a loopback port. So every request must prove that it comes from the page
// the app handed out:
//   - AccessToken: a random secret made once per run and printed in the address to open. Loading
//     the page with it hands the page a second secret, the session, which the page keeps in its
//     tab's session storage (readable by this origin only: scheme, host and port) and sends
//     explicitly with every request. Cookies are not used: a browser sends a cookie of 127.0.0.1
//     to every port of that address, so any other local server the user visits would get it.
//     Secrets are compared in constant time.
//   - Host: must name the loopback address or localhost with our port, so a page of another site
//     whose name was pointed at 127.0.0.1 (DNS rebinding) is refused.
//   - Origin: every request that changes state must come from our own origin; a browser sends it
//     on every such request, so a missing one is refused too.
#ifndef WEB_ACCESS_H_
#define WEB_ACCESS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace web {

class AccessToken {
 public:
  // 32 bytes from the system's secure generator, in unpadded base64url (43 characters).
  static absl::StatusOr<AccessToken> generate();
  explicit AccessToken(std::string value) : value_(std::move(value)) {}

  const std::string& value() const { return value_; }
  // Whether `candidate` is this token; the time taken does not depend on where they differ.
  bool matches(std::string_view candidate) const;

 private:
  std::string value_;
};

// "127.0.0.1:<port>" or "localhost:<port>" (the name in any case); nothing else.
bool hostAllowed(std::string_view host, uint16_t port);
// "http://127.0.0.1:<port>" or "http://localhost:<port>", exactly.
bool originAllowed(std::string_view origin, uint16_t port);

}  // namespace web

#endif  // WEB_ACCESS_H_
