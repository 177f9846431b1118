# Runs at install time, so the unit names the paths of the prefix actually installed to, which
# `cmake --install --prefix` and CPack choose after configuration. Expects SIDECAR_PACKAGING_SOURCE,
# SIDECAR_PACKAGING_STAGING, SIDECAR_BINDIR and SIDECAR_SYSCONFDIR (as in GNUInstallDirs).

# GNUInstallDirs' rule for the configuration directory: /etc for the system prefixes, /etc/opt/...
# for an /opt prefix, inside the prefix otherwise.
function(sidecar_sysconf_dir out)
  if(IS_ABSOLUTE "${SIDECAR_SYSCONFDIR}")
    set(dir "${SIDECAR_SYSCONFDIR}")
  elseif(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
    set(dir "/${SIDECAR_SYSCONFDIR}")
  elseif(CMAKE_INSTALL_PREFIX MATCHES "^/opt/")
    set(dir "/${SIDECAR_SYSCONFDIR}${CMAKE_INSTALL_PREFIX}")
  else()
    set(dir "${CMAKE_INSTALL_PREFIX}/${SIDECAR_SYSCONFDIR}")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()

sidecar_sysconf_dir(sidecar_sysconf)
set(sidecar_env_dir "${sidecar_sysconf}/sidecar")
set(SIDECAR_UNIT_BINARY "${CMAKE_INSTALL_PREFIX}/${SIDECAR_BINDIR}/sidecar")
set(SIDECAR_UNIT_ENV_FILE "${sidecar_env_dir}/sidecar.env")

# One staging folder per prefix, so installs to different prefixes never share a generated unit.
string(MAKE_C_IDENTIFIER "${CMAKE_INSTALL_PREFIX}" prefix_id)
set(staged_unit "${SIDECAR_PACKAGING_STAGING}/${prefix_id}/sidecar.service")
configure_file("${SIDECAR_PACKAGING_SOURCE}/sidecar.service.in" "${staged_unit}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE FILES "${staged_unit}")

# The environment file is the administrator's: a reinstall keeps an edited copy (the Debian
# package marks it as a conffile for the same reason). Root only, as it may hold the API token.
if(EXISTS "$ENV{DESTDIR}${SIDECAR_UNIT_ENV_FILE}")
  message(STATUS "Keeping: $ENV{DESTDIR}${SIDECAR_UNIT_ENV_FILE}")
else()
  file(INSTALL DESTINATION "${sidecar_env_dir}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE
       FILES "${SIDECAR_PACKAGING_SOURCE}/sidecar.env")
endif()
