# The event-editing interpreter beside Lua 5.4 running the same workloads (Debian's liblua5.4-dev;
# Lua is linked into this program only). Programs are written in the tests' text form.
if(BUILD_BENCHMARKS AND BUILD_TESTING)
  pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.4)
  vellum_benchmark(rules_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/rules_bench.cc
    DEPS measurement_rules measurement_rules_testing PkgConfig::LUA)
endif()
