# The regular-expression layer's bounds: the worst compile within the caps, back-references and
# many tiny matches under a pass's budget, and the figures the layer's unit prices are sized by.
if(BUILD_BENCHMARKS)
  vellum_benchmark(regex_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/regex_bench.cc
    DEPS platform_text platform_dispatch)
endif()
