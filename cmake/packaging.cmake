# The Debian package: `cmake --build <dir> --target package`, or `cpack` in the build directory
# once the agent and nv-digest are built. Nothing here adds to what a normal build compiles or
# runs; the manual pages are written from the programs' --help while the package is staged.
#
#   /usr/bin/nv-vitess-metrics, /usr/bin/nv-digest
#   /etc/norvane/nv-vitess-metrics.conf              configuration (a conffile)
#   /lib/systemd/system/nv-vitess-metrics.service    restarts the agent whenever it exits
#   /usr/lib/tmpfiles.d/nv-vitess-metrics.conf       /run/norvane and /run/lock/norvane
#   /var/log/norvane/                                log directory
#   /usr/share/man/man1/*.1.gz, /usr/share/doc/nv-vitess-metrics/copyright
if(NOT TARGET nv-vitess-metrics OR NOT TARGET nv-digest)
  return()
endif()

set(_pkg ${CMAKE_SOURCE_DIR}/packaging)

# The rules name system paths (/etc, /lib/systemd, /var/log): they only stage the package.
# An install straight onto this machine would overwrite them behind the package manager's back.
install(CODE [[
  if("$ENV{DESTDIR}" STREQUAL "")
    message(FATAL_ERROR "install the package instead (cpack), or stage with DESTDIR=...")
  endif()
]])
install(TARGETS nv-vitess-metrics nv-digest RUNTIME DESTINATION bin)
install(FILES ${_pkg}/nv-vitess-metrics.conf DESTINATION /etc/norvane
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${_pkg}/nv-vitess-metrics.service DESTINATION /lib/systemd/system)
install(FILES ${_pkg}/tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME nv-vitess-metrics.conf)
install(DIRECTORY DESTINATION /var/log/norvane)
install(FILES ${_pkg}/copyright DESTINATION share/doc/nv-vitess-metrics)

find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  foreach(_prog nv-vitess-metrics nv-digest)
    install(CODE "
      set(_out \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/man/man1/${_prog}.1.gz\")
      execute_process(
        COMMAND \"${Python3_EXECUTABLE}\" \"${_pkg}/help2man.py\" \"$<TARGET_FILE:${_prog}>\" \"\${_out}\"
        RESULT_VARIABLE _rc)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR \"manual page of ${_prog}: help2man.py failed (\${_rc})\")
      endif()")
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nv-vitess-metrics)
set(CPACK_PACKAGE_VENDOR Norvane)
set(CPACK_PACKAGE_CONTACT "Norvane <support@norvane.com>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "monitoring agent for Vitess vtgate and vttablet servers")
set(CPACK_PACKAGE_DESCRIPTION
    "Runs beside one vtgate or vttablet, reads its HTTP status endpoint and streams server\n\
metrics, query analytics (digests, per-family latency and errors, samples, comment tags)\n\
and explain plans to the local aggregator and to the backend API. Includes nv-digest,\n\
which prints the digest and family id of SQL statements.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the binaries' shared libraries (dpkg-shlibdeps), never from a list here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
configure_file(${_pkg}/conffiles ${CMAKE_BINARY_DIR}/packaging/conffiles COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/conffiles ${_pkg}/postinst ${_pkg}/prerm ${_pkg}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Absolute destinations (/etc, /lib, /var) are meant: they are the package's system paths.
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
include(CPack)
