# Installation and the Debian package.
#
#   cmake --install build [--prefix P]   binary, unit, example configuration, docs
#   cpack -G DEB --config build/CPackConfig.cmake
#
# Paths that land in the unit depend on the prefix, which cpack changes at
# install time, so the unit is written during installation, not at configure
# time. With the prefix /usr (the package) configuration lives in /etc/orrery,
# otherwise in <prefix>/etc/orrery.

include(GNUInstallDirs)

set(ORRERY_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS orrery RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(CODE "
  set(ORRERY_BIN_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(ORRERY_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/orrery\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(ORRERY_CONFIG_DIR /etc/orrery)
  else()
    set(ORRERY_CONFIG_DIR \"\${CMAKE_INSTALL_PREFIX}/etc/orrery\")
  endif()
  configure_file(\"${ORRERY_PACKAGING_DIR}/orrery.service.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/orrery.service\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/packaging/orrery.service\")
  file(INSTALL DESTINATION \"\${ORRERY_CONFIG_DIR}\" TYPE FILE
       FILES \"${ORRERY_PACKAGING_DIR}/config.example.yaml\" RENAME config.yaml.example)
")

install(FILES
  ${ORRERY_PACKAGING_DIR}/nginx-orrery.conf
  ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/orrery)

set(CPACK_PACKAGE_NAME orrery)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CalDAV server for a fixed group of users")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "Orrery serves calendars of events and to-dos to CalDAV clients over HTTP"
    "with Basic authentication. Users, calendars and sharing come from one YAML"
    "file; calendar data lives in PostgreSQL. Run it behind a TLS reverse proxy.")
set(ORRERY_PACKAGE_MAINTAINER "Orrery maintainers <orrery@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${ORRERY_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared libraries are found by dpkg-shlibdeps; bash runs password commands,
# adduser creates the service user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bash, adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "postgresql")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${ORRERY_PACKAGING_DIR}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

add_test(NAME packaging
         COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/package_test.sh
                 ${PROJECT_BINARY_DIR})
set_tests_properties(packaging PROPERTIES LABELS packaging TIMEOUT 300)
