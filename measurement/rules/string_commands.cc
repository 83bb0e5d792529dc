// String methods, reached through method calls on string values.
#include "measurement/rules/evaluator.h"

APMPRuntimeValue APMPEvaluateStringCommand(std::u16string_view name, const std::u16string& text,
                                           std::span<const APMPRuntimeValue> arguments,
                                           APMPScope* scope, APMPError* error) {
  (void)text;
  (void)arguments;
  (void)scope;
  (void)name;
  APMPSetError(error, kAPMPErrorUnknownMethod);
  return APMPRuntimeValue();
}
