# Two precompiled headers shared by every target: the third-party and standard headers that
# nearly every file pulls in, and the same with GoogleTest for the test programs. Compiling
# them once instead of per target is most of what keeps a cold build short.
set(CORVANTA_PCH_HEADERS
    <asio.hpp> <msgpack.hpp> <spdlog/spdlog.h>
    <algorithm> <array> <chrono> <cstdint> <deque> <expected> <functional> <map> <memory>
    <optional> <span> <string> <string_view> <unordered_map> <unordered_set> <utility>
    <variant> <vector>)
# Written only when missing or different, so a reconfigure does not rebuild the precompiled headers.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch_anchor.cpp CONTENT "// Only here to own a precompiled header.\n")

function(corvanta_pch_target name)
  add_library(${name} STATIC ${CMAKE_BINARY_DIR}/pch_anchor.cpp)
  target_link_libraries(${name} PUBLIC ${ARGN})
  target_precompile_headers(${name} PRIVATE ${CORVANTA_PCH_HEADERS})
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
endfunction()

# The link dependencies whose headers the shared precompiled headers contain.
set(CORVANTA_PCH_DEPS Threads::Threads fmt::fmt spdlog::spdlog msgpackc-cxx)
corvanta_pch_target(corvanta_pch ${CORVANTA_PCH_DEPS})
if(CORVANTA_TESTS)
  corvanta_pch_target(corvanta_test_pch ${CORVANTA_PCH_DEPS} GTest::gtest GTest::gmock)
  target_precompile_headers(corvanta_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  # Linked into every test program: its failed assertions are printed again at its end.
  add_library(corvanta_test_recap OBJECT ${CMAKE_SOURCE_DIR}/tests/recap/failure_recap.cpp)
  target_link_libraries(corvanta_test_recap PUBLIC GTest::gtest)
  set_target_properties(corvanta_test_recap PROPERTIES UNITY_BUILD OFF)
endif()

# With CORVANTA_TEST_TIMES in the environment at configure time (scripts/measure-build sets it),
# every test runs under /usr/bin/time and appends its wall and CPU time to that file.
# Tests run at a lower priority, but for those given TIMED: they hold bounds of wall time, and
# with the cores theirs whenever they wake they need not run alone, leaving a core idle for
# minutes; the rest fill the time they spend waiting.
function(corvanta_test_launcher out name)
  cmake_parse_arguments(L "TIMED" "" "" ${ARGN})
  set(launcher "")
  if(DEFINED ENV{CORVANTA_TEST_TIMES} AND NOT "$ENV{CORVANTA_TEST_TIMES}" STREQUAL "")
    set(launcher ${CMAKE_SOURCE_DIR}/scripts/time-test $ENV{CORVANTA_TEST_TIMES} ${name})
  endif()
  if(NOT L_TIMED)
    list(APPEND launcher nice -n 10)
  endif()
  set(${out} ${launcher} PARENT_SCOPE)
endfunction()

# A test program runs as one CTest test: a process per GoogleTest case would spend most of
# the run starting sanitized processes (ten times the tests' own time).
# SHARDS n splits a long program into n CTest tests (GoogleTest's own sharding), so that
# parallel CTest runs its parts on several cores; they are started first, before the short
# programs, as a fresh build directory has no timings to order by.
# FILTER is a GoogleTest filter every part of the program runs under.
function(corvanta_add_test_program target label)
  cmake_parse_arguments(T "" "SHARDS;TIMEOUT;FILTER" "" ${ARGN})
  if(NOT T_SHARDS OR T_SHARDS LESS 2)
    corvanta_test_launcher(launcher ${target})
    add_test(NAME ${target} COMMAND ${launcher} $<TARGET_FILE:${target}>)
    set_tests_properties(${target} PROPERTIES LABELS ${label})
    if(T_TIMEOUT)
      set_tests_properties(${target} PROPERTIES TIMEOUT ${T_TIMEOUT})
    endif()
    return()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(index RANGE ${last})
    math(EXPR shown "${index} + 1")
    set(name ${target}_${shown}of${T_SHARDS})
    set(env "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}")
    if(T_FILTER)
      list(APPEND env "GTEST_FILTER=${T_FILTER}")
    endif()
    corvanta_test_launcher(launcher ${name})
    add_test(NAME ${name} COMMAND ${launcher} $<TARGET_FILE:${target}>)
    set_tests_properties(${name} PROPERTIES LABELS ${label} ENVIRONMENT "${env}" COST 1000)
    if(T_TIMEOUT)
      set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
    endif()
  endforeach()
endfunction()

# One static library per module directory, named after it with '-' turned into '_',
# and one GoogleTest executable of its *_test.cpp files.
#
#   corvanta_module(<dir> [DEPS targets-or-module-dirs...] [TEST_DEPS targets...] [PRIVATE_DIRS subdirs...]
#                   [TEST_SHARDS n] [TEST_TIMEOUT seconds])
#
# PRIVATE_DIRS are subdirectories no other module may include (scripts/check-layering checks it).
# TEST_SHARDS runs the module's test program as n CTest tests (see SHARDS above); TEST_TIMEOUT
# gives each of them longer than scripts/test's default.
#
# A dependency given as a module directory (rns-crypto) names that module's library.
function(corvanta_module dir)
  cmake_parse_arguments(M "" "TEST_SHARDS;TEST_TIMEOUT" "DEPS;TEST_DEPS;PRIVATE_DIRS" ${ARGN})
  if(CORVANTA_ONLY AND NOT dir IN_LIST CORVANTA_ONLY)
    return()
  endif()
  string(REPLACE "-" "_" lib ${dir})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  set(sources "")
  set(tests "")
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "^${CMAKE_SOURCE_DIR}/${dir}/main\\.cpp$")
      # A module's program, built by its own target.
    elseif(f MATCHES "(/|_)testing\\.cpp$")
      list(APPEND test_support ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  set(deps "")
  foreach(d IN LISTS M_DEPS)
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${d})
      string(REPLACE "-" "_" d ${d})
    endif()
    list(APPEND deps ${d})
  endforeach()
  if(CORVANTA_SHARED)
    add_library(${lib} SHARED ${sources})
  else()
    add_library(${lib} STATIC ${sources})
  endif()
  target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${lib} PUBLIC ${deps})
  target_precompile_headers(${lib} REUSE_FROM corvanta_pch)
  if(CORVANTA_TESTS AND tests)
    add_executable(${lib}_tests ${tests} ${test_support})
    target_link_libraries(${lib}_tests PRIVATE ${lib} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                          corvanta_test_recap)
    target_precompile_headers(${lib}_tests REUSE_FROM corvanta_test_pch)
    corvanta_add_test_program(${lib}_tests ${dir} SHARDS ${M_TEST_SHARDS} TIMEOUT ${M_TEST_TIMEOUT})
  endif()
endfunction()

# The measured cost of each test (tests/test-costs.txt, "name wall_s cpu_s", written from
# scripts/measure-build's figures). CTest starts the costliest first, which it does by itself
# only with the timings of an earlier run that a fresh build directory lacks. scripts/test runs
# twice as many tests as cores, since most of them wait on sockets and timers; a test that keeps
# a core busy more than half its time takes two of those slots, so no core gets more than its
# share of work. Called by each directory that adds tests, for its own.
function(corvanta_apply_test_costs)
  file(STRINGS ${CMAKE_SOURCE_DIR}/tests/test-costs.txt lines REGEX "^[^#]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE " +" ";" fields "${line}")
    list(GET fields 0 name)
    list(GET fields 1 wall)
    list(GET fields 2 cpu)
    if(TEST ${name})
      set_tests_properties(${name} PROPERTIES COST ${wall})
      math(EXPR twice "${cpu} * 2")
      if(twice GREATER wall)
        set_tests_properties(${name} PROPERTIES PROCESSORS 2)
      endif()
    endif()
  endforeach()
endfunction()
