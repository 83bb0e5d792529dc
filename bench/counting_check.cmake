# The counts beside the benchmarks' rows (bench_support.h), checked against known system calls.
vellum_benchmark(counting_check SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/counting_check.cc CHECK counting_check)
