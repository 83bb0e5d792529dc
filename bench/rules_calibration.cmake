# The event-editing interpreter's price check: every native method, statement kind, lookup
# structure and step of a handled event over generated inputs of growing size, processor time
# against what the run was charged. It fails (exit code 1) in an optimised build where an operation
# costs far more than its charge, or where a row could not run long enough to be decided; the test
# command runs it at the smoke size there, tools/rules-calibration at full size.
if(BUILD_BENCHMARKS AND BUILD_TESTING)
  vellum_benchmark(rules_calibration
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rules_calibration.cc
    DEPS measurement_rules measurement_rules_testing)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    add_test(NAME rules_calibration COMMAND rules_calibration)
    set_tests_properties(rules_calibration PROPERTIES
      ENVIRONMENT "VELLUM_BENCH_SMOKE=1" LABELS "unit" TIMEOUT 600)
  endif()
endif()
