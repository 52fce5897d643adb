# qr_add_header_checks()
# The target `headers` compiles every header under src/ on its own: one
# generated source per header that includes it twice (the second time proves
# the include guard). A header that leans on something its includer happened
# to include first fails here instead of in the next file that includes it.
# Each header is compiled with the usage requirements (public and private) of
# the libraries of its folder, so it may use what its own library uses.
# Not part of `all`: `make test` builds it.
function(qr_add_header_checks)
  add_custom_target(headers)
  file(GLOB _dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/src/*)
  foreach(dir ${_dirs})
    if(NOT IS_DIRECTORY ${dir} OR NOT EXISTS ${dir}/CMakeLists.txt)
      continue()
    endif()
    get_filename_component(_name ${dir} NAME)
    if(QR_ONLY AND NOT _name IN_LIST QR_ONLY)
      continue()
    endif()
    file(GLOB_RECURSE _headers RELATIVE ${CMAKE_SOURCE_DIR}/src ${dir}/*.h)
    if(NOT _headers)
      continue()
    endif()

    # The libraries the folder defines. Their imported dependencies are
    # visible only in the folder's own scope, so the check takes the
    # libraries' evaluated build properties (which include everything they
    # link) instead of linking the same targets.
    get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    set(_libs "")
    foreach(t ${_targets})
      get_target_property(_type ${t} TYPE)
      if(_type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$")
        list(APPEND _libs ${t})
      endif()
    endforeach()

    set(_sources "")
    foreach(h ${_headers})
      string(MAKE_C_IDENTIFIER ${h} _id)
      set(_cc ${CMAKE_BINARY_DIR}/header_checks/${_id}.cc)
      set(_text "#include \"${h}\"\n#include \"${h}\"\n")
      # Rewritten only when it changes, so a reconfigure rebuilds nothing.
      if(EXISTS ${_cc})
        file(READ ${_cc} _old)
      else()
        set(_old "")
      endif()
      if(NOT _old STREQUAL _text)
        file(WRITE ${_cc} ${_text})
      endif()
      list(APPEND _sources ${_cc})
    endforeach()

    set(_check headers_${_name})
    add_library(${_check} OBJECT EXCLUDE_FROM_ALL ${_sources})
    # One header a translation unit, or the check proves nothing.
    set_target_properties(${_check} PROPERTIES UNITY_BUILD OFF)
    target_include_directories(${_check} PRIVATE ${CMAKE_SOURCE_DIR}/src)
    foreach(t ${_libs})
      target_include_directories(${_check} PRIVATE $<TARGET_PROPERTY:${t},INCLUDE_DIRECTORIES>)
      target_compile_definitions(${_check} PRIVATE $<TARGET_PROPERTY:${t},COMPILE_DEFINITIONS>)
      target_compile_options(${_check} PRIVATE $<TARGET_PROPERTY:${t},COMPILE_OPTIONS>)
      # Generated headers (protocol code) exist once the library is built.
      add_dependencies(${_check} ${t})
    endforeach()
    add_dependencies(headers ${_check})
  endforeach()
endfunction()
