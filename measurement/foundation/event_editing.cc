#include "measurement/foundation/event_editing.h"

#include <utility>

#include "absl/synchronization/mutex.h"
#include "measurement/foundation/event_editing_placeholder.h"
#include "measurement/foundation/monitor.h"

namespace {

struct FactorySlot {
  absl::Mutex mu;
  APMPEventEditing::Factory factory ABSL_GUARDED_BY(mu);
};

FactorySlot& factorySlot() {
  static FactorySlot* slot = new FactorySlot;
  return *slot;
}

}  // namespace

std::shared_ptr<APMPEventEditing> APMPEventEditing::init() {
  Factory factory;
  {
    FactorySlot& slot = factorySlot();
    absl::MutexLock lock(&slot.mu);
    factory = slot.factory;
  }
  if (factory) return factory();
  return std::make_shared<APMPPlaceholderEventEditing>();
}

APMPEventEditing::Factory APMPEventEditing::setFactory(Factory factory) {
  FactorySlot& slot = factorySlot();
  absl::MutexLock lock(&slot.mu);
  return std::exchange(slot.factory, std::move(factory));
}

int64_t APMPixieLogger::monitorLevel(int64_t programLevel, bool silent, bool monitored) {
  switch (programLevel) {
    case 2:
      return 8;
    case 3:
      return 7;
    case 5:
      return silent ? 5 : (monitored ? 4 : 3);
    case 6:
      return silent ? 2 : (monitored ? 1 : 0);
    default:
      return 6;
  }
}

void APMPixieLogger::logWithLevel(int64_t level, std::string_view message,
                                  const std::vector<std::string>& context, bool silent,
                                  bool monitored) {
  std::vector<APMLogContext> contexts(context.begin(), context.end());
  APMMonitor::shared()->logWithLevel(monitorLevel(level, silent, monitored), kMessageCode, message,
                                     std::move(contexts));
}
