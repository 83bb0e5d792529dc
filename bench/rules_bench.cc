// The event-editing interpreter against Lua 5.4 on the same four workloads, every budget of the
// interpreter on (the library's limits): a counted loop, string building, sorting an array with a
// program comparator, and one edited event end to end (load once, then handle an event that one
// callback renames). Each pair runs in one program, so their ratio is the figure to read.
// VELLUM_BENCH_SMOKE=1 makes the workloads small.
#include <cstdlib>
#include <string>

#include "bench/bench_support.h"
#include "benchmark/benchmark.h"
#include "measurement/rules/rules_event_editing.h"
#include "measurement/rules/testing/program_text.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

bool Smoke() { return std::getenv("VELLUM_BENCH_SMOKE") != nullptr; }

// Loop length, string pieces and array size; each fits the interpreter's instruction budget.
int LoopCount() { return Smoke() ? 1000 : 50000; }
int PieceCount() { return Smoke() ? 100 : 2000; }
int ArraySize() { return Smoke() ? 100 : 3000; }

std::string N(int n) { return std::to_string(n); }

std::string LoopProgram() {
  return R"((50 "work" (46)
              (41 "i" "s") (3 "i" 0) (3 "s" 0)
              (42 (23 (15 "i") )" +
         N(LoopCount()) + R"() (3 "i" (0 (15 "i") 1)) false
                  (46 (3 "s" (0 (15 "s") (15 "i")))))
              (36 (15 "s"))))";
}
std::string LoopLua() {
  return "function work() local s = 0 local i = 0 while i < " + N(LoopCount()) +
         " do s = s + i i = i + 1 end return s end";
}

std::string StringProgram() {
  return R"((50 "work" (46)
              (41 "i" "s") (3 "i" 0) (3 "s" "")
              (42 (23 (15 "i") )" +
         N(PieceCount()) + R"() (3 "i" (0 (15 "i") 1)) false
                  (46 (3 "s" (0 (0 (15 "s") (15 "i")) ","))))
              (36 (16 (15 "s") "length"))))";
}
std::string StringLua() {
  return "function work() local s = '' local i = 0 while i < " + N(PieceCount()) +
         " do s = s .. i .. ',' i = i + 1 end return #s end";
}

// A linear congruential sequence fills the array, the same in both languages.
std::string SortProgram() {
  return R"((50 "work" (46)
              (41 "a" "i" "x") (3 "a" (7)) (3 "i" 0) (3 "x" 7)
              (42 (23 (15 "i") )" +
         N(ArraySize()) + R"() (3 "i" (0 (15 "i") 1)) false
                  (46 (3 "x" (25 (0 (26 (15 "x") 1103) 12345) 65536))
                      (2 (15 "a") "push" (7 (15 "x")))))
              (2 (15 "a") "sort" (7 (51 "cmp" (46 "p" "q") (36 (37 (15 "p") (15 "q"))))))
              (36 (16 (15 "a") 0))))";
}
std::string SortLua() {
  return "function work() local a = {} local x = 7 for i = 1, " + N(ArraySize()) +
         " do x = (x * 1103 + 12345) % 65536 a[i] = x end "
         "table.sort(a, function(p, q) return p - q < 0 end) return a[1] end";
}

constexpr char kEditProgram[] = R"(
  (41 "register")
  (3 "register" (require "internal.registerCallback"))
  (50 "rules" (46 "rule") (register "x" (15 (16 (15 "rule") "fn")) (15 "rule")))
  (50 "rename" (46 "e")
    (22 (12 (2 (15 "e") "getEventName" (7)) "purchase")
      (46 (2 (15 "e") "setEventName" (7 "purchase_edited"))
          (2 (15 "e") "setParamValue" (7 "count" (0 (2 (15 "e") "getParamValue" (7 "count")) 1)))))
    0)
  (@activity "rules" (8 "fn" "rename" "type" "edit")))";

constexpr char kEditLua[] = R"(
  function rename(e)
    if e.name == "purchase" then
      e.name = "purchase_edited"
      e.params.count = e.params.count + 1
    end
    return 0
  end
  function handle(name, ts, value, count)
    local e = {name = name, timestamp = ts, params = {value = value, count = count, _o = "app"}}
    local ok, status = pcall(rename, e)
    return e.name, e.params.count
  end)";

// Runs `work` in the interpreter as a handled run: fresh budgets, then the collector.
// With `fused`, the runtime also has the library's fuse on this thread's processor time, read
// as the facade's runs read it (a flag a watcher raises, looked at every few evaluations).
// `units`: the loop iterations (or pieces, elements) of one run, the unit the counts are given by.
void RunRules(benchmark::State& state, const std::string& program, int64_t units,
              bool fused = false) {
  APMPRuntimeLimits limits;
  if (fused) limits.clock = platform::Clock::system();
  APMPRuntime runtime(limits);
  absl::StatusOr<std::vector<APMPBRuntimeEntity>> define = rules_testing::ParseEntities(program);
  absl::StatusOr<std::vector<APMPBRuntimeEntity>> call = rules_testing::ParseEntities("(work)");
  APMPError error;
  runtime.executeStatements(*define, &error);
  std::string shown;
  bench_support::Meter meter;
  for (auto _ : state) {
    runtime.resetInstructionCount();
    APMPRuntimeValue result = runtime.executeStatements(*call, &error);
    if (error) {
      state.SkipWithError(("rules error " + std::to_string(error.code)).c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
    runtime.collectGarbage();
  }
  meter.report(state, state.iterations() * units);
}

void RunLua(benchmark::State& state, const std::string& program, int64_t units) {
  lua_State* lua = luaL_newstate();
  luaL_openlibs(lua);
  if (luaL_dostring(lua, program.c_str()) != LUA_OK) {
    state.SkipWithError(lua_tostring(lua, -1));
    lua_close(lua);
    return;
  }
  bench_support::Meter meter;
  for (auto _ : state) {
    lua_getglobal(lua, "work");
    if (lua_pcall(lua, 0, 1, 0) != LUA_OK) {
      state.SkipWithError(lua_tostring(lua, -1));
      break;
    }
    benchmark::DoNotOptimize(lua_tonumber(lua, -1));
    lua_pop(lua, 1);
  }
  meter.report(state, state.iterations() * units);
  lua_close(lua);
}

void BM_Rules_CountedLoop(benchmark::State& state) { RunRules(state, LoopProgram(), LoopCount()); }
void BM_Rules_CountedLoopFused(benchmark::State& state) {
  RunRules(state, LoopProgram(), LoopCount(), true);
}
void BM_Lua_CountedLoop(benchmark::State& state) { RunLua(state, LoopLua(), LoopCount()); }
void BM_Rules_StringBuilding(benchmark::State& state) {
  RunRules(state, StringProgram(), PieceCount());
}
void BM_Lua_StringBuilding(benchmark::State& state) { RunLua(state, StringLua(), PieceCount()); }
void BM_Rules_ArraySort(benchmark::State& state) { RunRules(state, SortProgram(), ArraySize()); }
void BM_Lua_ArraySort(benchmark::State& state) { RunLua(state, SortLua(), ArraySize()); }

APMPEvent BenchEvent() {
  return APMPEvent("purchase", 1000.5,
                   {{"_o", platform::Value("app")},
                    {"value", platform::Value(2.5)},
                    {"count", platform::Value(int64_t{3})}});
}

void BM_Rules_EditedEvent(benchmark::State& state) {
  APMPRulesEventEditing editing;
  platform::Error error;
  if (!editing.loadProgram(*rules_testing::ParseProgram(kEditProgram), &error)) {
    state.SkipWithError("load failed");
    return;
  }
  APMPEvent event = BenchEvent();
  for (auto _ : state) {
    bool changed = editing.handleEvent(event, &error);
    benchmark::DoNotOptimize(changed);
    benchmark::DoNotOptimize(editing.eventContext().outputEvent().name());
  }
}

void BM_Lua_EditedEvent(benchmark::State& state) {
  lua_State* lua = luaL_newstate();
  luaL_openlibs(lua);
  luaL_dostring(lua, kEditLua);
  APMPEvent event = BenchEvent();
  for (auto _ : state) {
    // The host's side too: the event's fields go in, the edited ones come back out.
    lua_getglobal(lua, "handle");
    lua_pushstring(lua, event.name().c_str());
    lua_pushnumber(lua, event.timestamp());
    lua_pushnumber(lua, *event.parameters().at("value").asDouble());
    lua_pushinteger(lua, *event.parameters().at("count").asInt());
    lua_pcall(lua, 4, 2, 0);
    APMPEvent edited = event;
    edited.setName(lua_tostring(lua, -2));
    edited.mutableParameters()["count"] = platform::Value(int64_t{lua_tointeger(lua, -1)});
    benchmark::DoNotOptimize(edited);
    lua_pop(lua, 2);
  }
  lua_close(lua);
}

BENCHMARK(BM_Rules_CountedLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rules_CountedLoopFused)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lua_CountedLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rules_StringBuilding)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lua_StringBuilding)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rules_ArraySort)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lua_ArraySort)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rules_EditedEvent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lua_EditedEvent)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
