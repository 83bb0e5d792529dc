/*
 * Converts values between the host (platform::Value) and the runtime in both directions, and
 * builds the native-function objects that host modules appear as to programs. fromHost walks a
 * host value recursively, making strings, arrays and maps through the scope's object manager, and
 * abandons the whole result at the first error. toHost walks the other way; before it makes each
 * value, it takes room from a byte allowance shared by the whole conversion and charges work to
 * the manager of the top-level value. Both recursions fail with a resource-limit error past
 * kMaxHostDepth. APMPModuleFunction picks a module's kind by dynamic cast and wraps it in native
 * functions whose call overrides run after the base has evaluated the arguments.
 */
#include "measurement/rules/host_modules.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "measurement/rules/evaluator.h"
#include "measurement/rules/runtime.h"

namespace apmp_host_modules {

using V = APMPRuntimeValue;

// Host containers nest this deep at most, either way.
constexpr int kMaxHostDepth = 32;

// Depth starts at 0 and grows by one per container level. The check runs before the switch, so
// even a scalar at depth 33 fails. Every child is checked for an error right away, so a partly
// built array or map is dropped and undefined is returned.
V fromHost(const platform::Value& object, APMPScope* scope, int depth, APMPError* error) {
  APMPObjectManager* manager = scope->objectManager();
  if (depth > kMaxHostDepth) {
    APMPSetError(error, kAPMPErrorResourceLimit);
    return V();
  }
  switch (object.type()) {
    case platform::Value::Type::kNull:
      return V::null();
    case platform::Value::Type::kBool:
      return V::boolean(*object.asBool());
    case platform::Value::Type::kInt:
      return V::number(static_cast<double>(*object.asInt()));
    case platform::Value::Type::kDouble:
      return V::number(*object.asDouble());
    case platform::Value::Type::kString:
      return manager->makeString(APMPUtf16(*object.asString()), error);
    case platform::Value::Type::kArray: {
      APMPValueVector elements = manager->listStorage();
      for (const platform::Value& element : *object.asArray()) {
        elements.push_back(fromHost(element, scope, depth + 1, error));
        if (error->isSet()) return V();
      }
      return V::object(manager->arrayValue(std::move(elements), error));
    }
    case platform::Value::Type::kDictionary: {
      APMPMapValue* map = manager->mapValue();
      for (const auto& [key, element] : *object.asDictionary()) {
        // The value is converted before its name string is made, so a failing child stops the loop
        // before any name is allocated for it.
        V value = fromHost(element, scope, depth + 1, error);
        if (error->isSet()) return V();
        V name = manager->makeString(APMPUtf16(key), error);
        if (error->isSet()) return V();
        map->setValue(std::move(value), name);
      }
      return V::object(map);
    }
    // Any host type not listed above lands here and fails.
    default:
      APMPSetError(error, kAPMPErrorUnknownHostObject);
      return V();
  }
}

// Takes `bytes` from what the conversion has left; false (code 19) when it has not that much.
bool takeHostBytes(size_t bytes, size_t* left, APMPError* error) {
  // On failure `*left` is left as it was. For example, with 20 left, taking 16 leaves 4, and a
  // second 16 then fails with 4 still left.
  if (bytes > *left) {
    APMPSetError(error, kAPMPErrorResourceLimit);
    return false;
  }
  *left -= bytes;
  return true;
}

// Each host value made is work (kHostValueWork: its allocations, a dictionary's insertion), and a
// text converted is work by its length: charged to the runtime whose container is
// converted, before the values are made.
bool chargeHostWork(APMPObjectManager* manager, uint64_t units, APMPError* error) {
  // A null manager means nothing is charged. Nested values are charged to the same manager as the
  // top-level value, which is passed down unchanged.
  return manager == nullptr || manager->chargeWork(units, error);
}

// Returning nothing with no error set means "leave this value out". Callers tell that apart from a
// failure only by checking error->isSet().
std::optional<platform::Value> toHost(const V& value, APMPObjectManager* manager, int depth,
                                      size_t* left, APMPError* error) {
  if (depth > kMaxHostDepth) {
    APMPSetError(error, kAPMPErrorResourceLimit);
    return std::nullopt;
  }
  // The bytes are taken before the null check, so a null still costs kHostBytesPerValue even
  // though it yields nothing.
  if (!takeHostBytes(kHostBytesPerValue, left, error)) return std::nullopt;
  if (value.isNull()) return std::nullopt;
  if (value.isUndefined()) return platform::Value(std::string());
  if (APMPMapValue* map = value.asMap()) {
    platform::Value::Dictionary dictionary;
    for (const V& name : map->allPropertyNames()) {
      // Each property is charged before conversion, by its name's UTF-16 length plus
      // kHostValueWork. A name "id" charges 1026.
      if (!chargeHostWork(manager, kHostValueWork + name.stringPayload().size(), error)) {
        return std::nullopt;
      }
      std::string key = APMPUtf8(name.stringPayload());
      if (!takeHostBytes(key.size(), left, error)) return std::nullopt;
      std::optional<platform::Value> converted =
          toHost(map->valueForProperty(name.stringPayload()), manager, depth + 1, left, error);
      if (error->isSet()) return std::nullopt;
      // Values that convert to nothing are left out. Names that give the same UTF-8 key keep the
      // last value converted.
      if (converted.has_value()) dictionary.insert_or_assign(std::move(key), *std::move(converted));
    }
    return platform::Value(std::move(dictionary));
  }
  if (APMPArrayValue* array = value.asArray()) {
    platform::Value::Array elements;
    // Room for the elements the bytes left can pay for, made once.
    elements.reserve(std::min(array->count(), *left / kHostBytesPerValue));
    for (size_t i = 0; i < array->count(); ++i) {
      if (!chargeHostWork(manager, kHostValueWork, error)) return std::nullopt;
      const V& element = array->elementAt(i);
      std::optional<platform::Value> converted =
          toHost(element.isHole() ? V() : element, manager, depth + 1, left, error);
      if (error->isSet()) return std::nullopt;
      if (converted.has_value()) elements.push_back(*std::move(converted));
    }
    return platform::Value(std::move(elements));
  }
  // Any value whose number is not NaN becomes that number, so the string "42" gives 42. Only
  // values whose number is NaN go on to be converted as text.
  double number = value.doubleValueOrError(error);
  if (error->isSet()) return std::nullopt;
  if (!std::isnan(number)) return platform::Value(number);
  // Only strings are charged work here, by their UTF-16 length. The text bytes are taken
  // afterwards, by UTF-8 length.
  if (value.isString() && !chargeHostWork(manager, value.stringPayload().size(), error)) {
    return std::nullopt;
  }
  std::string text = APMPUtf8(value.stringValueOrError(error));
  if (error->isSet() || !takeHostBytes(text.size(), left, error)) return std::nullopt;
  return platform::Value(std::move(text));
}

// ---- Modules ----

class GetVersion : public APMPNativeFunction {
 public:
  explicit GetVersion(APMPObjectManager* manager) : APMPNativeFunction(manager, u"getVersion") {}

 protected:
  V call(const APMPValueList&, APMPScope*, APMPError*) override {
    // Arguments are ignored, and the answer is the runtime's version as a number.
    return V::number(static_cast<double>(APMPRuntime::runtimeVersion()));
  }
};

class KeyValueStoreGetValue : public APMPNativeFunction {
 public:
  KeyValueStoreGetValue(APMPObjectManager* manager, std::shared_ptr<APMPKeyValueStore> store)
      : APMPNativeFunction(manager, u"getValue"), store_(std::move(store)) {}

 protected:
  V call(const APMPValueList& args, APMPScope* scope, APMPError* error) override {
    // Takes exactly two arguments: the key and the default.
    if (!APMPArgumentCountEquals(args.size(), 2, error)) return V();
    APMPObjectManager* manager = scope->objectManager();
    APMPText key = manager->textOf(args[0], error);
    if (error->isSet()) return V();
    // The host reads the key in UTF-8: a second pass over it.
    manager->chargeLongText(key.size());
    std::optional<std::string> answer = store_->getValue(APMPUtf8(key));
    // A missing key answers the second argument exactly as it was passed, with no conversion.
    if (!answer.has_value()) return args[1];
    return scope->objectManager()->makeString(APMPUtf16(*answer), error);
  }

 private:
  std::shared_ptr<APMPKeyValueStore> store_;
};

class ObjectProvider : public APMPNativeFunction {
 public:
  ObjectProvider(APMPObjectManager* manager, std::shared_ptr<APMPObjectProvider> provider)
      : APMPNativeFunction(manager, APMPUtf16(provider->functionName())),
        provider_(std::move(provider)) {}

 protected:
  V call(const APMPValueList&, APMPScope* scope, APMPError* error) override {
    // The provider's object is fetched and converted afresh on every call; arguments are ignored.
    return APMPRuntimeValueFromHostObject(provider_->object(), scope, error);
  }

 private:
  std::shared_ptr<APMPObjectProvider> provider_;
};

class FunctionLog : public APMPNativeFunction {
 public:
  FunctionLog(APMPObjectManager* manager, std::shared_ptr<APMPLoggerDelegate> logger, bool silent,
              bool monitored)
      : APMPNativeFunction(manager, u"log"),
        logger_(std::move(logger)),
        silent_(silent),
        monitored_(monitored) {}

 protected:
  V call(const APMPValueList& args, APMPScope* scope, APMPError* error) override {
    // log(message) logs at level 4. log(level, message, ...) truncates the level and takes up to
    // three more arguments as context. For example, log(2.9, "m", a, b, c, d) gives level 2 with
    // context a, b, c, and d is never read.
    if (!APMPArgumentCountAtLeast(args.size(), 1, error)) return V();
    APMPObjectManager* manager = scope->objectManager();
    int64_t level = 4;
    std::u16string message;
    std::vector<std::string> context;
    if (args.size() == 1) {
      message = manager->textOf(args[0], error).str();
      if (error->isSet()) return V();
    } else {
      double n = args[0].doubleValueOrError(error);
      if (error->isSet()) return V();
      level = APMPTruncatedInt64(n);
      message = manager->textOf(args[1], error).str();
      if (error->isSet()) return V();
      for (size_t i = 2; i < args.size() && i < 5; ++i) {
        APMPText text = manager->textOf(args[i], error);
        if (error->isSet()) return V();
        // Converted to UTF-8 for the host: a second pass over it.
        manager->chargeLongText(text.size());
        context.push_back(APMPUtf8(text));
      }
    }
    // The message is copied and converted for the host: passes over it by its length.
    if (!manager->chargeWork(2 * message.size(), error)) return V();
    // With no logger, the arguments are still evaluated and charged, but nothing is written and
    // the state stays unmarked.
    if (logger_ != nullptr) {
      // A line written is not taken back: a run that wrote one is not run again.
      manager->noteStateChanged();
      logger_->logWithLevel(level, APMPUtf8(message), context, silent_, monitored_);
    }
    return V();
  }

 private:
  std::shared_ptr<APMPLoggerDelegate> logger_;
  bool silent_;
  bool monitored_;
};

// Property names are charged to the manager's memory budget.
V name(APMPObjectManager* manager, const char16_t* text) {
  return V::string(std::u16string(text), manager->memoryBudget());
}

}  // namespace apmp_host_modules

using namespace apmp_host_modules;

APMPRuntimeValue APMPNativeFunction::invokeWithArguments(
    std::span<const APMPRuntimeValue> arguments, APMPScope* scope, APMPError* error) {
  APMPValueList values;
  // If argument evaluation fails, `call` is never reached and the answer is undefined.
  if (!APMPEvaluateArguments(arguments, scope, &values, error)) return APMPRuntimeValue();
  return call(values, scope, error);
}

// Plain APMPNativeFunction objects, used as module containers, answer undefined when called.
APMPRuntimeValue APMPNativeFunction::call(const APMPValueList&, APMPScope*, APMPError*) {
  return APMPRuntimeValue();
}

APMPRuntimeValue APMPRuntimeValueFromHostObject(const platform::Value& object, APMPScope* scope,
                                                APMPError* error) {
  return fromHost(object, scope, 0, error);
}

std::optional<platform::Value> APMPHostObjectFromRuntimeValue(const APMPRuntimeValue& value,
                                                              size_t* hostBytesLeft,
                                                              APMPError* error) {
  // Only a heap value has a manager to charge; a scalar at the top converts without any work
  // charge.
  APMPHeapObject* object = value.isHeapObject() ? value.heapObject() : nullptr;
  return toHost(value, object == nullptr ? nullptr : object->objectManager(), 0, hostBytesLeft,
                error);
}

// 9223372036854775807.0 rounds to 2^63 as a double, so anything from 2^63 up saturates. Only
// values inside the range reach the cast, which truncates toward zero: -3.7 gives -3, and 1e19
// gives the int64 maximum.
int64_t APMPTruncatedInt64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

APMPFunctionValue* APMPRuntimePlatformModule(APMPObjectManager* manager) {
  // The container has getVersion as its only property.
  auto* module = manager->make<APMPNativeFunction>(u"internal.platform");
  module->setValue(V::object(manager->make<GetVersion>()), name(manager, u"getVersion"));
  return module;
}

APMPFunctionValue* APMPModuleFunction(APMPObjectManager* manager,
                                      const std::shared_ptr<APMPModule>& module) {
  // The casts are tried in order: store, then provider, then logger. A module of several kinds
  // takes the first one that matches.
  if (auto store = std::dynamic_pointer_cast<APMPKeyValueStore>(module)) {
    auto* function = manager->make<APMPNativeFunction>(APMPUtf16(store->functionName()));
    function->setValue(V::object(manager->make<KeyValueStoreGetValue>(store)),
                       name(manager, u"getValue"));
    return function;
  }
  if (auto provider = std::dynamic_pointer_cast<APMPObjectProvider>(module)) {
    // The provider module is itself the function that programs call.
    return manager->make<ObjectProvider>(provider);
  }
  if (auto logger = std::dynamic_pointer_cast<APMPMessageLogger>(module)) {
    const std::shared_ptr<APMPLoggerDelegate>& delegate = logger->logger();
    // All three log functions share one delegate: log is not silent and monitored; silent.log is
    // silent and monitored; unmonitored.log is not silent and not monitored.
    auto* function = manager->make<APMPNativeFunction>(u"internal.logger");
    function->setValue(V::object(manager->make<FunctionLog>(delegate, false, true)),
                       name(manager, u"log"));
    auto* silent = manager->make<APMPNativeFunction>(u"silent");
    silent->setValue(V::object(manager->make<FunctionLog>(delegate, true, true)),
                     name(manager, u"log"));
    function->setValue(V::object(silent), name(manager, u"silent"));
    auto* unmonitored = manager->make<APMPNativeFunction>(u"unmonitored");
    unmonitored->setValue(V::object(manager->make<FunctionLog>(delegate, false, false)),
                          name(manager, u"log"));
    function->setValue(V::object(unmonitored), name(manager, u"unmonitored"));
    return function;
  }
  // A module of none of these kinds gives null.
  return nullptr;
}
