# qr_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>] [SHARDS <n>])
# One GoogleTest executable, registered with CTest as one test, labelled with
# the name of its folder under tests/ (ctest -L rtc). With SHARDS, it is
# registered as <name>/0 ... <name>/<n-1> instead, each running every n-th
# test case (GoogleTest's sharding), so that ctest -j runs long cases side by
# side; qr_test_properties() then sets properties on all of them.
# Every test executable also joins the target tests-<folder>, so that a build
# that runs only some folders' tests builds only those (ninja tests-rtc).
function(qr_test name)
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ${QR_TEST_DEFINITIONS})
  qr_use_test_pch(${name})
  get_filename_component(_folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT TARGET tests-${_folder})
    add_custom_target(tests-${_folder})
  endif()
  add_dependencies(tests-${_folder} ${name})
  set(_tests "")
  if(T_SHARDS)
    math(EXPR _last "${T_SHARDS} - 1")
    foreach(_i RANGE 0 ${_last})
      add_test(NAME ${name}/${_i} COMMAND ${name})
      set_tests_properties(${name}/${_i} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${_i}")
      list(APPEND _tests ${name}/${_i})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set(_tests ${name})
  endif()
  set_tests_properties(${_tests} PROPERTIES LABELS ${_folder})
  if(T_TIMEOUT)
    set_tests_properties(${_tests} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
  set_property(GLOBAL PROPERTY qr_tests_of_${name} ${_tests})
endfunction()

# qr_test_properties(<name> PROPERTIES ...): set_tests_properties on every
# CTest test that qr_test(<name>) registered (its shards, or the one test).
function(qr_test_properties name)
  get_property(_tests GLOBAL PROPERTY qr_tests_of_${name})
  set_tests_properties(${_tests} ${ARGN})
endfunction()

# The definitions every test executable gets (and its precompiled header was
# made with).
set(QR_TEST_DEFINITIONS QR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QR_BINARY_DIR="${CMAKE_BINARY_DIR}")

# qr_test_pch(): the precompiled header that every test executable reuses
# (GoogleTest, GoogleMock and the standard headers the tests use most). Test
# files are ~60 % of the compile work and each spent ~2.7 s parsing these.
# Made once per build tree; qr_use_test_pch() is a no-op before it exists.
function(qr_test_pch)
  if(NOT QR_PCH OR TARGET qr_test_pch)
    return()
  endif()
  set(_src ${CMAKE_BINARY_DIR}/qr_test_pch.cc)
  if(NOT EXISTS ${_src})
    file(WRITE ${_src} "// The precompiled header's own translation unit.\n")
  endif()
  add_library(qr_test_pch STATIC ${_src})
  target_link_libraries(qr_test_pch PUBLIC GTest::gtest GTest::gmock Threads::Threads)
  target_compile_definitions(qr_test_pch PRIVATE ${QR_TEST_DEFINITIONS})
  target_precompile_headers(qr_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <functional> <map>
    <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread>
    <utility> <vector>)
endfunction()

function(qr_use_test_pch name)
  if(TARGET qr_test_pch)
    target_precompile_headers(${name} REUSE_FROM qr_test_pch)
  endif()
endfunction()
