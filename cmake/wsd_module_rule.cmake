# Modules see the host only through platform/: a module's code is built
# without libwsd's own headers (host/lib/), linking libwsd for its symbols
# alone (wsd_symbols, host/CMakeLists.txt). wsd_module_sees_platform_only
# (TARGET) adds the test that shows it: a file including the host's header,
# built as TARGET's code is, must stop on that include.
function(wsd_module_sees_platform_only target)
  if(NOT BUILD_TESTING)
    return()
  endif()
  set(probe ${target}_host_header_probe)
  add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/host_header_probe.cpp)
  target_include_directories(${probe} PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  target_compile_definitions(${probe} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  add_test(NAME module_sees_platform_only_${target}
           COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${probe})
  # Passes only when the build stops because the host's header is not to be
  # found (not when it fails for another reason).
  set_tests_properties(module_sees_platform_only_${target} PROPERTIES
    PASS_REGULAR_EXPRESSION "wsd_host\\.h: No such file or directory" RESOURCE_LOCK wsd_build_tree)
endfunction()
