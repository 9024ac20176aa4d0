# Run by ctest (see TestGroups.cmake): lists a test program's cases and writes
# one ctest entry per group of them.
#
# Inputs: TARVELLO_GROUP_PROGRAM, _NAME, _WORKING_DIR, _CASES and _SLOW_CASES
# (most cases per entry), _SLOW_SUITES (suites whose cases take many seconds
# each; "*" for all of the program's), _CASE_SECONDS ("<suite>=<seconds>" that
# one case of a suite takes), _WAITING_SUITES (suites that mostly wait for a
# program, a screen or the clock), _LOCKED_SUITES ("<suite>=<lock>": an entry
# of its own holding that resource lock), _TIMEOUT, _DISCOVERY_TIMEOUT, _OUTPUT
# (the file of entries).
#
# A suite of up to its limit of cases runs whole; consecutive small suites of
# the same kind share an entry while they fit; a larger suite is cut into nearly
# equal parts, so that no entry becomes the tail of a run on two cores. A slow
# case costs eight, so that a full slow entry outranks every entry of quick
# cases (12 at most): ctest starts the costly entries first. A case of a suite
# with its seconds given costs those seconds instead (a quick case takes about
# one, a slow one several), in the same entries.

cmake_policy(VERSION 3.25)

set(_program "${TARVELLO_GROUP_PROGRAM}")
set(_name "${TARVELLO_GROUP_NAME}")

# OpenBLAS and OpenMP would start spinning threads in every test process and
# every program it starts; the code under test calls them on one thread anyway.
set(ENV{OPENBLAS_NUM_THREADS} 1)
set(ENV{OMP_THREAD_LIMIT} 1)
execute_process(
  COMMAND "${_program}" --gtest_list_tests
  WORKING_DIRECTORY "${TARVELLO_GROUP_WORKING_DIR}"
  TIMEOUT ${TARVELLO_GROUP_DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE _listing
  ERROR_VARIABLE _listing_errors
  RESULT_VARIABLE _listing_result)

set(_out "")
# A session bus where none listens: without one, a program on a test's display
# would have libdbus autolaunch a bus that outlives the test (it leaves the
# test's process tree), and a developer's own desktop session is no place for
# a test's notifications and portal calls. Tests that need a bus start their own.
macro(_entry entry_name filter cost waiting)
  set(_cost ${cost})
  set(_lock "")
  if(NOT "${ARGN}" STREQUAL "")
    set(_lock " RESOURCE_LOCK [==[${ARGN}]==]")
  endif()
  # Half a processor for an entry that mostly waits, a whole one otherwise (see
  # TARVELLO_GROUP_WAITING_SUITES); used only when ctest is given the slots.
  if(${waiting})
    set(_slots 1)
  else()
    set(_slots 2)
  endif()
  string(APPEND _out
    "add_test([==[${_name}:${entry_name}]==] [==[${_program}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${_name}:${entry_name}]==] PROPERTIES"
    " WORKING_DIRECTORY [==[${TARVELLO_GROUP_WORKING_DIR}]==]"
    " TIMEOUT ${TARVELLO_GROUP_TIMEOUT} COST ${_cost} LABELS [==[${_name}]==]"
    " RESOURCE_GROUPS [==[cpu:${_slots}]==]${_lock}"
    " SKIP_RETURN_CODE 77 ENVIRONMENT [==[TARVELLO_TEST_ALL_SKIPPED_CODE=77;OPENBLAS_NUM_THREADS=1;OMP_THREAD_LIMIT=1;"
    "DBUS_SESSION_BUS_ADDRESS=unix:path=${TARVELLO_GROUP_WORKING_DIR}/no-session-bus]==])\n")
endmacro()

if(NOT _listing_result EQUAL 0)
  # The entry repeats the listing, so the run shows why it failed.
  string(APPEND _out
    "add_test([==[${_name}:LISTING_FAILED]==] [==[${_program}]==] --gtest_list_tests)\n"
    "set_tests_properties([==[${_name}:LISTING_FAILED]==] PROPERTIES TIMEOUT ${TARVELLO_GROUP_DISCOVERY_TIMEOUT}"
    " WORKING_DIRECTORY [==[${TARVELLO_GROUP_WORKING_DIR}]==])\n")
  file(WRITE "${TARVELLO_GROUP_OUTPUT}" "${_out}")
  message(WARNING "${_program} --gtest_list_tests failed (${_listing_result}):\n${_listing_errors}")
  return()
endif()

# Suite lines start in the first column ("Suite." or "Prefix/Suite/0."), case
# lines are indented; either may end in a comment ("  # GetParam() = ...").
# Characters that would split or group a CMake list are taken out first.
string(REPLACE ";" "," _listing "${_listing}")
string(REPLACE "[" "(" _listing "${_listing}")
string(REPLACE "]" ")" _listing "${_listing}")
string(REPLACE "\\" "/" _listing "${_listing}")
string(REPLACE "\n" ";" _lines "${_listing}")

set(_suites "")
set(_suite "")
foreach(_line IN LISTS _lines)
  string(REGEX REPLACE "#.*$" "" _line "${_line}")
  if(_line MATCHES "^([^ ]+)\\.[ ]*$")
    set(_suite "${CMAKE_MATCH_1}")
    if(_suite MATCHES "(^|/)DISABLED_")
      set(_suite "")
    else()
      list(APPEND _suites "${_suite}")
      set(_cases_${_suite} "")
    endif()
  elseif(_suite AND _line MATCHES "^  +([^ ]+)[ ]*$")
    set(_case "${CMAKE_MATCH_1}")
    if(NOT _case MATCHES "^DISABLED_")
      list(APPEND _cases_${_suite} "${_case}")
    endif()
  endif()
endforeach()

set(_batch_names "")
set(_batch_filter "")
set(_batch_count 0)
set(_batch_cost 0)
set(_batch_weight 1)
set(_batch_waiting TRUE)
macro(_flush_batch)
  if(_batch_count GREATER 0)
    string(REPLACE ";" "+" _joined_names "${_batch_names}")
    string(REPLACE ";" ":" _joined_filter "${_batch_filter}")
    _entry("${_joined_names}" "${_joined_filter}" ${_batch_cost} ${_batch_waiting})
  endif()
  set(_batch_names "")
  set(_batch_filter "")
  set(_batch_count 0)
  set(_batch_cost 0)
  set(_batch_waiting TRUE)
endmacro()

foreach(_suite IN LISTS _suites)
  list(LENGTH _cases_${_suite} _count)
  if(_count EQUAL 0)
    continue()
  endif()
  if("*" IN_LIST TARVELLO_GROUP_SLOW_SUITES OR _suite IN_LIST TARVELLO_GROUP_SLOW_SUITES)
    set(_limit ${TARVELLO_GROUP_SLOW_CASES})
    set(_weight 8)
  else()
    set(_limit ${TARVELLO_GROUP_CASES})
    set(_weight 1)
  endif()
  set(_case_cost ${_weight})
  foreach(_hint IN LISTS TARVELLO_GROUP_CASE_SECONDS)
    if(_hint MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL _suite)
      set(_case_cost ${CMAKE_MATCH_2})
    endif()
  endforeach()
  if(_suite IN_LIST TARVELLO_GROUP_WAITING_SUITES)
    set(_waiting TRUE)
  else()
    set(_waiting FALSE)
  endif()
  set(_suite_lock "")
  foreach(_locked IN LISTS TARVELLO_GROUP_LOCKED_SUITES)
    if(_locked MATCHES "^(.+)=(.+)$" AND CMAKE_MATCH_1 STREQUAL _suite)
      set(_suite_lock "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  if(_suite_lock)
    _flush_batch()
    math(EXPR _locked_cost "${_count} * ${_case_cost}")
    _entry("${_suite}" "${_suite}.*" ${_locked_cost} ${_waiting} ${_suite_lock})
    continue()
  endif()
  if(NOT _weight EQUAL _batch_weight)
    _flush_batch()
    set(_batch_weight ${_weight})
  endif()
  if(_count GREATER _limit)
    _flush_batch()
    math(EXPR _parts "(${_count} + ${_limit} - 1) / ${_limit}")
    # The first (count % parts) parts take one case more than the others.
    math(EXPR _size "${_count} / ${_parts} + 1")
    math(EXPR _larger "${_count} % ${_parts}")
    if(_larger EQUAL 0)
      math(EXPR _size "${_size} - 1")
    endif()
    set(_part 1)
    set(_filter "")
    set(_in_part 0)
    foreach(_case IN LISTS _cases_${_suite})
      list(APPEND _filter "${_suite}.${_case}")
      math(EXPR _in_part "${_in_part} + 1")
      if(_in_part EQUAL _size)
        string(REPLACE ";" ":" _joined_filter "${_filter}")
        math(EXPR _part_cost "${_in_part} * ${_case_cost}")
        _entry("${_suite}#${_part}" "${_joined_filter}" ${_part_cost} ${_waiting})
        if(_part EQUAL _larger)
          math(EXPR _size "${_size} - 1")
        endif()
        math(EXPR _part "${_part} + 1")
        set(_filter "")
        set(_in_part 0)
      endif()
    endforeach()
    continue()
  endif()
  math(EXPR _together "${_batch_count} + ${_count}")
  if(_together GREATER _limit)
    _flush_batch()
  endif()
  if(NOT _waiting)
    set(_batch_waiting FALSE)
  endif()
  list(APPEND _batch_names "${_suite}")
  list(APPEND _batch_filter "${_suite}.*")
  math(EXPR _batch_count "${_batch_count} + ${_count}")
  math(EXPR _batch_cost "${_batch_cost} + ${_count} * ${_case_cost}")
endforeach()
_flush_batch()

file(WRITE "${TARVELLO_GROUP_OUTPUT}" "${_out}")
