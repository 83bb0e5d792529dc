// Honest programs at the edge of the memory budget, served event after event on the real clock
// under the library's own limits (64 MiB, the 40 ms fuse), as the measurement worker runs them:
// each keeps most of its budget across events (strings, number lists, hundreds of thousands of
// small lists, maps with long keys, nested lists, strings built by concatenation) and at every
// event makes garbage, holds a peak of locals or does tens of milliseconds of its own work. Every
// event must end ok: a refusal for memory is only ever said of memory the program still holds
// after a full collection, and the fuse is only ever blown by the program's own work, never by
// the runtime's housekeeping. One exception: the first events of a new process, which build each
// row's state (the first 40), touch pages the system hands out afresh, at 20-40 us a page on a
// loaded virtual machine; an event whose peak first reaches 10-14 MiB of such pages can spend its
// fuse in the kernel. Such fuse stops are counted (fuse_stops_building) and printed, not judged:
// they are the process's start, once, not the runtime's doing. Counters: the events that failed
// otherwise (a row with any fails), the
// slowest event in the thread's processor time and the mean of those after the first 40 (which
// build each row's state), the memory held at the end and the most held
// between events, the collections that went to their end, and the events run again after a
// refusal for memory and the full collection it ran.
//
// Each row runs as the program runs it: on a serial queue of utility priority of the threaded
// dispatch runtime (the measurement worker's), whose clock fuses the facade's runs, in a process
// whose allocator keeps what it is given back as the program's does
// (platform::keepFreedMemoryForReuse), on a heap nothing warmed beforehand.
//
// Exit code 1 when a row has a failed event in an optimised build; an unoptimised build (where
// the same work takes several times its fuse) prints the table only. VELLUM_BENCH_SMOKE=1 runs a
// tenth of the events (a hundredth unoptimised); the full run (tools/rules-calibration) takes 2,000
// events a row, 1,000 for the one whose heap is hundreds of thousands of objects.
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/verdicts.h"
#include "benchmark/benchmark.h"
#include "measurement/rules/rules_event_editing.h"
#include "measurement/rules/testing/program_text.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"
#include "platform/foundation/process_allocator.h"

namespace {

using bench_support::Failures;

double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

bool Smoke() {
  const char* smoke = std::getenv("VELLUM_BENCH_SMOKE");
  return smoke != nullptr && *smoke != '\0' && *smoke != '0';
}

std::string Num(long n) { return std::to_string(n); }

// Runs `body` `count` times with "i" counting from 0 (declared by the caller).
std::string Times(const char* counter, long count, const std::string& body) {
  return std::string("(3 \"") + counter + "\" 0) (42 (23 (15 \"" + counter + "\") " + Num(count) +
         ") (3 \"" + counter + "\" (0 (15 \"" + counter + "\") 1)) false (46 " + body + "))";
}

// Makes "s" a string of 2^`doublings` units of "x".
std::string Doubled(const char* name, int doublings, const char* unit = "x") {
  const std::string n = name;
  return "(41 \"" + n + "\" \"d\") (3 \"" + n + "\" \"" + unit + "\") " +
         Times("d", doublings, "(3 \"" + n + "\" (0 (15 \"" + n + "\") (15 \"" + n + "\")))");
}

// A list of 2^`doublings` numbers made in "target", doubled in place by push.
std::string NumberList(const char* target, int doublings) {
  const std::string t = target;
  return "(3 \"" + t + "\" (7 1.5)) " +
         Times("d", doublings, "(2 (15 \"" + t + "\") \"push\" (15 \"" + t + "\"))");
}

// The whole served program: `declarations` at the top level, then an edit callback for events
// named "e" whose body is `body`; "n" counts the handled events (the body's first event is 0).
std::string Served(const std::string& declarations, const std::string& body) {
  return R"((41 "register" "n" "d" "i") (3 "register" (require "internal.registerCallback")) (3 "n" 0) )" +
         declarations + R"( (50 "edit" (46 "ev") (41 "i" "j" "l" "loc" "t" "g" "c" "b") )" + body +
         R"( (3 "n" (0 (15 "n") 1)) (36 0))
      (50 "rules" (46 "rule") (register "e" (15 "edit") (15 "rule")))
      (@activity "rules" (8 "type" "edit")))";
}

// Runs `fill` while `count` (an expression) is below `full`, then `body`.
std::string Filling(const std::string& count, long full, const std::string& fill,
                    const std::string& body) {
  return "(22 (23 " + count + " " + Num(full) + ") (46 " + fill + ") (46 " + body + "))";
}

// Whether this is an event of the tenth kind: every tenth event, the large one.
constexpr char kTenth[] = R"((12 (25 (15 "n") 10) 9))";

struct Shape {
  const char* name;
  std::string program;
  int events;
};

std::vector<Shape> Shapes() {
  std::vector<Shape> shapes;
  // Forty strings of 2^19 units kept (40 MiB, four made by each of the first ten events); then
  // each event drops a list holding a string of 2^19 units while it holds fourteen more in a local
  // list: a peak of 56 of the 64 MiB.
  const std::string strings = Doubled("s", 19) + R"( (41 "kept") (3 "kept" (7)) )";
  const std::string fillStrings =
      Times("i", 4, R"((2 (15 "kept") "push" (7 (0 (15 "s") (16 (15 "kept") "length")))))");
  shapes.push_back({"strings, a peak of locals",
                    Served(strings, Filling(R"((16 (15 "kept") "length"))", 40, fillStrings,
                                            R"((3 "l" (7 (0 (15 "s") (15 "n"))))
          (3 "loc" (7)) )" + Times("j", 14, R"((2 (15 "loc") "push" (7 (0 (15 "s") (15 "j")))))"))),
                    2000});
  // The same kept strings; nine small events, then one that holds sixteen strings of 2^19 units.
  shapes.push_back(
      {"strings, every tenth event large",
       Served(strings,
              Filling(R"((16 (15 "kept") "length"))", 40, fillStrings,
                      std::string("(22 ") + kTenth + R"( (46 (3 "loc" (7)) )" +
                          Times("j", 16, R"((2 (15 "loc") "push" (7 (0 (15 "s") (15 "j")))))") +
                          R"() (46 (3 "l" (7 (15 "n") "small")))))")),
       2000});
  // Forty lists of 2^16 numbers kept (40 MiB, four made by each of the first ten events); then
  // nine events each drop a list of 2^16 numbers, the tenth builds one of 2^19.
  shapes.push_back(
      {"number lists, every tenth event large",
       Served(
           R"((41 "kept") (3 "kept" (7)))",
           Filling(R"((16 (15 "kept") "length"))", 40,
                   Times("i", 4, NumberList("l", 16) + R"( (2 (15 "kept") "push" (7 (15 "l"))))"),
                   std::string("(22 ") + kTenth + " (46 " + NumberList("l", 19) + ") (46 " +
                       NumberList("l", 16) + "))")),
       2000});
  // 480,000 empty lists kept (20,000 made by each of the first 24 events); then each event
  // searches a text of 2^20 units for a needle of 8,192 that misses by its last unit, once to
  // thrice by the event's number, and drops 5,000 small lists: 14-33 ms of its own work.
  shapes.push_back({"480,000 empty lists, events of 14-33 ms",
                    Served(Doubled("s", 20, "a") + R"( (41 "keep" "needle") (3 "keep" (7))
                  (3 "needle" (0 (2 (15 "s") "slice" (7 0 8191)) "b")))",
                           Filling(R"((16 (15 "keep") "length"))", 480000,
                                   Times("i", 20000, R"((2 (15 "keep") "push" (7 (7))))"),
                                   R"((3 "t" 0) (42 (23 (15 "t") (0 1 (25 (15 "n") 3)))
                                (3 "t" (0 (15 "t") 1)) false
                                (46 (2 (15 "s") "indexOf" (7 (15 "needle"))))) )" +
                                       Times("i", 5000, R"((3 "g" (7 1 2)))"))),
                    1024});
  // 680,000 empty lists kept (20,000 made by each of the first 34 events), at the edge of the
  // memory budget (marking them takes 20-40 ms on a loaded machine, about the fuse); then each
  // event drops 5,000 small lists, or, idle, makes nothing but its own scope.
  const std::string kept680 = R"((41 "keep") (3 "keep" (7)))";
  const std::string fill680 = Times("i", 20000, R"((2 (15 "keep") "push" (7 (7))))");
  shapes.push_back({"680,000 empty lists",
                    Served(kept680, Filling(R"((16 (15 "keep") "length"))", 680000, fill680,
                                            Times("i", 5000, R"((3 "g" (7 1 2)))"))),
                    1024});
  shapes.push_back(
      {"680,000 empty lists, idle events",
       Served(kept680, Filling(R"((16 (15 "keep") "length"))", 680000, fill680, "(3 \"g\" 0)")),
       1024});
  // A map of 4,800 keys of 4,096 units kept (each a string of 8 KiB and the map's entry, 38 MiB;
  // 600 written by each of the first eight events); then each event writes 200 such keys into a
  // map it drops, every tenth event 800, and one more into the kept map in place of another's
  // value.
  shapes.push_back(
      {"maps with long keys",
       Served(Doubled("k", 12, "k") + R"( (41 "m" "filled") (3 "m" (8)) (3 "filled" 0))",
              Filling(R"((15 "filled"))", 4800,
                      Times("i", 600,
                            R"((43 (15 "m") (0 (15 "k") (0 (15 "filled") (15 "i"))) (15 "i")))") +
                          R"( (3 "filled" (0 (15 "filled") 600)))",
                      std::string(R"((3 "t" (8)) (3 "c" (22 )") + kTenth + R"( 800 200)) (3 "i" 0)
                 (42 (23 (15 "i") (15 "c")) (3 "i" (0 (15 "i") 1)) false
                        (46 (43 (15 "t") (0 (0 (0 (15 "k") (15 "n")) "-") (15 "i")) 1)))
                 (43 (15 "m") (0 (15 "k") (25 (15 "n") 4800)) (15 "n")))")),
       2000});
  // 4,000 lists each holding eight lists of 64 numbers kept (36,000 objects, 33 MiB, 400 made by
  // each of the first ten events); then each event drops 50 such nested lists and replaces one
  // kept.
  const std::string row =
      R"((7 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32
            33 34 35 36 37 38 39 40 41 42 43 44 45 46 47 48 49 50 51 52 53 54 55 56 57 58 59 60 61
            62 63 64))";
  const std::string nested = R"((7 (2 (15 "row") "slice" (7)) (2 (15 "row") "slice" (7))
      (2 (15 "row") "slice" (7)) (2 (15 "row") "slice" (7)) (2 (15 "row") "slice" (7))
      (2 (15 "row") "slice" (7)) (2 (15 "row") "slice" (7)) (2 (15 "row") "slice" (7))))";
  shapes.push_back({"nested lists",
                    Served(R"((41 "row" "kept") (3 "row" )" + row + R"() (3 "kept" (7)))",
                           Filling(R"((16 (15 "kept") "length"))", 4000,
                                   Times("i", 400, "(2 (15 \"kept\") \"push\" (7 " + nested + "))"),
                                   Times("i", 50, "(3 \"g\" " + nested + ")") +
                                       R"( (43 (15 "kept") (25 (15 "n") 4000) )" + nested + ")")),
                    2000});
  // Thirty-six strings of 2^19 units kept in a ring (four made by each of the first nine events);
  // then each event builds one more by concatenation (the event's number and a piece of 1,024
  // units, doubled nine times) and puts it in the ring in place of the oldest, and drops a map
  // holding a string of 2^17 units.
  shapes.push_back(
      {"strings built by concatenation",
       Served(Doubled("p", 10, "c") + " " + Doubled("s", 19) + R"( (41 "ring") (3 "ring" (7)))",
              Filling(R"((16 (15 "ring") "length"))", 36,
                      Times("i", 4,
                            R"((2 (15 "ring") "push" (7 (0 (15 "s") (16 (15 "ring") "length")))))"),
                      R"((3 "b" (0 (0 "" (15 "n")) (15 "p"))) )" +
                          Times("i", 9, R"((3 "b" (0 (15 "b") (15 "b"))))") +
                          R"( (43 (15 "ring") (25 (15 "n") 36) (15 "b"))
                              (3 "g" (8 "text" (2 (15 "s") "slice" (7 (15 "n") 131072)))))")),
       2000});
  return shapes;
}

// The events every row's state is built by at most; the mean counts those after them.
constexpr int kFillEvents = 40;

struct Outcome {
  int failed = 0;
  int firstFailed = -1;
  int code = 0;
  std::string stop;
  double slowestMs = 0;
  int stoppedWhileBuilding = 0;
  std::vector<int> failedAt;
  // Processor time of the events after the program's state was built (the fill's first 40).
  double afterFillMs = 0;
  int afterFill = 0;
  double heldMiB = 0;
  double mostHeldMiB = 0;
};

// The makers the held check found under-charging (APMPSetHeldCheck), told on the worker.
std::vector<std::string>& UnderCharged() {
  static std::vector<std::string> names;
  return names;
}
void NoteUnderCharged(const char* maker, size_t held, size_t charged) {
  if (UnderCharged().size() < 8) {
    UnderCharged().push_back(std::string(maker) + " holds " + Num(static_cast<long>(held)) +
                             " bytes, charged " + Num(static_cast<long>(charged)));
  }
}

void BM_Honest(benchmark::State& state, const Shape* shape) {
  UnderCharged().clear();
  absl::StatusOr<APMPBProgram> program = rules_testing::ParseProgram(shape->program);
  if (!program.ok()) {
    state.SkipWithError(std::string(program.status().message()).c_str());
    Failures().push_back(std::string(shape->name) + ": does not parse: " + shape->program);
    return;
  }
#ifdef NDEBUG
  const int events = Smoke() ? shape->events / 10 : shape->events;
#else
  // Unoptimised, the table decides nothing: a few events show the rows still run.
  const int events = Smoke() ? shape->events / 100 : shape->events;
#endif
  Outcome outcome;
  double retries = 0, collections = 0;
  // The measurement worker: the facade is made, loaded and handed its events there, fused on the
  // threaded runtime's clock.
  const platform::dispatch::QueuePtr worker =
      platform::dispatch::makeSerialQueue("rules_honest_bench", platform::dispatch::QoS::kUtility);
  for (auto _ : state)
    worker->sync([&] {
      APMPRulesEventEditing editing;
      APMPMemoryBudget* budget = editing.runtime().objectManager()->memoryBudget();
      platform::Error error;
      const double loadStart = ThreadCpuMs();
      retries = 0;
      if (!editing.loadProgram(*program, &error)) {
        const std::string what = "load failed after " +
                                 Num(static_cast<long>(ThreadCpuMs() - loadStart)) +
                                 " ms: " + error.description();
        Failures().push_back(std::string(shape->name) + ": " + what);
#ifdef NDEBUG
        state.SkipWithError(what.c_str());
#endif
        return;
      }
      for (int i = 0; i < events; ++i) {
        error = platform::Error();
        const double start = ThreadCpuMs();
        editing.handleEvent(APMPEvent("e", 1, {}), &error);
        const double ms = ThreadCpuMs() - start;
        outcome.slowestMs = std::max(outcome.slowestMs, ms);
        if (i >= kFillEvents) {
          outcome.afterFillMs += ms;
          ++outcome.afterFill;
        }
        outcome.mostHeldMiB =
            std::max(outcome.mostHeldMiB, static_cast<double>(budget->used()) / (1 << 20));
        const bool failed = error.code() != 0;
        // A fuse stop while the row's state is first built: the pages a new process touches
        // first (see above); reported, not judged.
        const bool building =
            failed && i < kFillEvents && editing.runtime().objectManager()->fuseBlown();
        if (building) ++outcome.stoppedWhileBuilding;
        if (failed && outcome.failedAt.size() < 5) outcome.failedAt.push_back(i);
        if (failed && !building && outcome.failed++ == 0) {
          // What stopped it: the fuse, or a budget, and what the run had spent.
          APMPObjectManager* manager = editing.runtime().objectManager();
          outcome.firstFailed = i;
          outcome.code = error.code();
          outcome.stop = std::string(manager->fuseBlown() ? "the fuse" : "a budget") + " after " +
                         Num(static_cast<long>(ThreadCpuMs() - start)) + " ms, " +
                         Num(static_cast<long>(manager->workDone())) + " work units, " +
                         Num(manager->instructionCount()) + " evaluations, " +
                         Num(static_cast<long>(budget->used() >> 20)) + " MiB held";
        }
      }
      outcome.heldMiB = static_cast<double>(budget->used()) / (1 << 20);
      retries = static_cast<double>(editing.memoryRetries());
      collections = static_cast<double>(editing.runtime().objectManager()->collectionsCompleted());
    });
  state.counters["events"] = events;
  state.counters["failed"] = outcome.failed;
  state.counters["fuse_stops_building"] = outcome.stoppedWhileBuilding;
  if (!outcome.failedAt.empty()) {
    std::string at;
    for (int i : outcome.failedAt) at += (at.empty() ? "" : ", ") + Num(i);
    std::fprintf(stderr, "%s: events that failed: %s\n", shape->name, at.c_str());
  }
  state.counters["slowest_ms"] = outcome.slowestMs;
  state.counters["mean_ms"] = outcome.afterFill > 0 ? outcome.afterFillMs / outcome.afterFill : 0;
  state.counters["held_MiB"] = outcome.heldMiB;
  state.counters["most_held_MiB"] = outcome.mostHeldMiB;
  state.counters["collections"] = collections;
  state.counters["retries"] = retries;
  // Every event ended with the held check: a maker whose texts hold more than they are charged.
  for (const std::string& under : UnderCharged()) {
    Failures().push_back(std::string(shape->name) + ": under-charged: " + under);
#ifdef NDEBUG
    state.SkipWithError(("under-charged: " + under).c_str());
#endif
  }
  if (outcome.failed > 0) {
    const std::string what = Num(outcome.failed) + " of " + Num(events) +
                             " events failed, the first event " + Num(outcome.firstFailed) +
                             " with code " + Num(outcome.code) + " (" + outcome.stop + ")";
    Failures().push_back(std::string(shape->name) + ": " + what);
#ifdef NDEBUG
    state.SkipWithError(what.c_str());
#endif
  }
}

// ---- Resident memory of texts kept until the budget refuses them ----
//
// A program that keeps texts made by one maker, a thousand an event, until the memory budget
// (64 MiB) refuses an event: the process's resident memory grows by at most the budget and a
// quarter (what the allocator takes past what it is charged, and what it keeps of the garbage the
// makers leave) and 4 MiB (the runtime and its tables). Each row runs alone in a fresh process
// (this program again, with --resident-row), so no row reuses what an earlier one left.
struct ResidentRow {
  const char* name;
  const char* make;  // one text (or list of pieces) from "base" (200 units) and the number "i"
};
const ResidentRow kResidentRows[] = {
    {"resident: texts appended to in place", R"((0 (0 (15 "base") (15 "i")) "z"))"},
    {"resident: concatenations", R"((0 (15 "base") (15 "i")))"},
    {"resident: texts from concat", R"((2 (15 "base") "concat" (7 (15 "i") "z")))"},
    {"resident: texts from join", R"((2 (7 (15 "base") (15 "i") "z") "join" (7 "-")))"},
    {"resident: pieces of split", R"((2 (0 "ab,cd,ef," (15 "i")) "split" (7 ",")))"},
    {"resident: short texts appended to", R"((0 (0 "ab" (15 "i")) "z"))"},
};
constexpr size_t kResidentSlack = size_t{4} << 20;

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// In the child: loads the row's program, keeps texts until an event is refused, and prints how
// much the resident memory grew and the budget's limit.
int RunResidentRow(size_t index) {
  const ResidentRow& row = kResidentRows[index];
  const size_t before = ResidentBytes();
  APMPRulesEventEditing editing;
  const std::string body =
      std::string(R"((41 "k") (3 "k" 0) )") +
      Times("i", 1000, std::string(R"((2 (15 "kept") "push" (7 )") + row.make + "))");
  absl::StatusOr<APMPBProgram> program = rules_testing::ParseProgram(Served(
      R"((41 "kept" "base") (3 "kept" (7)) (3 "base" "")
          (42 (23 (16 (15 "base") "length") 200) 0 false (46 (3 "base" (0 (15 "base") "0123456789")))))",
      body));
  platform::Error error;
  if (!program.ok() || !editing.loadProgram(*program, &error)) return 2;
  int refusedAt = -1;
  for (int i = 0; i < 5000 && refusedAt < 0; ++i) {
    error = platform::Error();
    editing.handleEvent(APMPEvent("e", 1, {}), &error);
    if (error.code() != 0) refusedAt = i;
  }
  const size_t limit = editing.runtime().objectManager()->limits().memoryBytes;
  std::printf("%zu %zu %d\n", ResidentBytes() - before, limit, refusedAt);
  return 0;
}

void BM_Resident(benchmark::State& state, const ResidentRow* row) {
  const size_t index = static_cast<size_t>(row - kResidentRows);
  size_t grew = 0, limit = 0;
  int refusedAt = -1;
  for (auto _ : state) {
    const std::string arg = "--resident-row=" + Num(static_cast<long>(index));
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) {
      state.SkipWithError("no path to this program");
      return;
    }
    self[n] = 0;
    const std::string command = "'" + std::string(self) + "' " + arg;
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr || std::fscanf(child, "%zu %zu %d", &grew, &limit, &refusedAt) != 3) {
      if (child != nullptr) pclose(child);
      state.SkipWithError("the row's process gave no figures");
      Failures().push_back(std::string(row->name) + ": the row's process gave no figures");
      return;
    }
    pclose(child);
  }
  state.counters["grew_MiB"] = static_cast<double>(grew) / (1 << 20);
  state.counters["budget_MiB"] = static_cast<double>(limit) / (1 << 20);
  state.counters["refused_at_event"] = refusedAt;
  std::string what;
  if (refusedAt < 0) what = "the budget never refused an event";
  if (grew > limit + limit / 4 + kResidentSlack) {
    what = "resident memory grew " + Num(static_cast<long>(grew >> 20)) + " MiB for a budget of " +
           Num(static_cast<long>(limit >> 20)) + " MiB";
  }
  if (!what.empty()) {
    Failures().push_back(std::string(row->name) + ": " + what);
#ifdef NDEBUG
    state.SkipWithError(what.c_str());
#endif
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The program's allocator settings, and its threaded dispatch runtime.
  platform::keepFreedMemoryForReuse();
  platform::dispatch::ScopedRuntime runtime(
      std::make_shared<platform::dispatch::ThreadedRuntime>());
  APMPSetHeldCheck(&NoteUnderCharged);
  constexpr char kResidentFlag[] = "--resident-row=";
  if (argc == 2 && std::strncmp(argv[1], kResidentFlag, sizeof(kResidentFlag) - 1) == 0) {
    const size_t index = std::strtoul(argv[1] + sizeof(kResidentFlag) - 1, nullptr, 10);
    return index < std::size(kResidentRows) ? RunResidentRow(index) : 2;
  }
  for (const ResidentRow& row : kResidentRows) {
    benchmark::RegisterBenchmark(row.name, BM_Resident, &row)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  static const std::vector<Shape> shapes = Shapes();
  return bench_support::RunRowsOnce(argc, argv, shapes, BM_Honest);
}
