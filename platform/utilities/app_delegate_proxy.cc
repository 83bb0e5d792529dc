#include "platform/utilities/app_delegate_proxy.h"

#include "platform/foundation/bundle_info.h"

bool VUZAzoZevararoZovozedi::isAppDelegateProxyEnabled() {
  const platform::BundleInfo bundle = platform::BundleInfo::main();
  const platform::Value* value = bundle.object(kVUZAppDelegateProxyEnabledPlistKey);
  if (value == nullptr) return true;
  if (auto flag = value->asBool()) return *flag;
  return true;
}
