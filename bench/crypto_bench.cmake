vellum_benchmark(crypto_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crypto_bench.cc DEPS privacy_blinders boringssl::crypto)
