// Under the threaded runtime a biometric reply arrives on a thread other than the caller's, as the
// real framework's does.
#include <thread>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "platform/auth/scripted_biometrics.h"
#include "platform/dispatch/runtime.h"

namespace platform::auth {
namespace {

TEST(ScriptedBiometricsThreadsTest, ReplyArrivesOnAnotherThread) {
  // Installs the threaded runtime for this test only, so the fake's reply queue runs on a worker
  // thread.
  dispatch::ScopedRuntime runtime(std::make_shared<dispatch::ThreadedRuntime>());
  ScriptedBiometrics biometrics;
  absl::Notification done;
  // Guards the two values the reply writes on the worker thread and the test reads afterwards.
  absl::Mutex mu;
  std::thread::id reply_thread;
  bool reply_success = false;
  LAContext::make()->evaluatePolicy(LAPolicy::kDeviceOwnerAuthenticationWithBiometrics, "r",
                                    [&](bool success, std::optional<LAError>) {
                                      {
                                        absl::MutexLock lock(&mu);
                                        reply_thread = std::this_thread::get_id();
                                        reply_success = success;
                                      }
                                      done.Notify();
                                    });
  // Answers index requestCount() - 1, which is 0 here, the only request.
  biometrics.succeedLatest();
  // Blocks until the reply has run; the lock below then reads its results.
  done.WaitForNotification();
  absl::MutexLock lock(&mu);
  EXPECT_NE(reply_thread, std::this_thread::get_id());
  EXPECT_TRUE(reply_success);
}

}  // namespace
}  // namespace platform::auth
