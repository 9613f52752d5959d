# Install layout of the device (GNUInstallDirs, DESTDIR honoured) and the
# one call a service module's CMakeLists.txt makes to be installed:
#
#   wsd_install_module(tan_service POLICY tan_service.policy)
#
# Included by the top-level CMakeLists.txt before the folders, so that every
# folder sees these variables; install/ holds the install rules of the rest.
include_guard(GLOBAL)
include(GNUInstallDirs)

# The daemon loads every module file in this folder unless its settings name
# the modules (module_dir, modules); the compiled-in default is this path.
set(WSD_MODULE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/wsd/modules" CACHE STRING
  "module folder, relative to the install prefix")
# libwsd and libanalytics: a folder of the daemon's own, so that their names
# meet no other library's; the programs and modules find them by RUNPATH.
set(WSD_LIB_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/wsd" CACHE STRING
  "folder of libwsd and libanalytics, relative to the install prefix")
set(WSD_LIBEXEC_INSTALL_DIR "${CMAKE_INSTALL_LIBEXECDIR}/wsd" CACHE STRING
  "folder of the sample rule provider, relative to the install prefix")
set(WSD_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "systemd system unit folder, relative to the install prefix")
set(WSD_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING
  "systemd-sysusers folder, relative to the install prefix")
set(WSD_STATE_DIR "/var/lib/wsd" CACHE STRING
  "the daemon's state folder (its state_dir setting; the unit's StateDirectory)")
set(WSD_USER "wsd" CACHE STRING "account the daemon and the sample provider run as")

foreach(v MODULE_INSTALL_DIR LIB_INSTALL_DIR LIBEXEC_INSTALL_DIR SYSTEMD_UNIT_DIR SYSUSERS_DIR)
  if(IS_ABSOLUTE "${WSD_${v}}")
    set(WSD_${v}_FULL "${WSD_${v}}")
  else()
    set(WSD_${v}_FULL "${CMAKE_INSTALL_PREFIX}/${WSD_${v}}")
  endif()
endforeach()

# Readiness: sd_notify when libsystemd is there (Type=notify), else the
# daemon's ready file, which the unit waits for.
option(WSD_WITH_SYSTEMD "tell systemd when the daemon serves (needs libsystemd)" ON)
set(WSD_HAVE_SYSTEMD OFF)
if(WSD_WITH_SYSTEMD)
  pkg_check_modules(SYSTEMD IMPORTED_TARGET libsystemd)
  if(SYSTEMD_FOUND)
    set(WSD_HAVE_SYSTEMD ON)
  else()
    message(STATUS "libsystemd not found: wsd.service waits for the daemon's ready file")
  endif()
endif()

# Installed programs and modules find the project's shared libraries in
# their private folder, which the loader does not search.
set(WSD_INSTALL_RPATH "${WSD_LIB_INSTALL_DIR_FULL}")

# wsd_module_policy(target file): the access policy of a module
# (docs/access-policy.md), copied beside the built module as NAME.policy,
# where the daemon reads it when it loads NAME.so. A module without one has
# all its operations refused.
function(wsd_module_policy target file)
  get_filename_component(src "${file}" ABSOLUTE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  get_target_property(dir ${target} LIBRARY_OUTPUT_DIRECTORY)
  if(NOT dir)
    set(dir ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  configure_file("${src}" "${dir}/${name}.policy" COPYONLY)
endfunction()

# wsd_install_module(target POLICY file): a service module, built as NAME.so
# (no "lib" prefix) and installed into the module folder, where the daemon
# finds it, with its access policy beside it as NAME.policy.
function(wsd_install_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "POLICY" "")
  if(NOT arg_POLICY)
    message(FATAL_ERROR "wsd_install_module(${target}): a module is installed with its access policy (POLICY file)")
  endif()
  set_target_properties(${target} PROPERTIES PREFIX "" INSTALL_RPATH "${WSD_INSTALL_RPATH}")
  # Every name the module uses is found at link time: a call libwsd or
  # libanalytics does not export (see their kept lists) fails the build
  # here rather than the module's loading. (Not with sanitizers, whose
  # runtime is the program's.)
  if(NOT SANITIZE AND NOT WSD_FUZZ)
    target_link_options(${target} PRIVATE -Wl,-z,defs)
  endif()
  wsd_module_policy(${target} "${arg_POLICY}")
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  get_filename_component(src "${arg_POLICY}" ABSOLUTE)
  install(TARGETS ${target} LIBRARY DESTINATION ${WSD_MODULE_INSTALL_DIR} COMPONENT daemon
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  install(FILES "${src}" DESTINATION ${WSD_MODULE_INSTALL_DIR} RENAME ${name}.policy COMPONENT daemon)
endfunction()
