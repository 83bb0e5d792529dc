// The browser front end set up for the vault app: when the vault counts as locked, where files may
// be served from, where uploads are staged, and the pictures behind the screens' image nodes.
//
// The published tree names an image by its description only. The vault's pictures are of two
// kinds, and both are found again from that description: a document icon ("<kind> icon (small)")
// is drawn once per process and shared, and a generated thumbnail ("thumbnail of <name>") is the
// one the shared thumbnail fetcher holds for that entry of the storage folder (the file list shows
// only that folder). Anything else shows no pixels.
#ifndef WEB_VAULT_H_
#define WEB_VAULT_H_

#include <cstdint>
#include <memory>

#include "app/marrowvellum_app.h"
#include "platform/ui/node.h"
#include "platform/uikit/image.h"
#include "web/server.h"

namespace web {

// Options for serving `app` on `port` (0: any free port). Locked means: no password set yet, a
// password store that cannot be read, or the locked flag up.
WebServerOptions vaultServerOptions(const std::shared_ptr<MarrowvellumApp>& app, uint16_t port);

// The picture with pixels that an image node of the vault's screens shows, or null.
std::shared_ptr<const platform::uikit::UIImage> vaultPicture(const platform::ui::Node& node);

}  // namespace web

#endif  // WEB_VAULT_H_
