// Whether a benchmark row judges its time against its promise: only in an optimised build. An
// unoptimised build's rows are judged on their outcome (what was taken, met, stored) and memory.
#ifndef BENCH_JUDGE_TIME_H_
#define BENCH_JUDGE_TIME_H_

namespace bench_support {

#ifdef __OPTIMIZE__
inline constexpr bool kJudgeTime = true;
#else
inline constexpr bool kJudgeTime = false;
#endif

}  // namespace bench_support

#endif  // BENCH_JUDGE_TIME_H_
