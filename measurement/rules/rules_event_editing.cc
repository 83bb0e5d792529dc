#include "measurement/rules/rules_event_editing.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "measurement/rules/host_modules.h"
#include "message_runtime/message_accessors.h"
#include "platform/dispatch/runtime.h"
#include "platform/foundation/log.h"

// The registered callbacks, by priority; a root of the collector.
class APMPEditingCallbackHandler : public APMPGarbageCollectionRoot {
 public:
  static constexpr size_t kMaxCallbacks = 1000;

  bool registerWithPriority(int64_t priority, APMPFunctionValue* callback, std::u16string_view type,
                            APMPError* error) {
    if (count() >= kMaxCallbacks) {
      APMPSetEditingError(error, kAPMPEditingErrorTooManyCallbacks);
      return false;
    }
    std::map<int64_t, APMPFunctionValue*>* callbacks;
    if (type == u"create") {
      callbacks = &create_;
    } else if (type == u"edit") {
      callbacks = &edit_;
    } else {
      APMPSetEditingError(error, kAPMPEditingErrorUnknownCallbackType);
      return false;
    }
    // A taken priority moves the callback to one above the largest of its kind.
    if (callbacks->contains(priority)) priority = callbacks->rbegin()->first + 1;
    callbacks->emplace(priority, callback);
    return true;
  }

  size_t count() const { return edit_.size() + create_.size(); }
  // Copies into `out` (whose storage it reuses), since a callback may register more callbacks
  // while they run.
  void editCallbacks(std::vector<APMPFunctionValue*>* out) const { values(edit_, out); }
  void createCallbacks(std::vector<APMPFunctionValue*>* out) const { values(create_, out); }
  std::vector<int64_t> editPriorities() const { return keys(edit_); }

  void markRoots(std::vector<APMPHeapObject*>* stack) const override {
    for (const auto& [priority, callback] : edit_) stack->push_back(callback);
    for (const auto& [priority, callback] : create_) stack->push_back(callback);
  }

 private:
  static void values(const std::map<int64_t, APMPFunctionValue*>& m,
                     std::vector<APMPFunctionValue*>* out) {
    out->clear();
    for (const auto& [priority, callback] : m) out->push_back(callback);
  }
  static std::vector<int64_t> keys(const std::map<int64_t, APMPFunctionValue*>& m) {
    std::vector<int64_t> out;
    for (const auto& [priority, callback] : m) out.push_back(priority);
    return out;
  }

  std::map<int64_t, APMPFunctionValue*> edit_;
  std::map<int64_t, APMPFunctionValue*> create_;
};

namespace apmp_rules_event_editing {

using V = APMPRuntimeValue;

// The host object of a value a program writes into an event, charged to the handled event as it
// is made: a conversion past what the event has left stops there.
bool hostValue(APMPRulesEventEditing* editing, const V& value, std::optional<platform::Value>* out,
               APMPError* error) {
  const size_t left = editing->hostBytesLeft();
  size_t leftAfter = left;
  *out = APMPHostObjectFromRuntimeValue(value, &leftAfter, error);
  if (error->isSet()) return false;
  return editing->chargeHostBytes(left - leftAfter, error);
}

// Fits a value a program writes into a parameter (APMPEventParameterValue). A number written over
// a text parameter is stored as its text, charged as the runtime charges any number it turns
// into text; past the work budget nothing is stored.
std::optional<platform::Value> fittedParameterValue(APMPObjectManager* manager,
                                                    std::string_view name,
                                                    const std::optional<platform::Value>& existing,
                                                    platform::Value value, APMPError* error) {
  std::optional<double> number;
  if (value.isInt()) number = static_cast<double>(*value.asInt());
  if (value.isDouble()) number = *value.asDouble();
  platform::Value stored = APMPEventParameterValue(name, existing, std::move(value));
  if (number.has_value() && stored.isString() && !APMPNumberTextIsShort(*number) &&
      !manager->chargeWork(APMPObjectManager::kConversionWork, error)) {
    return std::nullopt;
  }
  return stored;
}

// registerCallback(name, callback, options).
class RegisterCallback : public APMPNativeFunction {
 public:
  RegisterCallback(APMPObjectManager* manager, APMPEditingCallbackHandler* handler)
      : APMPNativeFunction(manager, u"internal.registerCallback"), handler_(handler) {}

 protected:
  V call(const APMPValueList& args, APMPScope* scope, APMPError* error) override {
    if (!APMPArgumentCountEquals(args.size(), 3, error)) return V();
    APMPFunctionValue* callback = args[1].asFunction();
    APMPMapValue* options = args[2].asMap();
    if (callback == nullptr || options == nullptr) {
      APMPSetError(error, kAPMPErrorArgumentType);
      return V();
    }
    if (!options->hasProperty(u"type")) {
      APMPSetEditingError(error, kAPMPEditingErrorNoCallbackType);
      return V();
    }
    const V typeValue = options->valueForProperty(u"type");
    APMPText type = scope->objectManager()->textOf(typeValue, error);
    if (error->isSet()) return V();
    int64_t priority = 1000;
    if (options->hasProperty(u"priority")) {
      double n = options->valueForProperty(u"priority").doubleValueOrError(error);
      if (error->isSet()) return V();
      priority = APMPToInt32(n);
    }
    // Registered, the callback is a root: not taken back, and marked by a marking under way.
    APMPObjectManager* manager = scope->objectManager();
    manager->noteStateChanged();
    manager->shade(args[1]);
    handler_->registerWithPriority(priority, callback, type, error);
    return V();
  }

 private:
  APMPEditingCallbackHandler* handler_;
};

// logEvent(name, timestamp, parameters).
class EventLogger : public APMPNativeFunction {
 public:
  EventLogger(APMPObjectManager* manager, APMPRulesEventEditing* editing)
      : APMPNativeFunction(manager, u"internal.eventLogger"), editing_(editing) {}

 protected:
  V call(const APMPValueList& args, APMPScope* scope, APMPError* error) override {
    if (!APMPArgumentCountEquals(args.size(), 3, error)) return V();
    APMPText name = scope->objectManager()->textOf(args[0], error);
    if (error->isSet()) return V();
    double timestamp = args[1].doubleValueOrError(error);
    if (error->isSet()) return V();
    APMPMapValue* parameters = args[2].asMap();
    if (parameters == nullptr) {
      APMPSetError(error, kAPMPErrorArgumentType);
      return V();
    }
    APMPEventContext& context = editing_->mutableContext();
    if (context.eventsToLog().size() >= APMPRulesEventEditing::kMaxCreatedEvents) {
      APMPSetError(error, kAPMPErrorResourceLimit);
      return V();
    }
    const platform::Value::Dictionary& input = context.inputEvent().parameters();
    platform::Value::Dictionary fitted;
    for (const V& key : parameters->allPropertyNames()) {
      std::optional<platform::Value> value;
      if (!hostValue(editing_, parameters->valueForProperty(key.stringPayload()), &value, error)) {
        return V();
      }
      if (!value.has_value()) continue;
      std::string keyText = APMPUtf8(key.stringPayload());
      // The name is written into the host's event as well.
      if (!editing_->chargeHostBytes(keyText.size(), error)) return V();
      auto existing = input.find(keyText);
      std::optional<platform::Value> stored = fittedParameterValue(
          scope->objectManager(), keyText,
          existing == input.end() ? std::nullopt : std::optional<platform::Value>(existing->second),
          *std::move(value), error);
      if (!stored.has_value()) return V();
      fitted.insert_or_assign(keyText, *std::move(stored));
    }
    std::string nameText = APMPUtf8(name);
    if (!editing_->chargeHostBytes(nameText.size(), error)) return V();
    double whole = static_cast<double>(APMPTruncatedInt64(APMPToInteger(timestamp)));
    context.addEventToLog(APMPEvent(nameText, whole, std::move(fitted)));
    return V();
  }

 private:
  APMPRulesEventEditing* editing_;
};

// The single argument of every callback: reads and writes of the event being edited.
class EventNativeFunctions : public APMPMapValue {
 public:
  EventNativeFunctions(APMPObjectManager* manager, APMPRulesEventEditing* editing)
      : APMPMapValue(manager), editing_(editing) {}

  V applyWithName(std::u16string_view name, std::span<const V> arguments, APMPScope* scope,
                  APMPError* error) override {
    enum class Method { kGetName, kSetName, kGetParam, kGetParams, kSetParam, kGetTimestamp };
    struct Entry {
      std::u16string_view name;
      Method method;
      size_t arity;
    };
    static constexpr Entry kMethods[] = {
        {u"getEventName", Method::kGetName, 0},   {u"setEventName", Method::kSetName, 1},
        {u"getParamValue", Method::kGetParam, 1}, {u"getParams", Method::kGetParams, 0},
        {u"setParamValue", Method::kSetParam, 2}, {u"getTimestamp", Method::kGetTimestamp, 0},
    };
    // Compared as bytes: a name is looked up at every call.
    const Entry* found = nullptr;
    for (const Entry& entry : kMethods) {
      if (entry.name.size() == name.size() &&
          std::memcmp(entry.name.data(), name.data(), name.size() * sizeof(char16_t)) == 0) {
        found = &entry;
        break;
      }
    }
    if (found == nullptr) return APMPMapValue::applyWithName(name, arguments, scope, error);
    const Method method = found->method;
    const size_t arity = found->arity;
    APMPValueList args;
    if (!APMPEvaluateArguments(arguments, scope, &args, error)) return V();
    if (!APMPArgumentCountEquals(args.size(), arity, error)) return V();
    APMPObjectManager* manager = scope->objectManager();
    // Reads and edits work on the output event in place; an edit changes it only once every
    // check has passed.
    APMPEvent& event = editing_->mutableContext().mutableOutputEvent();
    switch (method) {
      case Method::kGetName:
        return manager->makeString(APMPUtf16(event.name()), error);
      case Method::kSetName: {
        if (args[0].isNullOrUndefined()) {
          APMPSetError(error, kAPMPErrorArgumentType);
          return V();
        }
        APMPText text = manager->textOf(args[0], error);
        if (error->isSet()) return V();
        std::string utf8 = APMPUtf8(text);
        if (!editing_->chargeHostBytes(utf8.size(), error)) return V();
        event.setName(utf8);
        return manager->makeString(std::move(text).take(), error);
      }
      case Method::kGetParam: {
        APMPText key = manager->textOf(args[0], error);
        if (error->isSet()) return V();
        auto it = event.parameters().find(APMPUtf8(key));
        if (it == event.parameters().end()) return V::null();
        return APMPRuntimeValueFromHostObject(it->second, scope, error);
      }
      case Method::kGetParams:
        return APMPRuntimeValueFromHostObject(platform::Value(event.parameters()), scope, error);
      case Method::kSetParam: {
        APMPText key = manager->textOf(args[0], error);
        if (error->isSet()) return V();
        std::optional<platform::Value> value;
        if (!hostValue(editing_, args[1], &value, error)) return V();
        std::string keyText = APMPUtf8(key);
        // The name is written into the host's event as well.
        if (!editing_->chargeHostBytes(keyText.size(), error)) return V();
        platform::Value::Dictionary& parameters = event.mutableParameters();
        auto it = parameters.find(keyText);
        if (!value.has_value()) {
          if (it != parameters.end()) parameters.erase(it);
        } else {
          std::optional<platform::Value> existing;
          if (it != parameters.end()) existing = it->second;
          std::optional<platform::Value> stored =
              fittedParameterValue(manager, keyText, existing, *std::move(value), error);
          if (!stored.has_value()) return V();
          parameters.insert_or_assign(keyText, *std::move(stored));
        }
        return args[1];
      }
      case Method::kGetTimestamp:
        return V::number(event.timestamp());
    }
    return V();
  }

 private:
  // Its block is larger than a map's: made at every event, it is charged what it takes.
  size_t byteSize() const override {
    return APMPMapValue::byteSize() + APMPAllocationBytes(sizeof(*this)) -
           APMPAllocationBytes(sizeof(APMPMapValue));
  }

  APMPRulesEventEditing* editing_;
};

}  // namespace apmp_rules_event_editing

using namespace apmp_rules_event_editing;

namespace {

// The facade's runs are fused on the clock of the dispatch runtime whose worker runs them, unless
// the caller gave one (or switched the fuse off).
APMPRuntimeLimits withRunClock(APMPRuntimeLimits limits) {
  if (limits.clock == nullptr && limits.cpu > platform::Duration::zero()) {
    limits.clock = platform::dispatch::Runtime::current()->clock();
  }
  return limits;
}

}  // namespace

APMPRulesEventEditing::APMPRulesEventEditing(APMPRuntimeLimits limits)
    : runtime_(std::make_unique<APMPRuntime>(withRunClock(std::move(limits)))),
      handler_(std::make_unique<APMPEditingCallbackHandler>()) {
  runtime_->addGarbageCollectionRoot(handler_.get());
  APMPEditingCallbackHandler* handler = handler_.get();
  runtime_->setModuleCreator(
      [handler](APMPRuntime* runtime) {
        return V::object(runtime->objectManager()->make<RegisterCallback>(handler));
      },
      u"internal.registerCallback");
  runtime_->setModuleCreator(
      [this](APMPRuntime* runtime) {
        return V::object(runtime->objectManager()->make<EventLogger>(this));
      },
      u"internal.eventLogger");
}

APMPRulesEventEditing::~APMPRulesEventEditing() {
  runtime_->removeGarbageCollectionRoot(handler_.get());
}

size_t APMPRulesEventEditing::callbackCount() const { return handler_->count(); }

void APMPRulesEventEditing::setModuleCreator(ModuleCreator creator, std::string_view name) {
  runtime_->setModuleCreator(
      [creator = std::move(creator)](APMPRuntime* runtime) -> V {
        if (!creator) return V();
        std::shared_ptr<APMPModule> module = creator();
        if (module == nullptr) return V();
        return V::object(APMPModuleFunction(runtime->objectManager(), module));
      },
      APMPUtf16(name));
}

bool APMPRulesEventEditing::chargeHostBytes(size_t bytes, APMPError* error) {
  hostBytes_ += bytes;
  if (hostBytes_ > kMaxHostBytesPerEvent) {
    APMPSetError(error, kAPMPErrorResourceLimit);
    return false;
  }
  return true;
}

bool APMPRulesEventEditing::loadProgram(const APMPBProgram& program, platform::Error* error) {
  APMPError e;
  hostBytes_ = 0;
  // The collection a load starts with runs under a fuse of its own; the load spends what the
  // runtime's budgets have left, but its processor time counts from after that collection, under
  // the load's own fuse (`loadCpu`).
  APMPObjectManager* manager = runtime_->objectManager();
  manager->restartFuse();
  collectWhenDue(true);
  const APMPRuntimeLimits& limits = manager->limits();
  manager->restartFuse(limits.loadCpu > platform::Duration::zero()
                           ? std::min(limits.cpu, limits.loadCpu)
                           : limits.cpu);
  // The program is read in place, never copied: it may be megabytes.
  APMPBMessageItems<APMPBRuntimeEntity> statements =
      APMPBMessageGetItems<APMPBRuntimeEntity>(program, APMPBProgram::kInstructions);
  V result = runtime_->executeStatements(statements.span(), &e);
  if (!e.isSet() && result.isControl()) {
    APMPSetEditingError(&e, kAPMPEditingErrorControlAtTopLevel);
  }
  if (!e.isSet()) {
    std::optional<const APMPBOgtActivities> activities =
        APMPBMessageBorrowMessage<APMPBOgtActivities>(program, APMPBProgram::kActivities);
    if (activities.has_value()) {
      for (const APMPBOgtActivity& activity :
           APMPBMessageGetItems<APMPBOgtActivity>(*activities, APMPBOgtActivities::kActivities)) {
        if (!loadActivity(activity, &e)) break;
      }
    }
  }
  // A load is never run again: what it overwrote is not kept.
  runtime_->objectManager()->forgetRun();
  runtime_->collectGarbage();
  APMPCheckHeld(*manager->memoryBudget());
  if (e.isSet()) {
    if (error != nullptr) *error = e.toError();
    return false;
  }
  return true;
}

bool APMPRulesEventEditing::collectWhenDue(bool atStart) {
  APMPObjectManager* manager = runtime_->objectManager();
  // A collection the fuse cut goes on from where it stopped, before and after every run, until it
  // ends; it began before the run, so what the runs made since may stay.
  if (manager->collectionUnderWay()) {
    runtime_->collectGarbage();
    return false;
  }
  // A run that would be refused for memory, or whose room the garbage takes, collects first, due
  // or not.
  if ((atStart && (manager->memoryStarved() || manager->roomShort())) || manager->collectionDue()) {
    return runtime_->collectGarbage();
  }
  manager->freeLeftovers();
  return false;
}

bool APMPRulesEventEditing::loadActivity(const APMPBOgtActivity& activity, APMPError* error) {
  APMPObjectManager* manager = runtime_->objectManager();
  V name = manager->makeString(
      APMPUtf16(APMPBMessageGetString(activity, APMPBOgtActivity::kName).value_or("")), error);
  if (error->isSet()) return false;
  for (const APMPBRuntimeEntity& ruleStatement :
       APMPBMessageGetItems<APMPBRuntimeEntity>(activity, APMPBOgtActivity::kData)) {
    V rule =
        runtime_->executeStatements(std::span<const APMPBRuntimeEntity>(&ruleStatement, 1), error);
    if (error->isSet()) return false;
    if (!rule.isMap()) {
      APMPSetEditingError(error, kAPMPEditingErrorRuleNotAMap);
      return false;
    }
    if (!registerRule(name, rule, error)) return false;
  }
  return true;
}

bool APMPRulesEventEditing::registerRule(const V& activityName, const V& rule, APMPError* error) {
  APMPScope* scope = runtime_->getRunScope();
  V function = scope->valueForName(activityName.stringPayload());
  if (!function.isFunction()) {
    APMPSetEditingError(error, kAPMPEditingErrorActivityNotAFunction);
    return false;
  }
  function.asFunction()->invokeWithArguments(std::span<const V>(&rule, 1), scope, error);
  return !error->isSet();
}

bool APMPRulesEventEditing::handleEvent(const APMPEvent& event, platform::Error* error) {
  APMPObjectManager* manager = runtime_->objectManager();
  context_.setInputEvent(event);
  hostBytes_ = 0;
  // The collection the event starts with runs under a fuse of its own, and the event's fuse
  // starts after it: what the collection takes never counts against the program's own work. With
  // nothing to collect or free (what collectWhenDue looks at), no fuse is armed for it (one
  // processor-time reading an event).
  if (manager->collectionPending() || manager->memoryStarved() || manager->roomShort() ||
      manager->collectionDue()) {
    manager->restartFuse();
    collectWhenDue(true);
  }
  runtime_->resetInstructionCount();
  // What the try takes is read only when it may be run again (it began with garbage), and on the
  // monotonic clock, which is read without a system call: a thread's processor time never passes
  // the wall time that went by, so the wall time from here bounds what the try, and the collection
  // after it, spent. Reading the thread's processor time here took a system call on every such
  // event (a third of an edited event's time) for the few that are refused.
  const std::shared_ptr<platform::Clock>& clock = manager->limits().clock;
  const platform::Duration allowed = manager->limits().cpu;
  const bool timed =
      clock != nullptr && allowed > platform::Duration::zero() && manager->runBeganWithGarbage();
  const platform::MonotonicTime tryStart =
      timed ? clock->monotonicNow() : platform::MonotonicTime();
  manager->journalRun();
  APMPError e;
  triggerCallbacks(runtime_->getRunScope(), &e);
  manager->noteRunEnded();
  // Refused for memory while garbage that no collection had looked at was charged when the run
  // began (never after a whole collection): the refusal may be of memory the program no longer
  // holds. When all the refused try changed of the
  // program's state can be undone (APMPObjectManager::runCanBeUndone), it is: what the try
  // overwrote is put back, its edits and created events dropped (the event as handed in), and
  // the program's state is again what it was before the event. Then a full collection and the
  // event once more, both within what is left of the event's time (below); refused again, it is
  // memory the program holds. So the program sees the event once, whatever the collection
  // managed. A try that changed what cannot be undone (a list or a map it did not make, a line
  // logged) keeps what it did and fails: the next event starts with a collection (roomShort).
  const bool refusedBesideGarbage =
      e.isSet() && manager->runRefusedForMemory() && manager->runBeganWithGarbage();
  if (refusedBesideGarbage && !manager->runCanBeUndone()) {
    // Told apart from a refusal for memory the program holds, which returns the same code.
    ++keptEffectsRefusals_;
    platform::log(platform::LogLevel::kWarning,
                  "Event editing: an event refused for memory beside garbage changed what cannot "
                  "be undone; it keeps its effects and is not run again");
  }
  if (refusedBesideGarbage && manager->runCanBeUndone()) {
    manager->undoRun();
    context_.setInputEvent(event);
    hostBytes_ = 0;
    // The event's time holds the try and the run again: the collection before it and the run
    // share what is left of it, and start only when what is left holds another try as long as
    // the first (once the collection has taken its part, too). Else the event fails, undone.
    const platform::Duration spent =
        timed ? clock->monotonicNow() - tryStart : platform::Duration::zero();
    bool again = !timed || spent <= allowed - spent;
    if (again) {
      if (timed) {
        manager->restartFuse(allowed - spent);
      } else {
        manager->restartFuse();
      }
      runtime_->collectGarbage();
      const platform::Duration used =
          timed ? clock->monotonicNow() - tryStart : platform::Duration::zero();
      again = !timed || used + spent <= allowed;
      if (again) {
        ++memoryRetries_;
        if (timed) {
          manager->resetRun(allowed - used);
        } else {
          manager->resetRun();
        }
        e = APMPError();
        triggerCallbacks(runtime_->getRunScope(), &e);
        manager->noteRunEnded();
      }
    }
    if (!again) ++retriesOutOfTime_;
  }
  manager->forgetRun();
  collectWhenDue(false);
  APMPCheckHeld(*manager->memoryBudget());
  if (e.isSet()) {
    if (error != nullptr) *error = e.toError();
    return false;
  }
  return hasEdits() || hasCreatedEvents();
}

void APMPRulesEventEditing::triggerCallbacks(APMPScope* scope, APMPError* error) {
  APMPObjectManager* manager = runtime_->objectManager();
  V functions = V::object(manager->make<EventNativeFunctions>(this));
  handler_->editCallbacks(&callbacks_);
  bool asHandedIn = true;
  for (APMPFunctionValue* callback : callbacks_) {
    // Each edit callback works on a copy kept to undo it: the copy is work by what the programs
    // wrote into the event so far (up to kMaxHostBytesPerEvent, for each of up to 1000 callbacks).
    // Until a callback's edits are kept the output is the event as handed in, which is the copy;
    // after, the copy is written over the last one, whose storage it takes.
    if (!manager->chargeWork(hostBytes_, error)) return;
    if (!asHandedIn) savedEvent_ = context_.outputEvent();
    const APMPEvent& saved = asHandedIn ? context_.inputEvent() : savedEvent_;
    V result = callback->invokeWithArguments(std::span<const V>(&functions, 1), scope, error);
    if (error->isSet()) {
      context_.mutableOutputEvent() = saved;
      return;
    }
    int32_t status = result.isNumber() ? APMPToInt32(result.numberPayload()) : -1;
    if (status == 2 || status == -1) {
      context_.mutableOutputEvent() = saved;
    } else {
      asHandedIn = false;
    }
  }
  handler_->createCallbacks(&callbacks_);
  for (APMPFunctionValue* callback : callbacks_) {
    callback->invokeWithArguments(std::span<const V>(&functions, 1), scope, error);
    if (error->isSet()) return;
  }
}

bool APMPRulesEventEditing::hasEdits() const {
  return !APMPEventsEqual(context_.outputEvent(), context_.inputEvent());
}

void APMPInstallRulesRuntime() {
  APMPEventEditing::setFactory([] { return std::make_shared<APMPRulesEventEditing>(); });
}

platform::Value APMPEventParameterValue(std::string_view name,
                                        const std::optional<platform::Value>& existing,
                                        platform::Value value) {
  if (!value.isInt() && !value.isDouble()) return value;
  double number = value.isInt() ? static_cast<double>(*value.asInt()) : *value.asDouble();
  if (name == "_syn" || name == "_err" || name == "_el") {
    return platform::Value(APMPTruncatedInt64(number));
  }
  if (existing.has_value()) {
    if (existing->isDouble()) return value;
    if (existing->isInt()) {
      if (!name.empty() && name[0] == '_') return *existing;
      return platform::Value(APMPTruncatedInt64(number));
    }
    if (existing->isString()) return platform::Value(APMPUtf8(APMPNumberToString(number)));
  }
  return value;
}

bool APMPEventsEqual(const APMPEvent& a, const APMPEvent& b) {
  if (&a == &b) return true;
  if (std::fabs(a.timestamp() - b.timestamp()) > 2.220446049250313e-16) return false;
  if (a.name() != b.name()) return false;
  if (a.parameters().size() != b.parameters().size()) return false;
  for (const auto& [key, value] : a.parameters()) {
    auto it = b.parameters().find(key);
    if (it == b.parameters().end()) return false;
    // Values compare with their kinds: an integer never equals a floating-point number.
    if (!(value == it->second)) return false;
  }
  return true;
}
