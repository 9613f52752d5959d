# Unit tests of the module against recording fakes of the host and library
# calls. Include from any tests/<group>/CMakeLists.txt:
#
#   include(${CMAKE_SOURCE_DIR}/tests/fakes/module_test.cmake)
#   add_module_unit_test(frame_tests registration_test.cc prologue_test.cc)
#
# The test binary gets the module's object code, the fakes (tests/fakes/
# fakes.h), the host's real in-memory I/O (wsd_io), analytics bindings built
# with their own SOAP header/fault hooks, and GoogleTest's main.
include_guard(GLOBAL)
include(GoogleTest)

set(MODULE_FAKES_DIR ${CMAKE_CURRENT_LIST_DIR})

if(NOT TARGET module_fakes)
  # The analytics bindings for a binary of their own: the sources generated
  # in bindings/, compiled with the global hooks (no WITH_NOGLOBAL) so that
  # the test binary needs no host bindings.
  set(_tan_gen ${CMAKE_BINARY_DIR}/bindings/gen)
  set(_tan_gen_sources ${_tan_gen}/tanC.cpp ${_tan_gen}/tanServer.cpp)
  set_source_files_properties(${_tan_gen_sources} PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-Wno-error;-w")
  add_library(tan_bindings_standalone STATIC ${_tan_gen_sources} ${CMAKE_SOURCE_DIR}/bindings/params_xml.cpp
              ${CMAKE_SOURCE_DIR}/bindings/rule_out.cpp)
  add_dependencies(tan_bindings_standalone tan_bindings)
  target_compile_definitions(tan_bindings_standalone PUBLIC WITH_DOM WITH_IPV6 PRIVATE WITH_NONAMESPACES)
  target_include_directories(tan_bindings_standalone PUBLIC ${_tan_gen} ${CMAKE_SOURCE_DIR}/bindings)
  target_link_libraries(tan_bindings_standalone PUBLIC ${GSOAPXX} PkgConfig::GLIB)

  add_library(module_fakes STATIC ${MODULE_FAKES_DIR}/fakes.cpp)
  target_include_directories(module_fakes PUBLIC ${MODULE_FAKES_DIR} ${CMAKE_SOURCE_DIR}/platform
    ${CMAKE_SOURCE_DIR}/analytics_service/service ${CMAKE_SOURCE_DIR}/analytics_service/rules)
  target_link_libraries(module_fakes PRIVATE namespace_rows PUBLIC tan_bindings_standalone wsd_io analytics_helpers GTest::gtest
    PkgConfig::GLIB PkgConfig::LIBXML2 Threads::Threads)
endif()

# add_module_unit_test(<name> <sources>... [ENVIRONMENT <var=value>...]): a
# GoogleTest binary of the given sources, the module's objects and the
# fakes, registered with CTest (with that environment, if given).
function(add_module_unit_test name)
  cmake_parse_arguments(PARSE_ARGV 1 MT "" "" "ENVIRONMENT")
  add_executable(${name} ${MT_UNPARSED_ARGUMENTS} $<TARGET_OBJECTS:tan_module_code>)
  # Not target_link_libraries(tan_module_code): that would pull in the
  # module's own bindings (built without the hooks) a second time.
  target_include_directories(${name} PRIVATE
    $<TARGET_PROPERTY:tan_module_code,INCLUDE_DIRECTORIES>)
  add_dependencies(${name} tan_module_code)
  target_link_libraries(${name} PRIVATE module_fakes namespace_rows GTest::gtest_main)
  if(MT_ENVIRONMENT)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 ENVIRONMENT "${MT_ENVIRONMENT}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
  endif()
endfunction()
