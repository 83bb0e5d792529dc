# The event-editing interpreter's price check: every native method, statement kind, lookup
# structure and step of a handled event over generated inputs of growing size, processor time
# against what the run was charged. It fails (exit code 1) in an optimised build where an operation
# costs far more than its charge, or where a row could not run long enough to be decided; the test
# command runs it at the smoke size there, tools/rules-calibration at full size.
if(BUILD_BENCHMARKS AND BUILD_TESTING)
  vellum_benchmark(rules_calibration
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rules_calibration.cc
    DEPS measurement_rules measurement_rules_testing CHECK rules_calibration)
endif()
