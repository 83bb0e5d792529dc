vellum_benchmark(membership_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/membership_bench.cc
  DEPS measurement_zir privacy_private_membership privacy_blinders testing_support boringssl::crypto)
