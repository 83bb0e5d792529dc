// One interpreter instance: its two long-lived scopes, its object manager with the budgets of a
// run, and the statements of the programs it loaded.
//
// The parentless initial scope is the root of every chain; the global scope, its child, holds the
// program's top-level declarations; each handled event and each rule registration runs in a fresh
// child of the global scope. Programs arrive as APMPBRuntimeEntity messages and are converted once
// into immutable statements that live as long as the runtime.
//
// Used from one queue at a time; no locks.
#ifndef MEASUREMENT_RULES_RUNTIME_H_
#define MEASUREMENT_RULES_RUNTIME_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/rules/evaluator.h"
#include "measurement/rules/object_manager.h"
#include "measurement/rules/statement.h"

class APMPRuntime {
 public:
  // Makes a new module value in the given runtime; null when it cannot.
  using ModuleCreator = std::function<APMPRuntimeValue(APMPRuntime* runtime)>;

  explicit APMPRuntime(APMPRuntimeLimits limits = {});
  ~APMPRuntime();
  APMPRuntime(const APMPRuntime&) = delete;
  APMPRuntime& operator=(const APMPRuntime&) = delete;

  static int64_t runtimeVersion();
  // The work units converting one program entity is charged: its reads from the message, its
  // allocations and the literal table, with the statement's run: 250-400 ns in an optimised
  // build (bench/rules_budget_bench.cc, a 2.4 MB program).
  static constexpr uint64_t kEntityWork = 350;

  APMPObjectManager* objectManager() const { return manager_.get(); }
  APMPScope* initialScope() const { return initScope_; }
  APMPScope* globalScope() const { return globalScope_; }
  // A new child of the global scope on every call.
  APMPScope* getRunScope() { return globalScope_->createChildScope(); }

  // Converts the entities and evaluates each in order in the global scope. A control value does
  // not stop the list. The first conversion or evaluation error ends it.
  APMPRuntimeValue executeStatements(std::span<const APMPBRuntimeEntity> entities,
                                     APMPError* error);
  APMPRuntimeValue executeStatements(std::initializer_list<APMPBRuntimeEntity> entities,
                                     APMPError* error) {
    return executeStatements(std::span<const APMPBRuntimeEntity>(entities.begin(), entities.size()),
                             error);
  }
  // Program entities to values: 1 string, 2 number, 3 boolean, 4 statement; other types fail
  // with code 12, a statement without a name with code 14. One pass over the message, reading
  // its records in place; the statements made are charged to the memory budget as they are made
  // and the conversion fails with code 19 past it, or past the nesting bound.
  APMPRuntimeValue runtimeValueFromRuntimeEntity(const APMPBRuntimeEntity& entity,
                                                 APMPError* error);

  int32_t getInstructionCount() const { return manager_->instructionCount(); }
  void resetInstructionCount() { manager_->resetRun(); }
  void addGarbageCollectionRoot(const APMPGarbageCollectionRoot* root) { manager_->addRoot(root); }
  void removeGarbageCollectionRoot(const APMPGarbageCollectionRoot* root) {
    manager_->removeRoot(root);
  }
  bool collectGarbage() { return manager_->collectGarbage(); }

  // Modules handed out by require(name): each is made at most once per runtime.
  void setModuleCreator(ModuleCreator creator, const std::u16string& name);
  // The module of that name: the one already handed out, else a new one from its creator (code
  // 15 when the creator makes none), else the undefined value.
  APMPRuntimeValue moduleForName(std::u16string_view name, APMPError* error);

 private:
  APMPRuntimeValue convert(const APMPBRuntimeEntity& entity, APMPError* error);

  std::unique_ptr<APMPObjectManager> manager_;
  APMPScope* initScope_;
  APMPScope* globalScope_;
  std::vector<std::unique_ptr<APMPStatementValue>> statements_;
  // One string value per distinct literal text of the loaded programs, so names compare by
  // pointer in the common case. Hashed under the property maps' keyed hash: a program chooses its
  // literals, and a probe walks a few slots whatever they are (an ordered map compared a dozen
  // texts a literal, a fifth of a large program's load).
  absl::flat_hash_map<std::u16string, APMPRuntimeValue, APMPNameHash> literals_;
  APMPRuntimeValue literal(std::u16string text, APMPError* error);
  std::map<std::u16string, ModuleCreator, std::less<>> creators_;
  // Modules already handed out; kept alive through the "require" function in the global scope.
  APMPMapValue* modules_;
};

#endif  // MEASUREMENT_RULES_RUNTIME_H_
