vellum_benchmark(audience_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audience_bench.cc
  DEPS measurement_core measurement_data message_runtime_testing measurement_rules_testing
       testing_support)
