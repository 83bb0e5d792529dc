# Every long field of the configuration message filled to its limit, each reply handed to a started
# library's fetch completion: every worker turn and the peak memory each arrival adds.
vellum_benchmark(config_reply_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_reply_bench.cc
  DEPS measurement_core measurement_data message_runtime_testing testing_support)
