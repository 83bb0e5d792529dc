// A notification's life across threads: the waiter may let it go as soon as its wait returns,
// while the notifying thread is still letting go of the notification's lock. The thread sanitizer
// build reports any access it cannot order, so this row is its check that those are ordered.
#include "absl/synchronization/notification.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "gtest/gtest.h"

namespace {

TEST(NotificationTest, AWaiterMayDestroyItsNotificationAsSoonAsTheWaitReturns) {
  constexpr int kRounds = 300;
  std::atomic<absl::Notification*> handed{nullptr};
  std::atomic<bool> done{false};
  std::thread notifier([&] {
    int round = 0;
    while (!done.load(std::memory_order_acquire)) {
      absl::Notification* next = handed.exchange(nullptr, std::memory_order_acq_rel);
      if (next == nullptr) {
        std::this_thread::yield();
        continue;
      }
      // Some rounds give the waiter time to block, so its wait is woken from inside the
      // notifier's unlock rather than seen already notified.
      if (round++ % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      next->Notify();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // Each round's notification lives in the same stack slot as the one before it.
    absl::Notification notification;
    handed.store(&notification, std::memory_order_release);
    notification.WaitForNotification();
    ASSERT_TRUE(notification.HasBeenNotified());
  }
  done.store(true, std::memory_order_release);
  notifier.join();
}

}  // namespace
