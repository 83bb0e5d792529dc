vellum_benchmark(audience_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/audience_bench.cc DEPS measurement_data)
