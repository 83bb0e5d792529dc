// Array methods, reached through method calls on array values.
#include "measurement/rules/evaluator.h"

APMPRuntimeValue APMPEvaluateArrayCommand(std::u16string_view name, APMPArrayValue* array,
                                          std::span<const APMPRuntimeValue> arguments,
                                          APMPScope* scope, APMPError* error) {
  (void)array;
  (void)arguments;
  (void)scope;
  (void)name;
  APMPSetError(error, kAPMPErrorUnknownMethod);
  return APMPRuntimeValue();
}
