# wsd_library_exports(target list node): a shared library exports exactly
# the names its kept list holds (one a line, '#' comments), in version node
# `node`; every other symbol is local. A C++ function is kept by its name
# alone (all its overloads; the parameters differ between processors); a
# name with * is a pattern (generated serializers, one per operation). With
# BUILD_TESTING the test exports_<target> compares the built library's
# dynamic symbols (nm -D --defined-only) with the list, both ways.
#
#   wsd_library_exports(analytics ${CMAKE_CURRENT_SOURCE_DIR}/libanalytics.exports LIBANALYTICS_0)
include_guard(GLOBAL)

function(wsd_library_exports target list node)
  file(STRINGS "${list}" lines)
  set(script "${node} {\n  global:\n")
  foreach(line ${lines})
    string(REGEX REPLACE "#.*" "" name "${line}")
    string(STRIP "${name}" name)
    if(name STREQUAL "")
      continue()
    endif()
    # The C name, and the mangled one of a function at namespace scope
    # (_Z, the name's length, the name, the parameters).
    if(name MATCHES "[*]")
      string(APPEND script "    ${name};\n    _Z[0-9]*${name}*;\n")
    else()
      string(LENGTH "${name}" n)
      string(APPEND script "    ${name};\n    _Z${n}${name}*;\n")
    endif()
  endforeach()
  string(APPEND script "  local:\n    *;\n};\n")
  set(map "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  file(GENERATE OUTPUT "${map}" CONTENT "${script}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${list}")
  target_link_options(${target} PRIVATE "-Wl,--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map}")
  if(BUILD_TESTING)
    find_program(WSD_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
    add_test(NAME exports_${target}
      COMMAND ${WSD_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/check_exports.py ${CMAKE_NM} $<TARGET_FILE:${target}> "${list}")
    set_tests_properties(exports_${target} PROPERTIES LABELS install TIMEOUT 60)
  endif()
endfunction()

# wsd_module_exports(target): a loadable module of wsd exports exactly what
# the version script exports.map beside its CMakeLists.txt gives, binds its
# own calls to its own definitions, and is named TARGET.so without "lib".
function(wsd_module_exports target)
  set(map ${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
  target_link_options(${target} PRIVATE -Wl,--version-script=${map} -Wl,-Bsymbolic)
  set_target_properties(${target} PROPERTIES PREFIX "" LINK_DEPENDS ${map})
endfunction()
