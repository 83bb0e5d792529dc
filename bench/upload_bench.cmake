# Needs the loopback server of testing/, which exists only with the tests.
if(BUILD_TESTING)
  vellum_benchmark(upload_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/upload_bench.cc
    DEPS measurement_core platform_text testing_support privacy_blinders boringssl::crypto
         SQLite::SQLite3 ZLIB::ZLIB)
endif()
