// A writer killed with SIGKILL in the middle of its writes must leave a database that passes its
// integrity check and holds every row it committed.
//
// The writer is this test program itself, started again with only the writer test selected and
// the database path and a pipe in its environment (a fresh process: forking a process that has
// threads and then using locks in the child is not safe). After each commit the writer reports its
// committed row count through the pipe; the parent waits for enough rows, kills it, and reopens the
// database.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/storage_test_support.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

constexpr char kDatabaseVariable[] = "VELLUM_CRASH_WRITER_DATABASE";
constexpr char kPipeVariable[] = "VELLUM_CRASH_WRITER_FD";
constexpr int kRowsPerTransaction = 25;
constexpr int64_t kRowsBeforeKill = 500;

// The event of one sequence number: a realistic raw event whose parameters carry the number.
std::shared_ptr<APMEvent> sequenceEvent(int64_t sequence) {
  return APMEvent::initWithOrigin(
      "app", false, "screen_view", 1700000000.0 + static_cast<double>(sequence), 0,
      APMParameters{
          {"sequence", APMValue(sequence)},
          {"screen", APMValue(std::string(100, static_cast<char>('a' + sequence % 26)))}});
}

// The writer: runs only when started by the test below.
TEST(CrashSafetyWriter, WritesUntilKilled) {
  const char* path = std::getenv(kDatabaseVariable);
  const char* fd = std::getenv(kPipeVariable);
  if (!path || !fd) GTEST_SKIP() << "started by CrashSafetyTest only";
  int out = std::atoi(fd);
  platform::Error error;
  auto database = APMDatabase::initWithDatabasePath(path, nullptr, &error);
  ASSERT_TRUE(database) << error.description();
  for (int64_t committed = 0;; committed += kRowsPerTransaction) {
    bool ok = database->performTransaction([&] {
      for (int i = 0; i < kRowsPerTransaction; ++i) {
        int64_t sequence = committed + i;
        if (!database->insertRawEvent(*sequenceEvent(sequence), sequence, false, nullptr)) {
          return false;
        }
      }
      return true;
    });
    ASSERT_TRUE(ok);
    int64_t total = committed + kRowsPerTransaction;
    ASSERT_EQ(::write(out, &total, sizeof total), static_cast<ssize_t>(sizeof total));
  }
}

TEST(CrashSafetyTest, AWriterKilledMidwayLosesNothingItCommitted) {
  testing_support::TempDir dir("crash-safety");
  std::string path = (dir / "duruzi-measurement.sql").string();
  // The writer's test program makes a temp container that it never removes, being killed: its
  // temp folders go into this test's folder, which goes at the end of the test.
  testing_support::ScopedEnv writerTemp("TMPDIR", dir.path().string());
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The write end is handed to the writer without close-on-exec.
  int childFd = ::fcntl(fds[1], F_DUPFD, 10);
  ASSERT_GE(childFd, 0);

  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.push_back(std::string(kDatabaseVariable) + "=" + path);
  environment.push_back(std::string(kPipeVariable) + "=" + std::to_string(childFd));
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::string filter = "--gtest_filter=CrashSafetyWriter.WritesUntilKilled";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t child;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  ::close(childFd);
  ::close(fds[1]);

  // Wait until the writer has committed enough, then kill it wherever it is.
  int64_t reported = 0;
  while (reported < kRowsBeforeKill) {
    int64_t count;
    ssize_t n = ::read(fds[0], &count, sizeof count);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof count)) << "the writer stopped early";
    reported = count;
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Counts reported between the last read and the kill.
  int64_t count;
  while (::read(fds[0], &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
    reported = count;
  }
  ::close(fds[0]);

  {
    storage_test::RawDatabase raw(path);
    EXPECT_EQ(raw.scalar("PRAGMA integrity_check"), "ok");
  }
  APMScopedMonitor log;
  platform::Error error;
  auto database = APMDatabase::initWithDatabasePath(path, nullptr, &error);
  ASSERT_TRUE(database) << error.description();
  EXPECT_FALSE(log.logged(34023)) << "the database was taken for damaged";
  // Every reported commit is there, and transactions landed whole: the events are exactly the
  // sequence 0 .. n-1, each readable.
  auto events = database->allRawEventsWithError(&error);
  ASSERT_TRUE(events) << error.description();
  int64_t rows = static_cast<int64_t>(events->size());
  EXPECT_GE(rows, reported);
  EXPECT_EQ(rows % kRowsPerTransaction, 0);
  for (int64_t i = 0; i < rows; ++i) {
    const APMRawEventData& event = (*events)[static_cast<size_t>(i)];
    EXPECT_EQ(event.metadataFingerprint(), i);
    EXPECT_EQ(event.rawEvent()->parameters().at("sequence"), APMValue(i));
  }
}

}  // namespace
