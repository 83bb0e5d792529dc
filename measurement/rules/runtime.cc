#include "measurement/rules/runtime.h"

#include "measurement/foundation/event_editing.h"
#include "measurement/rules/host_modules.h"
#include "message_runtime/message_accessors.h"

namespace apmp_runtime {

// require(name): the module of that name, made at most once per runtime.
class APMPRequire : public APMPFunctionValue {
 public:
  APMPRequire(APMPObjectManager* manager, APMPRuntime* runtime, APMPMapValue* modules)
      : APMPFunctionValue(manager, u"require"), runtime_(runtime), modules_(modules) {}

  APMPRuntimeValue invokeWithArguments(std::span<const APMPRuntimeValue> arguments,
                                       APMPScope* scope, APMPError* error) override {
    if (!APMPArgumentCountEquals(arguments.size(), 1, error)) return APMPRuntimeValue();
    APMPRuntimeValue name = APMPEvaluateStatement(arguments[0], scope, error);
    if (error->isSet()) return APMPRuntimeValue();
    APMPText text = scope->objectManager()->textOf(name, error);
    if (error->isSet()) return APMPRuntimeValue();
    return runtime_->moduleForName(text.str(), error);
  }

 private:
  void markNative(std::vector<APMPHeapObject*>* stack) const override {
    stack->push_back(modules_);
  }

  APMPRuntime* runtime_;
  APMPMapValue* modules_;
};

// What a loaded statement is charged, besides its arguments: the statement (about 100 bytes with
// the allocator's own), its place in the runtime's list and the argument list's allocation. A
// fixed figure, so the budget a program meets does not move with the statement's layout.
constexpr size_t kStatementBytes = 160;

}  // namespace apmp_runtime

int64_t APMPRuntime::runtimeVersion() { return kAPMPRuntimeVersion; }

APMPRuntime::APMPRuntime(APMPRuntimeLimits limits)
    : manager_(std::make_unique<APMPObjectManager>(limits)) {
  initScope_ = manager_->scope(nullptr);
  globalScope_ = initScope_->createChildScope();
  manager_->addRoot(initScope_);
  manager_->addRoot(globalScope_);
  modules_ = manager_->mapValue();
  // The handed-out modules hang off "require", so they live as long as it does.
  auto* require = manager_->make<apmp_runtime::APMPRequire>(this, modules_);
  globalScope_->addValue(APMPRuntimeValue::object(require),
                         APMPRuntimeValue::string(u"require", manager_->memoryBudget()));
  setModuleCreator(
      [](APMPRuntime* runtime) {
        return APMPRuntimeValue::object(APMPRuntimePlatformModule(runtime->objectManager()));
      },
      u"internal.platform");
  manager_->resetRun();
}

APMPRuntime::~APMPRuntime() = default;

void APMPRuntime::setModuleCreator(ModuleCreator creator, const std::u16string& name) {
  creators_.insert_or_assign(name, std::move(creator));
}

APMPRuntimeValue APMPRuntime::moduleForName(std::u16string_view name, APMPError* error) {
  if (const APMPRuntimeValue* module = modules_->properties().find(name)) return *module;
  auto it = creators_.find(name);
  if (it == creators_.end() || !it->second) return APMPRuntimeValue();
  APMPRuntimeValue module = it->second(this);
  if (module.isNullOrUndefined()) {
    APMPSetError(error, kAPMPErrorNoModule);
    return APMPRuntimeValue();
  }
  modules_->setValue(module, manager_->makeString(name, nullptr));
  return module;
}

APMPRuntimeValue APMPRuntime::executeStatements(std::span<const APMPBRuntimeEntity> entities,
                                                APMPError* error) {
  APMPRuntimeValue result;
  for (const APMPBRuntimeEntity& entity : entities) {
    APMPRuntimeValue statement = runtimeValueFromRuntimeEntity(entity, error);
    if (error->isSet()) return APMPRuntimeValue();
    result = APMPEvaluateStatement(statement, globalScope_, error);
    if (error->isSet()) return APMPRuntimeValue();
  }
  return result;
}

APMPRuntimeValue APMPRuntime::literal(std::u16string text, APMPError* error) {
  auto it = literals_.find(text);
  if (it != literals_.end()) return it->second;
  // The table's own copy of the text and its node.
  if (!manager_->chargeProgramMemory(64 + text.size() * sizeof(char16_t), error)) {
    return APMPRuntimeValue();
  }
  APMPRuntimeValue value = manager_->makeString(text, error);
  if (error->isSet()) return APMPRuntimeValue();
  value.markUniqueText();
  literals_.emplace(std::move(text), value);
  return value;
}

APMPRuntimeValue APMPRuntime::runtimeValueFromRuntimeEntity(const APMPBRuntimeEntity& entity,
                                                            APMPError* error) {
  return convert(entity, error);
}

APMPRuntimeValue APMPRuntime::convert(const APMPBRuntimeEntity& entity, APMPError* error) {
  // Converting is work of the run like any other: a program of a hundred thousand entities costs
  // as much time to load as as many evaluations.
  if (!manager_->chargeWork(kEntityWork, error)) return APMPRuntimeValue();
  switch (APMPBMessageGetInt32(entity, APMPBRuntimeEntity::kType)) {
    case 1: {
      std::u16string text =
          APMPUtf16(APMPBMessageGetString(entity, APMPBRuntimeEntity::kStringValue).value_or(""));
      if (!manager_->chargeWork(text.size(), error)) return APMPRuntimeValue();
      return literal(std::move(text), error);
    }
    case 2:
      return APMPRuntimeValue::number(
          APMPBMessageHasField(entity, APMPBRuntimeEntity::kNumberValue)
              ? APMPBMessageGetDouble(entity, APMPBRuntimeEntity::kNumberValue)
              : NAN);
    case 3:
      return APMPRuntimeValue::boolean(
          APMPBMessageGetBool(entity, APMPBRuntimeEntity::kBooleanValue));
    case 4: {
      std::optional<std::string> name =
          APMPBMessageGetString(entity, APMPBRuntimeEntity::kFunctionName);
      if (!name.has_value()) {
        APMPSetError(error, kAPMPErrorStatementWithoutName);
        return APMPRuntimeValue();
      }
      // Nested statements are nesting levels already: the same bound, and the same look at the
      // stack, as when they run.
      APMPNestingGuard nesting(manager_.get(), error);
      if (!nesting.entered()) return APMPRuntimeValue();
      // The arguments are read in place: a copy of each level's subtree would make the
      // conversion of a deep program cost its size times its depth.
      APMPBMessageItems<APMPBRuntimeEntity> items =
          APMPBMessageGetItems<APMPBRuntimeEntity>(entity, APMPBRuntimeEntity::kValue);
      // What the statement holds for as long as the runtime lives: the statement, its place in
      // the list, its argument list. Charged before it is made.
      if (!manager_->chargeProgramMemory(
              apmp_runtime::kStatementBytes + items.size() * sizeof(APMPRuntimeValue), error)) {
        return APMPRuntimeValue();
      }
      std::vector<APMPRuntimeValue> arguments;
      arguments.reserve(items.size());
      for (const APMPBRuntimeEntity& argument : items) {
        arguments.push_back(convert(argument, error));
        if (error->isSet()) return APMPRuntimeValue();
      }
      APMPRuntimeValue nameValue = literal(APMPUtf16(*name), error);
      if (error->isSet()) return APMPRuntimeValue();
      statements_.push_back(
          std::make_unique<APMPStatementValue>(std::move(nameValue), std::move(arguments)));
      return APMPRuntimeValue::statement(statements_.back().get());
    }
    default:
      APMPSetError(error, kAPMPErrorUnknownEntityType);
      return APMPRuntimeValue();
  }
}
