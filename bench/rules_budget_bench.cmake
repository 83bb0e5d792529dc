# The event-editing interpreter's budgets: the cost of the worst runs each budget allows, the
# loading of large programs, and the stack a nesting level takes.
if(BUILD_BENCHMARKS AND BUILD_TESTING)
  vellum_benchmark(rules_budget_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rules_budget_bench.cc
    DEPS measurement_rules measurement_rules_testing)
endif()
