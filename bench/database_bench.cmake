vellum_benchmark(database_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/database_bench.cc DEPS measurement_storage SQLite::SQLite3)
