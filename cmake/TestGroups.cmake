# Test programs run their cases in groups: one ctest entry starts the program
# once for a handful of cases (a suite, part of a large suite, or several small
# suites of one program) instead of once per case. A start under the sanitizers
# costs more than most cases, so this saves most of a test run on few cores.
#
# The groups are found when ctest starts (from the program's --gtest_list_tests,
# again whenever the program was rebuilt), so a new test needs no CMake edit.
# Entries are named `<program>:<suites>`, for example `UI:StackRows#2` (the
# second part of a split suite) or `Media:WavWriterTest+Fingerprint` (two small
# suites): `ctest -R StackRows` still selects a suite's cases.

set(TARVELLO_TEST_GROUP_CASES 12 CACHE STRING "Most test cases one ctest entry runs in one process")
set(TARVELLO_TEST_GROUP_SLOW_CASES 3 CACHE STRING
  "Most test cases per entry of a program whose cases take many seconds each")
set(TARVELLO_TEST_GROUP_TIMEOUT 600 CACHE STRING "Seconds one ctest entry of grouped cases may run")

set(_tarvello_test_groups_script ${CMAKE_CURRENT_LIST_DIR}/TestGroupsDiscover.cmake)

# tarvello_test_groups(<target> NAME <program name> [SLOW] [SLOW_SUITES <suite>...]
#                      [CASE_SECONDS <suite>=<s>...] [DISCOVERY_TIMEOUT <s>])
# SLOW (all of the program's suites) and SLOW_SUITES: cases that take many
# seconds each (real media encoded, decoded or measured). Their entries hold
# fewer cases and start before the others, so that the longest ones do not end
# a run. CASE_SECONDS: what one case of a suite takes on two cores under the
# sanitizers, for the suites far slower than the rest. A fresh build tree has
# no timings of its own and ctest starts entries in the order of their cost:
# with these the longest entries start first. They change no grouping.
# WAITING_SUITES: suites that use under half a processor while they run (they
# wait for the program they drive, the screen or the clock); an entry of such
# suites alone takes one "cpu" slot of ctest's resources, any other two, so a
# run given two slots a processor runs two waiting entries where it would run
# one busy one. They change no grouping either.
# LOCKED_SUITES: "<suite>=<lock>": the suite runs in an entry of its own that
# holds ctest's resource lock <lock>, so that no other entry holding it runs
# beside it (desktop tests that read the accessibility bus under load).
function(tarvello_test_groups target)
  cmake_parse_arguments(arg "SLOW" "NAME;DISCOVERY_TIMEOUT" "SLOW_SUITES;CASE_SECONDS;WAITING_SUITES;LOCKED_SUITES" ${ARGN})
  set(slow_suites ${arg_SLOW_SUITES})
  if(arg_SLOW)
    set(slow_suites "*")
  endif()
  if(NOT arg_NAME)
    set(arg_NAME ${target})
  endif()
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 120)
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(include_file ${base}_groups_include.cmake)
  set(tests_file ${base}_groups.cmake)
  # Read by ctest: lists the program's cases again only when the program, this
  # file or the grouping script is newer than the entries written last time.
  string(CONCAT content
    "set(_program [==[$<TARGET_FILE:${target}>]==])\n"
    "if(EXISTS \"\${_program}\")\n"
    "  if(NOT EXISTS [==[${tests_file}]==] OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN \"\${_program}\" OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR\n"
    "     NOT [==[${tests_file}]==] IS_NEWER_THAN [==[${_tarvello_test_groups_script}]==])\n"
    "    set(TARVELLO_GROUP_PROGRAM \"\${_program}\")\n"
    "    set(TARVELLO_GROUP_NAME [==[${arg_NAME}]==])\n"
    "    set(TARVELLO_GROUP_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "    set(TARVELLO_GROUP_CASES [==[${TARVELLO_TEST_GROUP_CASES}]==])\n"
    "    set(TARVELLO_GROUP_SLOW_CASES [==[${TARVELLO_TEST_GROUP_SLOW_CASES}]==])\n"
    "    set(TARVELLO_GROUP_SLOW_SUITES [==[${slow_suites}]==])\n"
    "    set(TARVELLO_GROUP_CASE_SECONDS [==[${arg_CASE_SECONDS}]==])\n"
    "    set(TARVELLO_GROUP_WAITING_SUITES [==[${arg_WAITING_SUITES}]==])\n"
    "    set(TARVELLO_GROUP_LOCKED_SUITES [==[${arg_LOCKED_SUITES}]==])\n"
    "    set(TARVELLO_GROUP_TIMEOUT [==[${TARVELLO_TEST_GROUP_TIMEOUT}]==])\n"
    "    set(TARVELLO_GROUP_DISCOVERY_TIMEOUT [==[${arg_DISCOVERY_TIMEOUT}]==])\n"
    "    set(TARVELLO_GROUP_OUTPUT [==[${tests_file}]==])\n"
    "    include([==[${_tarvello_test_groups_script}]==])\n"
    "  endif()\n"
    "  include([==[${tests_file}]==])\n"
    "else()\n"
    "  add_test([==[${arg_NAME}:NOT_BUILT]==] [==[${target}-NOT_BUILT]==])\n"
    "endif()\n")
  file(GENERATE OUTPUT ${include_file} CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
