# Honest programs at the edge of the memory budget, thousands of events each on the real clock
# under the library's limits: every event must end ok (exit code 1 otherwise, in an optimised
# build). tools/rules-calibration runs it (at the smoke size in the test command's optimised step),
# and the Debug tree's benchmark smoke run prints its table only.
if(BUILD_BENCHMARKS AND BUILD_TESTING)
  vellum_benchmark(rules_honest_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rules_honest_bench.cc
    DEPS measurement_rules measurement_rules_testing
    CHECK rules_honest)
endif()
