// What crosses between the interpreter and its host: host objects (platform::Value) into runtime
// values and back, and the host's modules turned into the native functions programs reach with
// require(name).
//
// Modules: "internal.platform" (getVersion), a key-value store (getValue(key, default)), an
// object provider (called for its object) and the logger (log, silent.log, unmonitored.log).
#ifndef MEASUREMENT_RULES_HOST_MODULES_H_
#define MEASUREMENT_RULES_HOST_MODULES_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "measurement/foundation/event_editing.h"
#include "measurement/rules/evaluator.h"
#include "measurement/rules/object_manager.h"
#include "platform/foundation/value.h"

// A host object as a runtime value: null, booleans, numbers and strings as themselves, arrays and
// dictionaries as new tracked arrays and maps (keys as given); data and dates fail with code 13.
APMPRuntimeValue APMPRuntimeValueFromHostObject(const platform::Value& object, APMPScope* scope,
                                                APMPError* error);
// A runtime value as a host object, or nothing: null gives nothing; undefined gives ""; maps and
// arrays convert their contents, leaving out what converts to nothing; any other value gives its
// number when that is not NaN, else its text (so "42" becomes 42). Nested containers deeper than a
// bound (a map that holds itself) fail with code 19. Each value made takes room from
// `*hostBytesLeft` as it is made (kHostBytesPerValue, plus its text's and its name's bytes); a
// conversion that would pass it stops there with code 19.
inline constexpr size_t kHostBytesPerValue = 16;
// The work each value made is charged besides its text (a host value, a dictionary's node and key):
// 0.3-1 us a value on the library's allocator (bench/rules_budget_bench.cc, HostConversion).
inline constexpr uint64_t kHostValueWork = 1024;
std::optional<platform::Value> APMPHostObjectFromRuntimeValue(const APMPRuntimeValue& value,
                                                              size_t* hostBytesLeft,
                                                              APMPError* error);

// A double truncated toward zero into 64 bits, saturating (NaN gives 0).
int64_t APMPTruncatedInt64(double x);

// The module value of a host module description; null when there is none or it is of no known
// kind.
APMPFunctionValue* APMPModuleFunction(APMPObjectManager* manager,
                                      const std::shared_ptr<APMPModule>& module);
// The runtime's own module: "internal.platform" with getVersion().
APMPFunctionValue* APMPRuntimePlatformModule(APMPObjectManager* manager);

// Native functions: no parameters, no body, their own work in `call`, with arguments evaluated by
// the base.
class APMPNativeFunction : public APMPFunctionValue {
 public:
  APMPNativeFunction(APMPObjectManager* manager, std::u16string_view name)
      : APMPFunctionValue(manager, name) {}
  APMPRuntimeValue invokeWithArguments(std::span<const APMPRuntimeValue> arguments,
                                       APMPScope* scope, APMPError* error) override;

 protected:
  // Called with the evaluated arguments; the base answers undefined.
  virtual APMPRuntimeValue call(const APMPValueList& arguments, APMPScope* scope, APMPError* error);
};

#endif  // MEASUREMENT_RULES_HOST_MODULES_H_
