// The layers of the tree, lowest first: each folder with the folders whose headers it may include.
// Folders that do not exist yet are here already, so that the code written into them is checked
// from its first line. A lower layer that must call up takes a small interface or a hook instead.
#include "tools/layering/layering.h"

namespace layering {

const std::vector<FolderRule>& layerTable() {
  // The platform's services that every stand-in may use.
  const std::vector<std::string> kPlatformBase = {"platform/dispatch", "platform/text",
                                                  "platform/foundation"};
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // Membership crypto and on-device conversion: C++ libraries on the message runtime.
  const std::vector<std::string> kCrypto = {"base", "security/util", "message_runtime"};
  const std::vector<std::string> kLibrary = {"platform", "message_runtime", "measurement/messages",
                                             "measurement/foundation"};

  static const std::vector<FolderRule> table = {
      // The platform's stand-ins for the operating system's frameworks.
      {"platform/dispatch", {}},
      {"platform/text", {"platform/dispatch"}},
      {"platform/foundation", {"platform/dispatch", "platform/text"}},
      {"platform/security", kPlatformBase},
      {"platform/storage", kPlatformBase},
      {"platform/auth", kPlatformBase},
      {"platform/avfoundation", kPlatformBase},
      {"platform/uikit", kPlatformBase},
      // The app-delegate proxy of the vendor's utilities works on uikit's delegate hook.
      {"platform/utilities", with(kPlatformBase, {"platform/uikit"})},
      {"platform/ui", with(kPlatformBase, {"platform/uikit"})},
      {"platform/thumbnails", with(kPlatformBase, {"platform/uikit", "platform/ui"})},
      {"platform/feedbacks", with(kPlatformBase, {"platform/uikit", "platform/ui"})},
      {"platform/storekit", with(kPlatformBase, {"platform/security", "platform/utilities"})},
      {"platform/adservices", kPlatformBase},
      {"platform/host",
       with(kPlatformBase, {"platform/security", "platform/utilities", "platform/storage"})},

      // The message runtime (records, arenas, the schema coder, field access by id) on which
      // every protocol sits: the measurement messages, the membership messages. It needs nothing
      // of the tree but itself.
      {"message_runtime", {}},

      // The measurement library, lowest first. The event-editing interpreter (rules) implements
      // the interface in measurement/foundation; the controller reaches the on-device conversion
      // service and the membership clients by their registered names, not by their headers.
      {"measurement/messages", {"platform", "message_runtime"}},
      // The decoder's fuzz program (a test program) also feeds the membership messages to the same
      // runtime.
      {"measurement/messages/fuzz",
       {"platform", "message_runtime", "measurement/messages", "privacy"}},
      {"measurement/foundation", {"platform", "message_runtime", "measurement/messages"}},
      {"measurement/storage", with(kLibrary, {})},
      {"measurement/data", with(kLibrary, {"measurement/storage"})},
      // The library's one registration (registration.cc) installs the interpreter; everything
      // else in core reaches it through the foundation's interface.
      {"measurement/core",
       with(kLibrary, {"measurement/storage", "measurement/data", "measurement/rules"})},
      {"measurement/rules", kLibrary},
      {"measurement/zir",
       with(kLibrary, {"privacy", "base", "security/util", "ads/conversion_tracking"})},

      // Membership crypto and the on-device conversion client (C++ namespaces).
      {"base", {}},
      {"security/util", {"base"}},
      {"privacy/blinders", kCrypto},
      {"privacy/private_membership", with(kCrypto, {"privacy/blinders"})},
      {"ads/conversion_tracking/app_conversion/odm", with(kCrypto, {"privacy", "platform"})},

      // The vault: screens on the platform and the library's public facade; the browser front end
      // renders them; the program starts both.
      {"app", {"platform", "measurement/core"}},
      {"web", {"platform", "app"}},
      {"program",
       {"platform", "message_runtime", "measurement", "privacy", "base", "security", "ads", "app",
        "web"}},

      // Shared test support sits on the platform (and, for the membership test server, on the
      // membership crypto); tests of every folder may include it.
      {"testing", {"platform", "message_runtime", "privacy", "base", "security/util"}},
      {"bench",
       {"platform", "message_runtime", "measurement", "privacy", "base", "security", "ads", "app",
        "web", "testing"}},
      {"tools", {}},
      // The loopback collector serves and reads with the test support.
      {"tools/collector", {"testing"}},
  };
  return table;
}

}  // namespace layering
