# qr_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>] [SHARDS <n>])
# One GoogleTest executable, registered with CTest as one test, labelled with
# the name of its folder under tests/ (ctest -L rtc). With SHARDS, it is
# registered as <name>/0 ... <name>/<n-1> instead, each running every n-th
# test case (GoogleTest's sharding), so that ctest -j runs long cases side by
# side; qr_test_properties() then sets properties on all of them.
function(qr_test name)
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  get_filename_component(_folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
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
