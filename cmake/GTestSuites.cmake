# Script mode (cmake -P), run after a GoogleTest program is linked: lists its rows and writes the
# ctest file that adds them. Rows of one suite run in one process ("Suite.*"), and the program's
# short suites share one ("A.*:B.*"), since starting a program costs more than most rows (a tenth
# of a second, a third under the address sanitizer, over 1,800 rows); a row named in ALONE_FILE
# (one a second or longer in some build) runs in a process of its own, so that two cores share the
# long rows and no suite of them runs alone at the end.
#
# Every test is named by its program and its filter ("web_threads_test/ServerTest.*"): two programs
# may hold suites of one name, and a failure says which program it was. A test's time limit is that
# of its rows together, TIMEOUT a row, but never more than TIMEOUT_CAP: a hung row ends its test,
# and so its stage, as a row alone would (the test command's own limit), not after an hour.
#
# Inputs: TEST_EXECUTABLE, CTEST_FILE, WORKING_DIR, TIMEOUT (a row's), TIMEOUT_CAP (any test's),
# LABELS (";"-separated, given with "," in their place), ALONE_FILE.

cmake_minimum_required(VERSION 3.25)

foreach(var TEST_EXECUTABLE CTEST_FILE WORKING_DIR TIMEOUT TIMEOUT_CAP ALONE_FILE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "GTestSuites.cmake: ${var} is not set")
  endif()
endforeach()
string(REPLACE "," ";" labels "${LABELS}")
get_filename_component(program "${TEST_EXECUTABLE}" NAME)

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the rows of ${TEST_EXECUTABLE} failed (${result}):\n"
    "${listing}${listing_errors}")
endif()

# ALONE_FILE's lines: "name runs seconds". A row's name runs alone, with its seconds as its cost; a
# suite's ("Suite.*") gives its cost: a suite of under kShort seconds (or not named) shares a
# process with the program's other short suites, up to kGroup seconds of them, since starting a
# program under a sanitizer costs a fifth to a third of a second (about 300 such suites).
set(alone "")
set(long_suites "")
set(kShort 3)
set(kGroup 10)
if(EXISTS "${ALONE_FILE}")
  file(STRINGS "${ALONE_FILE}" alone_lines REGEX "^[^#]")
  foreach(line IN LISTS alone_lines)
    string(REGEX REPLACE "[ \t].*$" "" name "${line}")
    if(name MATCHES "^(.*)\\.\\*$")
      set(suite_name "${CMAKE_MATCH_1}")
      string(REGEX REPLACE "^.*[ \t]" "" seconds "${line}")
      string(REGEX REPLACE "\\..*$" "" whole "${seconds}")
      set(cost_${suite_name} "${seconds}")
      if(whole GREATER_EQUAL kShort)
        list(APPEND long_suites "${suite_name}")
      endif()
    else()
      list(APPEND alone "${name}")
      string(REGEX REPLACE "^.*[ \t]" "" seconds "${line}")
      set(row_cost_${name} "${seconds}")
    endif()
  endforeach()
endif()

# The listing: a suite line ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."), then its rows
# indented by two spaces ("Name" or "Name/0  # GetParam() = ..."). Lines before the first suite
# (gtest_main's greeting) are not rows.
# Value comments ("  # GetParam() = [1; 2]") are not part of a name, and brackets and semicolons
# would split CMake's list otherwise.
string(REGEX REPLACE "  # [^\n]*" "" listing "${listing}")
string(REGEX REPLACE "[][;]" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(rows_${suite} "")
    set(alone_${suite} "")
  elseif(suite AND line MATCHES "^  ([^ ]+)")
    set(row "${CMAKE_MATCH_1}")
    if(row MATCHES "^DISABLED_" OR suite MATCHES "(^|/)DISABLED_")
      continue()
    endif()
    if("${suite}.${row}" IN_LIST alone)
      list(APPEND alone_${suite} "${row}")
    else()
      list(APPEND rows_${suite} "${row}")
    endif()
  endif()
endforeach()

macro(bracket out text)
  set(${out} "[==[${text}]==]")
endmacro()

set(content "")
set(alone_names "")
set(alone_costs "")
bracket(exe "${TEST_EXECUTABLE}")
bracket(dir "${WORKING_DIR}")
# One test of suites (named by their filters, "A.*:B.*", so that ctest -R finds each), without the
# rows that run alone.
set(group "")
set(group_excluded "")
set(group_cost 0)
set(group_rows 0)
# The time limit of a test of `rows` rows.
macro(time_limit out rows)
  math(EXPR ${out} "${TIMEOUT} * ${rows}")
  if(${out} GREATER TIMEOUT_CAP)
    set(${out} ${TIMEOUT_CAP})
  endif()
endmacro()
macro(add_suites_test)
  if(group)
    string(REPLACE ";" ":" positive "${group}")
    set(filter "${positive}")
    if(group_excluded)
      string(REPLACE ";" ":" excluded "${group_excluded}")
      string(APPEND filter "-${excluded}")
    endif()
    bracket(name "${program}/${positive}")
    string(APPEND content "add_test(${name} ${exe} [==[--gtest_filter=${filter}]==])\n")
    # Its cost, for a build folder that has none measured yet: ctest starts the longest first.
    time_limit(limit ${group_rows})
    string(APPEND content "set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${dir} "
      "TIMEOUT ${limit} COST ${group_cost} LABELS [==[${labels}]==])\n")
    set(group "")
    set(group_excluded "")
    set(group_cost 0)
    set(group_rows 0)
  endif()
endmacro()
foreach(suite IN LISTS suites)
  foreach(row IN LISTS alone_${suite})
    bracket(name "${program}/${suite}.${row}")
    string(APPEND content "add_test(${name} ${exe} [==[--gtest_filter=${suite}.${row}]==])\n")
    list(APPEND alone_names "${name}")
    list(APPEND alone_costs "${row_cost_${suite}.${row}}")
  endforeach()
  if(rows_${suite})
    set(short TRUE)
    if(suite IN_LIST long_suites)
      set(short FALSE)
      add_suites_test()
    endif()
    list(APPEND group "${suite}.*")
    list(LENGTH rows_${suite} suite_rows)
    math(EXPR group_rows "${group_rows} + ${suite_rows}")
    if(alone_${suite})
      list(TRANSFORM alone_${suite} PREPEND "${suite}." OUTPUT_VARIABLE excluded)
      list(APPEND group_excluded ${excluded})
    endif()
    set(seconds 1)
    if(DEFINED cost_${suite})
      string(REGEX REPLACE "\\..*$" "" seconds "${cost_${suite}}")
    endif()
    math(EXPR group_cost "${group_cost} + ${seconds}")
    if(NOT short OR group_cost GREATER_EQUAL kGroup)
      add_suites_test()
    endif()
  endif()
endforeach()
add_suites_test()
time_limit(limit 1)
foreach(name cost IN ZIP_LISTS alone_names alone_costs)
  string(APPEND content "set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${dir} "
    "TIMEOUT ${limit} COST ${cost} LABELS [==[${labels}]==])\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
