# The vault program itself, driven for many rounds through its HTTP interface (the page's client of
# web/, built with the tests): the memory it holds once warm.
if(BUILD_TESTING)
  vellum_benchmark(soak_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/soak_bench.cc ${PROJECT_SOURCE_DIR}/web/web_test_client.cc
    DEPS web testing_support PkgConfig::CURL absl::strings nlohmann_json::nlohmann_json)
  if(TARGET soak_bench)
    add_dependencies(soak_bench marrow-vellum)
    target_compile_definitions(soak_bench PRIVATE
      MARROW_VELLUM_BINARY="$<TARGET_FILE:marrow-vellum>")
  endif()
endif()
