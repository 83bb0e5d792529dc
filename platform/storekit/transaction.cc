/*
 * Maps each App Store environment to its raw string, and any value outside the three enumerators
 * to the production string.
 */
#include "platform/storekit/transaction.h"

namespace platform::storekit {

const char* rawValue(AppStoreEnvironment environment) {
  switch (environment) {
    case AppStoreEnvironment::kProduction:
      return "Production";
    case AppStoreEnvironment::kSandbox:
      return "Sandbox";
    case AppStoreEnvironment::kXcode:
      return "Xcode";
  }
  return "Production";
}

}  // namespace platform::storekit
