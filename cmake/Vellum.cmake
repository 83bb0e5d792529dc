# Build helpers shared by every folder.
#
# vellum_library(<target> [DEPS ...] [PRIVATE_DEPS ...])
#   One static library of the folder's sources: every *.cc and *.c except tests (*_test.cc), benchmarks
#   (*_bench.cc) and program entry points (main.cc). Headers are included by their path from the
#   project root ("platform/dispatch/queue.h"), and from the build tree for generated headers.
#
# vellum_tests(<target> [DEPS ...] [THREADS] [THREAD_SOURCES ...])
#   One GoogleTest program <target>_test of the folder's *_test.cc files. THREADS labels the whole
#   program "threads"; THREAD_SOURCES moves the named files into a second program,
#   <target>_threads_test, labelled "threads". Labelled programs are built and run again in the
#   ThreadSanitizer build (target `thread_tests`, `ctest -L threads`).

set_property(GLOBAL PROPERTY VELLUM_THREAD_TEST_TARGETS "")
set_property(GLOBAL PROPERTY VELLUM_TEST_PROGRAMS "")

# The most any test (a row, or the suites one process runs) may take before ctest ends it: the
# test command's own limit, so that a hung row ends its stage as a row alone would, with the stage
# table printed, rather than by whatever kills the command.
set(VELLUM_TEST_TIMEOUT_CAP 600 CACHE STRING "The most seconds any one test may take")

# With VELLUM_PRECOMPILED_HEADERS, the headers nearly every source includes are parsed once a build
# into one precompiled header (two: the test programs' adds GoogleTest's), which every library,
# test program and benchmark loads instead of parsing them again: with one unity batch a target,
# parsing them was 2-4 s of every target's compile. Clang only (GCC's precompiled headers are
# slower to load than the headers are to parse), and every source of a build must share its
# compile options, which the build's global flags give (a sanitizer or an optimisation level of its
# own would need a header of its own). A source that forgets one of these includes still compiles
# here: a build without the option (every developer's default, and the optimised build of
# tools/test) does not.
set(VELLUM_PRECOMPILED_LIBRARY_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <deque> <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <set>
  <span> <sstream> <string> <string_view> <thread> <utility> <variant> <vector>
  <absl/base/thread_annotations.h> <absl/status/status.h> <absl/status/statusor.h>
  <absl/strings/str_cat.h> <absl/synchronization/mutex.h>)

function(vellum_precompiled_header_donors)
  if(NOT VELLUM_PRECOMPILED_HEADERS)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELLUM_PRECOMPILED_HEADERS is for clang builds")
  endif()
  # A C source too: a target with C sources (the generated message code) loads a C header of its
  # own, which must exist.
  set(sources ${PROJECT_BINARY_DIR}/vellum_precompiled.cc ${PROJECT_BINARY_DIR}/vellum_precompiled.c)
  foreach(source IN LISTS sources)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "/* Holds the precompiled headers the build's targets load. */\n")
    endif()
  endforeach()
  # One language's headers: each "<name>" in a generator expression of its own, its closing
  # bracket written $<ANGLE-R> so that it does not close the expression.
  set(library_headers "")
  foreach(header IN LISTS VELLUM_PRECOMPILED_LIBRARY_HEADERS)
    string(REGEX REPLACE ">$" "$<ANGLE-R>" header "${header}")
    list(APPEND library_headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  set(c_headers "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
  add_library(vellum_precompiled STATIC ${sources})
  target_link_libraries(vellum_precompiled PRIVATE absl::status absl::statusor absl::strings
    absl::synchronization)
  target_precompile_headers(vellum_precompiled PRIVATE ${library_headers} ${c_headers})
  # No time stamp in the header, so that a compiler cache can reuse what loads it.
  target_compile_options(vellum_precompiled PRIVATE -Xclang -fno-pch-timestamp)
  if(VELLUM_FUZZ AND VELLUM_FUZZED_LIBRARY_OPTIONS)
    # The same header for the libraries the fuzz targets link, made with their options, which a
    # header must share with every source that loads it (an -O1 source refuses one made at -O0).
    add_library(vellum_precompiled_fuzzed STATIC ${sources})
    target_link_libraries(vellum_precompiled_fuzzed PRIVATE absl::status absl::statusor
      absl::strings absl::synchronization)
    target_precompile_headers(vellum_precompiled_fuzzed PRIVATE ${library_headers} ${c_headers})
    target_compile_options(vellum_precompiled_fuzzed PRIVATE -Xclang -fno-pch-timestamp
      ${VELLUM_FUZZED_LIBRARY_OPTIONS})
  endif()
  if(BUILD_TESTING)
    add_library(vellum_precompiled_tests STATIC ${sources})
    target_link_libraries(vellum_precompiled_tests PRIVATE absl::status absl::statusor
      absl::strings absl::synchronization GTest::gmock GTest::gtest)
    target_precompile_headers(vellum_precompiled_tests PRIVATE ${library_headers}
      "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>"
      "$<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h$<ANGLE-R>>" ${c_headers})
    target_compile_options(vellum_precompiled_tests PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()

function(_vellum_precompiled_headers target donor)
  if(VELLUM_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()

function(vellum_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    list(FILTER sources EXCLUDE REGEX "(_test|_bench)\\.cc$")
    list(FILTER sources EXCLUDE REGEX "/main\\.cc$")
  endif()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    set_property(GLOBAL APPEND PROPERTY VELLUM_LIBRARIES ${target})
    if(VELLUM_FUZZ AND VELLUM_FUZZED_LIBRARY_OPTIONS)
      # Options and header decided once every target is known (vellum_finish_fuzz_targets).
    elseif(CMAKE_BUILD_TYPE STREQUAL "Debug" AND target IN_LIST VELLUM_OPTIMISED_LIBRARIES)
      # Optimised in a Debug build (see VELLUM_OPTIMISED_LIBRARIES); not loading the shared header,
      # which was made without optimisation.
      target_compile_options(${target} PRIVATE -O1)
    else()
      _vellum_precompiled_headers(${target} vellum_precompiled)
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(_vellum_test_program name sources deps labels)
  # Each row's time limit is a ceiling against hanging, never a judge of speed: an instrumented
  # build runs a row several times slower than a plain one, and a shared machine slower again.
  set(timeout 300)
  if(ENABLE_SANITIZERS OR ENABLE_TSAN)
    set(timeout 900)
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${deps} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  _vellum_precompiled_headers(${name} vellum_precompiled_tests)
  # Rows are listed once the program is linked (cmake/GTestSuites.cmake): a suite's rows run in one
  # process, a row of tools/test-costs.txt (the long ones) in its own. A change to either file lists
  # them again.
  set(alone ${PROJECT_SOURCE_DIR}/tools/test-costs.txt)
  set(lister ${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake)
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
  string(REPLACE ";" "," label_arg "${labels}")
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS ${ctest_file}
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${name}> -D CTEST_FILE=${ctest_file}
      -D WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR} -D TIMEOUT=${timeout}
      -D TIMEOUT_CAP=${VELLUM_TEST_TIMEOUT_CAP} -D LABELS=${label_arg} -D ALONE_FILE=${alone}
      -P ${lister}
    VERBATIM)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${alone} ${lister})
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n  include(\"${ctest_file}\")\nelse()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  if("threads" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY VELLUM_THREAD_TEST_TARGETS ${name})
  endif()
  set_property(GLOBAL APPEND PROPERTY VELLUM_TEST_PROGRAMS ${name})
endfunction()

# Links the check of every kept answer of the measurement library against a fresh one
# (measurement/foundation/kept_answers.h, testing/kept_answers_check.cc) into each named test
# program that this build makes: a difference fails the row that was running.
function(vellum_check_kept_answers)
  foreach(program IN LISTS ARGN)
    if(TARGET ${program})
      target_link_libraries(${program} PRIVATE measurement_kept_answers_check)
    endif()
  endforeach()
endfunction()

function(vellum_tests target)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "THREADS" "" "DEPS;THREAD_SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  set(thread_sources "")
  foreach(src IN LISTS ARG_THREAD_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    if(EXISTS ${abs})
      list(REMOVE_ITEM sources ${abs})
      list(APPEND thread_sources ${abs})
    endif()
  endforeach()
  set(labels unit)
  if(ARG_THREADS)
    set(labels unit threads)
  endif()
  if(sources)
    _vellum_test_program(${target}_test "${sources}" "${target};${ARG_DEPS}" "${labels}")
  endif()
  if(thread_sources)
    _vellum_test_program(${target}_threads_test "${thread_sources}" "${target};${ARG_DEPS}"
      "unit;threads")
  endif()
endfunction()

# vellum_benchmark(<name> SOURCES ... DEPS ... [CHECK <test> [CHECK_ENVIRONMENT <VAR=value>...]]):
# a Google Benchmark program in bench/. With CHECK, a program whose exit code is a verdict
# (bench/verdicts.h): in an optimised build with tests, ctest runs it as <test> at the smoke size,
# with CHECK_ENVIRONMENT besides.
function(vellum_benchmark name)
  if(NOT BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CHECK" "SOURCES;DEPS;CHECK_ENVIRONMENT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  _vellum_precompiled_headers(${name} vellum_precompiled)
  set_property(GLOBAL APPEND PROPERTY VELLUM_BENCHMARKS ${name})
  if(ARG_CHECK AND BUILD_TESTING AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    set(environment VELLUM_BENCH_SMOKE=1 ${ARG_CHECK_ENVIRONMENT})
    add_test(NAME ${ARG_CHECK} COMMAND ${name})
    set_tests_properties(${ARG_CHECK} PROPERTIES
      ENVIRONMENT "${environment}" LABELS "unit" TIMEOUT 600)
  endif()
endfunction()

# vellum_fuzzer(<target> SOURCE <file> DEPS ... [ENTRY_SOURCES ...]): a libFuzzer program, built only
# with VELLUM_FUZZ (clang; tools/fuzz-configure). Compiled with VELLUM_FUZZED_LIBRARY_OPTIONS, as the
# code it drives. ENTRY_SOURCES (paths from the project root) names, when it drives a few functions
# of a large library (the link readers of the measurement core and data libraries), the sources
# that hold them: the target links those sources alone, compiled again for the fuzz targets with
# their options (an object library a source, shared by the targets that name it), and not their
# library, which is then compiled as without fuzzing (unless another target links it whole); DEPS
# names the libraries the driven code calls. An entry source that comes to call anything else of
# its library fails to link here, rather than pulling the rest in unseen, compiled without the
# options (whose copies of inline functions the linker could keep instead of the optimised ones).
function(vellum_fuzzer target)
  if(NOT VELLUM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SOURCE" "DEPS;ENTRY_SOURCES" ${ARGN})
  add_executable(${target} ${ARG_SOURCE})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_compile_options(${target} PRIVATE ${VELLUM_FUZZED_LIBRARY_OPTIONS} -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY VELLUM_FUZZ_TARGETS ${target})
  foreach(source IN LISTS ARG_ENTRY_SOURCES)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${source})
      message(FATAL_ERROR "${target}: entry source ${source} does not exist")
    endif()
    # Named by its whole path, so that two sources of one name in two folders stay two.
    string(MAKE_C_IDENTIFIER "${source}" entry)
    set(entry ${entry}_fuzzed)
    if(NOT TARGET ${entry})
      add_library(${entry} OBJECT ${PROJECT_SOURCE_DIR}/${source})
      target_include_directories(${entry} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
      target_link_libraries(${entry} PRIVATE ${ARG_DEPS})
      target_compile_options(${entry} PRIVATE ${VELLUM_FUZZED_LIBRARY_OPTIONS})
      if(VELLUM_FUZZED_LIBRARY_OPTIONS)
        _vellum_precompiled_headers(${entry} vellum_precompiled_fuzzed)
      endif()
    endif()
    target_link_libraries(${target} PRIVATE ${entry})
  endforeach()
endfunction()

# Sets `out` to every target of this project that `roots` link, directly or through another
# (imported targets left out), in the order first met.
function(_vellum_linked_targets out)
  set(pending ${ARGN})
  set(linked "")
  while(pending)
    list(POP_FRONT pending target)
    get_target_property(deps ${target} LINK_LIBRARIES)
    get_target_property(interface_deps ${target} INTERFACE_LINK_LIBRARIES)
    foreach(dep IN LISTS deps interface_deps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      if(TARGET ${dep} AND NOT dep IN_LIST linked)
        get_target_property(imported ${dep} IMPORTED)
        if(NOT imported)
          list(APPEND linked ${dep})
          list(APPEND pending ${dep})
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} ${linked} PARENT_SCOPE)
endfunction()

# With VELLUM_FUZZED_LIBRARY_OPTIONS: every library a fuzz target links, directly or through
# another, gets those options and the header made with them; every other library is compiled as it
# would be without them. Called once every target is known.
function(vellum_finish_fuzz_targets)
  if(NOT (VELLUM_FUZZ AND VELLUM_FUZZED_LIBRARY_OPTIONS))
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY VELLUM_LIBRARIES)
  get_property(pending GLOBAL PROPERTY VELLUM_FUZZ_TARGETS)
  _vellum_linked_targets(fuzzed ${pending})
  foreach(target IN LISTS fuzzed)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      target_compile_options(${target} PRIVATE ${VELLUM_FUZZED_LIBRARY_OPTIONS})
      if(target IN_LIST libraries)
        _vellum_precompiled_headers(${target} vellum_precompiled_fuzzed)
      endif()
    endif()
  endforeach()
  foreach(target IN LISTS libraries)
    if(NOT target IN_LIST fuzzed)
      if(CMAKE_BUILD_TYPE STREQUAL "Debug" AND target IN_LIST VELLUM_OPTIMISED_LIBRARIES)
        target_compile_options(${target} PRIVATE -O1)
      else()
        _vellum_precompiled_headers(${target} vellum_precompiled)
      endif()
    endif()
  endforeach()
endfunction()

function(vellum_finish_thread_tests)
  get_property(targets GLOBAL PROPERTY VELLUM_THREAD_TEST_TARGETS)
  add_custom_target(thread_tests)
  if(targets)
    add_dependencies(thread_tests ${targets})
  endif()
  get_property(benches GLOBAL PROPERTY VELLUM_BENCHMARKS)
  add_custom_target(benchmarks)
  if(benches)
    add_dependencies(benchmarks ${benches})
  endif()
  # The list of benchmark programs, for tools/test's smoke run.
  set(content "")
  foreach(b IN LISTS benches)
    string(APPEND content "$<TARGET_FILE:${b}>\n")
  endforeach()
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/benchmarks.txt CONTENT "${content}")
endfunction()

# A test program of a Debug build that links libraries compiled optimised (the fuzzed libraries,
# VELLUM_OPTIMISED_LIBRARIES) takes their objects ahead of its own. A template or inline function
# that a test source and such a library both use is emitted by both, and the linker keeps the copy
# it meets first: the test's own, at -O0, which the optimised library's calls then run (a
# `std::u16string` append, a vector of the interpreter's values growing: the interpreter's longest
# rows under the address sanitizer spent a third of their time in such copies). Met first, the
# library's optimised copy is kept for both. The objects are the library's own, which the program
# links anyway; its archive, later on the line, then has nothing left to give. Called once every
# target is known.
function(vellum_finish_optimised_objects_first)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  get_property(programs GLOBAL PROPERTY VELLUM_TEST_PROGRAMS)
  foreach(program IN LISTS programs)
    _vellum_linked_targets(linked ${program})
    set(optimised "")
    foreach(library IN LISTS linked)
      get_target_property(type ${library} TYPE)
      if(NOT type STREQUAL "STATIC_LIBRARY")
        continue()
      endif()
      get_target_property(options ${library} COMPILE_OPTIONS)
      set(level "")
      foreach(option IN LISTS options)
        if(option MATCHES "^-O")
          set(level "${option}")
        endif()
      endforeach()
      if(level AND NOT level STREQUAL "-O0")
        list(APPEND optimised ${library})
      endif()
    endforeach()
    foreach(library IN LISTS optimised)
      target_link_options(${program} BEFORE PRIVATE "$<TARGET_OBJECTS:${library}>")
    endforeach()
  endforeach()
endfunction()
