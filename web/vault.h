// The browser front end set up for the vault app: when the vault counts as locked, where files may
// be served from and where uploads are staged. The pictures of the screens (document icons,
// thumbnails) travel on their image nodes.
#ifndef WEB_VAULT_H_
#define WEB_VAULT_H_

#include <cstdint>
#include <memory>

#include "app/marrowvellum_app.h"
#include "web/server.h"

namespace web {

// Options for serving `app` on `port` (0: any free port). Locked means: no password set yet, a
// password store that cannot be read, or the locked flag up.
WebServerOptions vaultServerOptions(const std::shared_ptr<MarrowvellumApp>& app, uint16_t port);

}  // namespace web

#endif  // WEB_VAULT_H_
