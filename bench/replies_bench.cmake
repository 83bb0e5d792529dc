# Every reader of outside bytes at its cap (the configuration, deep links, search ads, experiments,
# SKAdNetwork, Base64, URLs, the upload reader), as read and as fetched: CPU time and peak memory
# per read.
vellum_benchmark(replies_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/replies_bench.cc
  DEPS measurement_core measurement_data measurement_storage web testing_support)
