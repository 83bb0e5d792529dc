// The utilities' app-delegate proxy switch: whether the vendor's libraries may put an interceptor
// in front of the app delegate. On unless the main bundle's information dictionary holds a false
// boolean under "DuruziAppDelegateProxyEnabled". Real implementation.
#ifndef PLATFORM_UTILITIES_APP_DELEGATE_PROXY_H_
#define PLATFORM_UTILITIES_APP_DELEGATE_PROXY_H_

inline constexpr char kVUZAppDelegateProxyEnabledPlistKey[] = "DuruziAppDelegateProxyEnabled";

class VUZAzoZevararoZovozedi {
 public:
  static bool isAppDelegateProxyEnabled();
};

#endif  // PLATFORM_UTILITIES_APP_DELEGATE_PROXY_H_
