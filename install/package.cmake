# The Debian packages, one per install component (install/CMakeLists.txt):
#
#   wsd                  daemon    the daemon, libwsd and libanalytics (in their
#                                  private folder), the modules, settings, the
#                                  bus policy, wsd.service, the accounts
#   wsd-sample-provider  provider  the sample rule provider and its unit
#   onvif-analytics      cli       the command-line client
#   wsd-dev              dev       headers, pkg-config files, link names
#
# cd build && cpack -G DEB   (scripts/package builds them and runs lintian)
# Each package carries the copyright file and a Debian changelog; the two
# with a unit carry maintainer scripts (install/debian/*.in) that enable and
# start it the way debhelper's would.
set(WSD_PACKAGE_CONTACT "wsd developers <wsd-devel@example.org>" CACHE STRING
  "Maintainer field of the Debian packages")

set(_pkg_daemon wsd)
set(_pkg_provider wsd-sample-provider)
set(_pkg_cli onvif-analytics)
set(_pkg_dev wsd-dev)
set(_unit_daemon wsd.service)
set(_unit_provider wsd-sample-provider.service)

string(TIMESTAMP _pkg_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(_pkg_gen ${CMAKE_CURRENT_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${_pkg_gen})
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/copyright.in ${_pkg_gen}/copyright COPYONLY)
foreach(c daemon provider cli dev)
  set(PKG ${_pkg_${c}})
  string(TOUPPER ${c} C)
  # /usr/share/doc/PACKAGE: copyright and a gzipped Debian changelog.
  file(WRITE ${_pkg_gen}/${PKG}.changelog
    "${PKG} (${WSD_VERSION}-1) unstable; urgency=medium\n\n"
    "  * Built from the wsd source tree.\n\n"
    " -- ${WSD_PACKAGE_CONTACT}  ${_pkg_date}\n")
  execute_process(COMMAND gzip -9nc ${_pkg_gen}/${PKG}.changelog
    OUTPUT_FILE ${_pkg_gen}/${PKG}.changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${_pkg_gen}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PKG} COMPONENT ${c})
  install(FILES ${_pkg_gen}/${PKG}.changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PKG}
    RENAME changelog.Debian.gz COMPONENT ${c})
  set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${PKG})
  set(CPACK_DEBIAN_${C}_FILE_NAME DEB-DEFAULT)
  set(extra "")
  if(_unit_${c})
    set(UNIT ${_unit_${c}})
    if(c STREQUAL "daemon")
      set(SYSUSERS yes)
    else()
      set(SYSUSERS no)
    endif()
    file(MAKE_DIRECTORY ${_pkg_gen}/${c})
    foreach(script postinst prerm postrm)
      configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/${script}.in ${_pkg_gen}/${c}/${script} @ONLY
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      list(APPEND extra ${_pkg_gen}/${c}/${script})
    endforeach()
  endif()
  set(CPACK_DEBIAN_${C}_PACKAGE_CONTROL_EXTRA "${extra}")
  set(CPACK_DEBIAN_${C}_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endforeach()
# The daemon's settings are the administrator's: dpkg keeps their changes.
file(WRITE ${_pkg_gen}/daemon/conffiles
  "${CMAKE_INSTALL_FULL_SYSCONFDIR}/wsd/wsd.conf\n${CMAKE_INSTALL_FULL_SYSCONFDIR}/wsd/users\n"
  "${CMAKE_INSTALL_FULL_SYSCONFDIR}/ws/onvif/media/media.conf\n")
list(APPEND CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA ${_pkg_gen}/daemon/conffiles)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wsd)
set(CPACK_PACKAGE_VERSION ${WSD_VERSION})
set(CPACK_PACKAGE_CONTACT "${WSD_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon provider cli dev)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# Library dependencies from the binaries (dpkg-shlibdeps); libwsd and
# libanalytics are the daemon package's own, in its private folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${WSD_LIB_INSTALL_DIR_FULL})
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "dbus")
set(CPACK_DEBIAN_DAEMON_PACKAGE_RECOMMENDS "systemd")
set(CPACK_DEBIAN_PROVIDER_PACKAGE_DEPENDS "wsd (= ${WSD_VERSION}-1)")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "wsd (= ${WSD_VERSION}-1), libglib2.0-dev, libgsoap-dev")
set(CPACK_COMPONENT_DAEMON_DESCRIPTION "ONVIF web-services daemon with its analytics service
wsd serves the ONVIF device, analytics (rule engine), event and media
services of an embedded video device over SOAP. Its analytics library
reaches rule provider applications over D-Bus.")
set(CPACK_COMPONENT_PROVIDER_DESCRIPTION "sample rule provider for the wsd analytics service
A rule provider application on the D-Bus system bus that keeps line,
field and motion rules and evaluates them on a simulated scene, as a
model for a device's own provider.")
set(CPACK_COMPONENT_CLI_DESCRIPTION "command-line client of the ONVIF analytics service
onvif-analytics lists, creates, modifies and deletes the rules of an
ONVIF analytics service and shows its rule types and options.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "development files for wsd service modules
Headers and pkg-config files for writing service modules of the wsd
daemon and rule providers for its analytics library.")
include(CPack)
