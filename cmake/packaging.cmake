# `cmake --install` puts the service binary, its systemd unit and its environment file in place;
# `cpack -G DEB` wraps the same install in a Debian package.
include(GNUInstallDirs)

install(TARGETS sidecar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "
  set(SIDECAR_PACKAGING_SOURCE \"${PROJECT_SOURCE_DIR}/packaging\")
  set(SIDECAR_PACKAGING_STAGING \"${PROJECT_BINARY_DIR}/packaging\")
  set(SIDECAR_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(SIDECAR_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/packaging/install-service.cmake)

# The package installs to /usr, whose configuration directory the install rules make /etc.
if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}")
  set(SIDECAR_PACKAGE_ENV_FILE "${CMAKE_INSTALL_SYSCONFDIR}/sidecar/sidecar.env")
else()
  set(SIDECAR_PACKAGE_ENV_FILE "/${CMAKE_INSTALL_SYSCONFDIR}/sidecar/sidecar.env")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sidecar)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_CONTACT "Sidecar maintainers <maintainers@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebRTC broadcast sidecar driven by an HTTP/JSON control API")
set(CPACK_PACKAGE_DESCRIPTION "Takes one live programme from an ffmpeg child (VP8 and Opus as RTP on loopback) and \
broadcasts it over WebRTC to any number of browser viewers. Runs as the systemd service sidecar.service, \
configured in ${SIDECAR_PACKAGE_ENV_FILE}.")
set(CPACK_STRIP_FILES ON)
# The install rules compute their paths from the prefix at install time, so the package is
# staged with its real prefix under DESTDIR, not with a temporary prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Runtime libraries from dpkg-shlibdeps; the encoder is run as a program, which no scan finds.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS ffmpeg)
# An upgrade keeps the administrator's edits to the environment file.
set(SIDECAR_CONFFILES ${PROJECT_BINARY_DIR}/packaging/conffiles)
file(CONFIGURE OUTPUT ${SIDECAR_CONFFILES} CONTENT "${SIDECAR_PACKAGE_ENV_FILE}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${SIDECAR_CONFFILES})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
