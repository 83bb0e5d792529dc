vellum_benchmark(pipeline_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pipeline_bench.cc
  DEPS measurement_core privacy_blinders boringssl::crypto SQLite::SQLite3)
