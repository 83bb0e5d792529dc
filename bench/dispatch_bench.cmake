vellum_benchmark(dispatch_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dispatch_bench.cc DEPS platform_dispatch)
