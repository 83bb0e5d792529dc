# Script mode (cmake -P), run after a GoogleTest program is linked: lists its rows and writes the
# ctest file that adds them. Rows of one suite run in one process ("Suite.*"), since starting a
# program costs more than most rows (a tenth of a second, a third under the address sanitizer, over
# 1,800 rows); a row named in ALONE_FILE (one a second or longer in some build) runs in a process of
# its own, so that two cores share the long rows and no suite of them runs alone at the end.
#
# Inputs: TEST_EXECUTABLE, CTEST_FILE, WORKING_DIR, TIMEOUT (a row's), SUITE_TIMEOUT (a suite's),
# LABELS (";"-separated, given with "," in their place), ALONE_FILE.

cmake_minimum_required(VERSION 3.25)

foreach(var TEST_EXECUTABLE CTEST_FILE WORKING_DIR TIMEOUT SUITE_TIMEOUT ALONE_FILE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "GTestSuites.cmake: ${var} is not set")
  endif()
endforeach()
string(REPLACE "," ";" labels "${LABELS}")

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

set(alone "")
if(EXISTS "${ALONE_FILE}")
  file(STRINGS "${ALONE_FILE}" alone_lines REGEX "^[^#]")
  foreach(line IN LISTS alone_lines)
    string(REGEX REPLACE "[ \t].*$" "" name "${line}")
    list(APPEND alone "${name}")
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
set(names "")
set(alone_names "")
bracket(exe "${TEST_EXECUTABLE}")
bracket(dir "${WORKING_DIR}")
foreach(suite IN LISTS suites)
  foreach(row IN LISTS alone_${suite})
    bracket(name "${suite}.${row}")
    string(APPEND content "add_test(${name} ${exe} [==[--gtest_filter=${suite}.${row}]==])\n")
    list(APPEND alone_names "${name}")
  endforeach()
  if(rows_${suite})
    set(filter "${suite}.*")
    if(alone_${suite})
      list(TRANSFORM alone_${suite} PREPEND "${suite}." OUTPUT_VARIABLE excluded)
      string(REPLACE ";" ":" excluded "${excluded}")
      string(APPEND filter "-${excluded}")
    endif()
    bracket(name "${suite}.*")
    string(APPEND content "add_test(${name} ${exe} [==[--gtest_filter=${filter}]==])\n")
    list(APPEND names "${name}")
  endif()
endforeach()
foreach(name IN LISTS alone_names)
  string(APPEND content "set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${dir} "
    "TIMEOUT ${TIMEOUT} LABELS [==[${labels}]==])\n")
endforeach()
foreach(name IN LISTS names)
  string(APPEND content "set_tests_properties(${name} PROPERTIES WORKING_DIRECTORY ${dir} "
    "TIMEOUT ${SUITE_TIMEOUT} LABELS [==[${labels}]==])\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${content}")
