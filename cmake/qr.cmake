# qr_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>] [SHARDS <n>])
# One GoogleTest executable, registered with CTest as one test, labelled with
# the name of its folder under tests/ (ctest -L rtc). With SHARDS, it is
# registered as <name>/0 ... <name>/<n-1> instead, each running every n-th
# test case (GoogleTest's sharding), so that ctest -j runs long cases side by
# side; qr_test_properties() then sets properties on all of them.
# Every test executable also joins the target tests-<folder>, so that a build
# that runs only some folders' tests builds only those (ninja tests-rtc).
#
# The tests of one build tree run in one ctest run together with those of
# the other trees (scripts/run-tests): in a sanitizer build every test name
# carries the build's name (rtc_unit_test@asan, rtc_unit_test@tsan), and
# every test has the build's label (release, asan, tsan) beside its
# folder's. QR_TEST_FOLDERS, when set, names the folders whose tests are
# registered; the executables of the others are still defined, unbuilt
# unless asked for.
if(QR_SANITIZE)
  set(QR_TEST_BUILD asan)
elseif(QR_TSAN)
  set(QR_TEST_BUILD tsan)
else()
  set(QR_TEST_BUILD release)
endif()
if(QR_TEST_BUILD STREQUAL "release")
  set(QR_TEST_SUFFIX "")
else()
  set(QR_TEST_SUFFIX "@${QR_TEST_BUILD}")
endif()
set(QR_TEST_FOLDERS "" CACHE STRING "the folders under tests/ whose tests are registered (empty: all)")

# True in `var` when tests of the current folder are registered.
function(qr_folder_registers var)
  get_filename_component(_folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(QR_TEST_FOLDERS AND NOT _folder IN_LIST QR_TEST_FOLDERS)
    set(${var} FALSE PARENT_SCOPE)
  else()
    set(${var} TRUE PARENT_SCOPE)
  endif()
endfunction()

# Registers one CTest test as qr_test does (name, labels), for a command
# that is not a GoogleTest executable of its own.
function(qr_add_test name)
  cmake_parse_arguments(T "" "" "COMMAND" ${ARGN})
  qr_folder_registers(_registers)
  if(NOT _registers)
    return()
  endif()
  get_filename_component(_folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  add_test(NAME ${name}${QR_TEST_SUFFIX} COMMAND ${T_COMMAND})
  set_tests_properties(${name}${QR_TEST_SUFFIX} PROPERTIES LABELS "${_folder};${QR_TEST_BUILD}")
  set_property(GLOBAL PROPERTY qr_tests_of_${name} ${name}${QR_TEST_SUFFIX})
endfunction()

# qr_test(name SOURCES ... LIBS ... [TIMEOUT s] [SHARDS n] [RUN_IN program]):
# a GoogleTest executable and its test (or one test per shard); RUN_IN
# starts it through that program (e.g. tests/support/in_own_netns).
function(qr_test name)
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS;RUN_IN" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ${QR_TEST_DEFINITIONS})
  qr_use_test_pch(${name})
  get_filename_component(_folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(NOT TARGET tests-${_folder})
    add_custom_target(tests-${_folder})
  endif()
  add_dependencies(tests-${_folder} ${name})
  qr_folder_registers(_registers)
  if(NOT _registers)
    return()
  endif()
  set(_tests "")
  set(_command ${T_RUN_IN} $<TARGET_FILE:${name}>)
  if(T_SHARDS)
    math(EXPR _last "${T_SHARDS} - 1")
    foreach(_i RANGE 0 ${_last})
      set(_t ${name}/${_i}${QR_TEST_SUFFIX})
      add_test(NAME ${_t} COMMAND ${_command})
      set_tests_properties(${_t} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${_i}")
      set_property(GLOBAL PROPERTY qr_tests_of_${name}/${_i} ${_t})
      list(APPEND _tests ${_t})
    endforeach()
  else()
    add_test(NAME ${name}${QR_TEST_SUFFIX} COMMAND ${_command})
    set(_tests ${name}${QR_TEST_SUFFIX})
  endif()
  set_tests_properties(${_tests} PROPERTIES LABELS "${_folder};${QR_TEST_BUILD}")
  if(T_TIMEOUT)
    set_tests_properties(${_tests} PROPERTIES TIMEOUT ${T_TIMEOUT})
  elseif(QR_TSAN)
    # What ThreadSanitizer slows down gets longer than the default 600 s.
    set_tests_properties(${_tests} PROPERTIES TIMEOUT 900)
  endif()
  set_property(GLOBAL PROPERTY qr_tests_of_${name} ${_tests})
endfunction()

# qr_test_properties(<name>... PROPERTIES ...): set_tests_properties on
# every CTest test that qr_test(<name>) or qr_add_test(<name>) registered
# (its shards, or the one test; <name>/<i> for one shard); nothing for a
# name whose folder registers no tests here.
function(qr_test_properties)
  list(FIND ARGN PROPERTIES _at)
  if(_at LESS 1)
    message(FATAL_ERROR "qr_test_properties: names, then PROPERTIES")
  endif()
  list(SUBLIST ARGN 0 ${_at} _names)
  list(SUBLIST ARGN ${_at} -1 _properties)
  set(_tests "")
  foreach(_name ${_names})
    get_property(_of GLOBAL PROPERTY qr_tests_of_${_name})
    list(APPEND _tests ${_of})
  endforeach()
  if(_tests)
    set_tests_properties(${_tests} ${_properties})
  endif()
endfunction()

# What every test on a headless GNOME desktop (tests/support/gnome-desktop)
# sets: one such desktop at a time, the ASan and TSan twins included, on two
# CPUs; and they start before any other test (COST, which CTest's record of
# earlier runs does not override): one after the other their chain is longer
# than most tests, and started last it ran on alone after everything else.
set(QR_DESKTOP_TEST_PROPERTIES RESOURCE_LOCK gnome_desktop PROCESSORS 2 COST 1000)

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
