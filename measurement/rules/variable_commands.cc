// Variable commands: declarations, assignment, reads, array and map literals, property reads and
// writes, typeof, undefined and null. Every argument is evaluated first, in order.
#include "measurement/rules/evaluator.h"

namespace apmp_variable_commands {

using V = APMPRuntimeValue;

// The name argument of a declaration or variable statement must be a string value.
bool checkName(const V& name, APMPError* error) {
  if (name.isString()) return true;
  APMPSetError(error, kAPMPErrorArgumentType);
  return false;
}

V assign(const APMPValueList& a, APMPScope* scope, APMPError* error) {
  // Both the count check and the name check must pass, and the name must already be declared. The
  // scope setters take the value first and the name second.
  if (!APMPArgumentCountEquals(a.size(), 2, error) || !checkName(a[0], error)) return V();
  if (!scope->hasName(a[0])) {
    APMPSetError(error, kAPMPErrorUndeclaredName);
    return V();
  }
  scope->setValue(a[1], a[0]);
  // Returning the assigned value lets an assignment serve as an argument of another statement.
  return a[1];
}

V declareConstants(const APMPValueList& a, APMPScope* scope, APMPError* error) {
  // An odd count is refused before anything is declared, but a bad name later in the list leaves
  // the earlier pairs declared.
  if (a.size() % 2 != 0) {
    APMPSetError(error, kAPMPErrorArgumentCount);
    return V();
  }
  for (size_t i = 0; i < a.size(); i += 2) {
    if (!checkName(a[i], error)) return V();
    scope->addImmutableValue(a[i + 1], a[i]);
  }
  return V();
}

V declareVariables(const APMPValueList& a, APMPScope* scope, APMPError* error) {
  for (const V& name : a) {
    if (!checkName(name, error)) return V();
    // Each name starts as undefined. Declaring stops at the first name that is not a string, and
    // the earlier names stay declared.
    scope->addValue(V(), name);
  }
  return V();
}

V arrayLiteral(const APMPValueList& a, APMPScope* scope, APMPError* error) {
  return V::object(
      scope->objectManager()->arrayValueOf(std::span<const V>(a.data(), a.size()), error));
}

// The string value of a key as a string value (itself when it already is one).
V keyName(const V& key, APMPObjectManager* manager, APMPError* error) {
  if (key.isString()) {
    // Read where it is, but hashed or compared when it is stored: a long key costs its length.
    manager->chargeLongText(key.stringPayload().size());
    return key;
  }
  // A key that is not a string goes through textOf and becomes a new string value; a textOf error
  // stops before any string is made.
  APMPText text = manager->textOf(key, error);
  if (error->isSet()) return V();
  return manager->makeString(std::move(text).take(), error);
}

V mapLiteral(const APMPValueList& a, APMPScope* scope, APMPError* error) {
  if (a.size() % 2 != 0) {
    APMPSetError(error, kAPMPErrorArgumentCount);
    return V();
  }
  APMPObjectManager* manager = scope->objectManager();
  APMPMapValue* map = manager->mapValue();
  for (size_t i = 0; i < a.size(); i += 2) {
    V name = keyName(a[i], manager, error);
    if (error->isSet()) return V();
    map->setValue(a[i + 1], name);
  }
  return V::object(map);
}

V readVariable(const APMPValueList& a, APMPScope* scope, APMPError* error) {
  if (!APMPArgumentCountEquals(a.size(), 1, error) || !checkName(a[0], error)) return V();
  return scope->valueForName(a[0]);
}

V readProperty(const APMPValueList& a, APMPScope* scope, APMPError* error) {
  if (!APMPArgumentCountEquals(a.size(), 2, error)) return V();
  const V& object = a[0];
  const V& key = a[1];
  // Arrays interpret the key themselves, maps and functions read it as text, and strings answer
  // length and indexes. Every other object, including null and undefined, reads as undefined.
  if (APMPArrayValue* array = object.asArray()) return array->valueForProperty(key, error);
  APMPObjectManager* manager = scope->objectManager();
  if (object.isMap() || object.isFunction()) {
    APMPText name = manager->textOf(key, error);
    if (error->isSet()) return V();
    return object.isMap() ? object.asMap()->valueForProperty(name)
                          : object.asFunction()->valueForProperty(name);
  }
  if (object.isString()) {
    const std::u16string_view text = object.stringPayload();
    // A number's text is never "length": an index reads its unit without a conversion.
    if (!key.isNumber()) {
      APMPText name = manager->textOf(key, error);
      if (error->isSet()) return V();
      if (name == u"length") return V::number(static_cast<double>(text.size()));
    }
    double index;
    if (APMPArrayIndexOf(key, &index)) {
      // For "abc", index 1 gives "b" and index 3 falls through to undefined.
      if (index < static_cast<double>(text.size())) {
        return manager->makeString(std::u16string(1, text[static_cast<size_t>(index)]), error);
      }
    }
    return V();
  }
  return V();
}

V writeProperty(const APMPValueList& a, APMPScope* scope, APMPError* error) {
  if (!APMPArgumentCountEquals(a.size(), 3, error)) return V();
  const V& object = a[0];
  // Unlike a read, writing to null or undefined is an error. Writing to a number, boolean or
  // string stores nothing but still returns the value.
  if (object.isNullOrUndefined()) {
    APMPSetError(error, kAPMPErrorPropertyOfNothing);
    return V();
  }
  if (APMPArrayValue* array = object.asArray()) {
    // Arrays take the value first, then the key, and may fail, e.g. on a key they refuse.
    array->setValue(a[2], a[1], error);
    if (error->isSet()) return V();
  } else if (object.isMap() || object.isFunction()) {
    V name = keyName(a[1], scope->objectManager(), error);
    if (error->isSet()) return V();
    if (object.isMap()) {
      object.asMap()->setValue(a[2], name);
    } else {
      object.asFunction()->setValue(a[2], name);
    }
  }
  return a[2];
}

V typeOf(const APMPValueList& a, APMPScope* scope, APMPError* error) {
  if (!APMPArgumentCountEquals(a.size(), 1, error)) return V();
  const char16_t* name;
  switch (a[0].kind()) {
    case V::Kind::kBoolean:
      name = u"boolean";
      break;
    case V::Kind::kFunction:
      name = u"function";
      break;
    case V::Kind::kNumber:
      name = u"number";
      break;
    case V::Kind::kString:
      name = u"string";
      break;
    case V::Kind::kUndefined:
      name = u"undefined";
      break;
    default:
      // Null, arrays, maps, holes, statements and control values all report "object".
      name = u"object";
  }
  return scope->objectManager()->makeString(std::u16string(name), error);
}

V undefinedLiteral(const APMPValueList&, APMPScope*, APMPError*) { return V(); }
V nullLiteral(const APMPValueList&, APMPScope*, APMPError*) { return V::null(); }

using Handler = V (*)(const APMPValueList&, APMPScope*, APMPError*);

template <Handler handler>
[[gnu::noinline]] V evaluated(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  // Arguments are evaluated in order into one list before the handler runs; an evaluation error
  // returns undefined without calling the handler.
  APMPValueList values;
  if (!APMPEvaluateArguments(st.arguments(), scope, &values, error)) return V();
  return handler(values, scope, error);
}

// The common shapes, a literal name read or assigned, without building an argument list. The
// literal still counts its one evaluation.
V readVariableFast(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  auto args = st.arguments();
  // A name that is computed rather than a literal string takes the general path, where argument
  // evaluation does the counting.
  if (args.size() != 1 || !args[0].isString()) return evaluated<readVariable>(st, scope, error);
  if (!APMPIncrementInstructionCount(scope, error)) return V();
  return scope->valueForName(args[0], st.nameSlot());
}

V assignFast(const APMPStatementValue& st, APMPScope* scope, APMPError* error) {
  auto args = st.arguments();
  if (args.size() != 2 || !args[0].isString()) return evaluated<assign>(st, scope, error);
  APMPObjectManager* manager = scope->objectManager();
  if (!manager->incrementInstructionCount(error)) return V();
  V value;
  // Arithmetic on numbers in variables, the commonest value, is done here (counted the same).
  if (!args[1].isStatement() ||
      !APMPRunNumberOperation(*args[1].statementPayload(), scope, manager, &value)) {
    value = APMPEvaluateStatement(args[1], scope, error);
    if (error->isSet()) return V();
  }
  // The value has already been evaluated, with any effects it had, before an undeclared name is
  // reported.
  if (!scope->assignDeclared(args[0], value, st.nameSlot())) {
    APMPSetError(error, kAPMPErrorUndeclaredName);
    return V();
  }
  return value;
}

// Command ids map to handlers; 16 and 17 both read a property through the same handler.
constexpr APMPCommandEntry kCommands[] = {
    {3, &assignFast},
    {52, &evaluated<declareConstants>},
    {41, &evaluated<declareVariables>},
    {7, &evaluated<arrayLiteral>},
    {8, &evaluated<mapLiteral>},
    {15, &readVariableFast},
    {16, &evaluated<readProperty>},
    {17, &evaluated<readProperty>},
    {43, &evaluated<writeProperty>},
    {40, &evaluated<typeOf>},
    {44, &evaluated<undefinedLiteral>},
    {45, &evaluated<nullLiteral>},
};

}  // namespace apmp_variable_commands

std::span<const APMPCommandEntry> APMPVariableCommands() {
  return apmp_variable_commands::kCommands;
}
