# install.cmake - what `cmake --install` and the Debian packages put where.
#
# Components, and the package each becomes under `cpack -G DEB`:
#   libxtr     libxtr1      libxtr.so.1, the trace facility
#   libvadmel  libvadmel1   libvadmel.so.1, the record codec and submission
#   dev        vadmel-dev   headers (<vadmel/...>), the .so links, static
#                           libraries, pkg-config files (xtr, vadmel), the
#                           CMake package (find_package(vadmel 1 CONFIG)),
#                           library man pages (section 3)
#   tools      vadmel       the commands vadmel, xtrctl and vadmel-log, their
#                           man pages (sections 1 and 5), and log-link, which
#                           puts vadmel-log in place as the default log
#                           command at /opt/omvu/vadmel; vadmel-log's
#                           limits, /etc/vadmel/vadmel-log.conf (a conffile)
#
# The default log command.  A plain `cmake --install` (no DESTDIR) links
# /opt/omvu/vadmel to the installed vadmel-log when nothing stands there
# (VADMEL_INSTALL_LOG_LINK, ON by default); a staged install (DESTDIR, which
# is what CPack does) never does, and the package's maintainer scripts do it
# on the same rule at installation.  A site's own log command is never
# replaced, and `cmake --build <dir> --target uninstall` or removing the
# package takes away only a link that points at this vadmel-log.
include(CMakePackageConfigHelpers)

# --- Libraries ---------------------------------------------------------------
install(TARGETS xtr EXPORT vadmelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libxtr NAMELINK_COMPONENT dev)
install(TARGETS vadmellib EXPORT vadmelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libvadmel NAMELINK_COMPONENT dev)
install(TARGETS xtr_static vadmellib_static EXPORT vadmelTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES native/trace/trace.h native/trace/reader.h native/actzmemdebug.h native/vadmelp.h native/vadmels.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vadmel COMPONENT dev)

# pkg-config files that find their prefix from where they lie, so the same
# file serves /usr/local, a package's /usr and a DESTDIR tree.
file(RELATIVE_PATH VADMEL_PC_TO_PREFIX
     "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
foreach(pc xtr vadmel)
  configure_file(packaging/${pc}.pc.in ${CMAKE_BINARY_DIR}/packaging/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${pc}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()

set(VADMEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vadmel)
install(EXPORT vadmelTargets NAMESPACE vadmel:: DESTINATION ${VADMEL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(packaging/vadmelConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/packaging/vadmelConfig.cmake
                              INSTALL_DESTINATION ${VADMEL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/vadmelConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vadmelConfig.cmake
              ${CMAKE_BINARY_DIR}/packaging/vadmelConfigVersion.cmake
        DESTINATION ${VADMEL_CMAKE_DIR} COMPONENT dev)

# --- Commands ------------------------------------------------------------------
install(TARGETS vadmel xtrctl vadmel-log RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(PROGRAMS packaging/log-link.sh RENAME log-link
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vadmel COMPONENT tools)
# vadmel-log's limits: read from /etc whatever the prefix; a conffile of the
# package (listed in packaging/deb/conffiles), so an administrator's edits
# survive upgrades.
install(FILES packaging/vadmel-log.conf DESTINATION /etc/vadmel COMPONENT tools)

# --- Man pages (scdoc sources in man/) -------------------------------------------
find_program(SCDOC scdoc REQUIRED)
file(GLOB VADMEL_MAN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.scd)
set(VADMEL_MAN_PAGES "")
foreach(src ${VADMEL_MAN_SOURCES})
  get_filename_component(page ${src} NAME_WLE)     # vadmel.1
  string(REGEX MATCH "[0-9]$" section ${page})
  set(out ${CMAKE_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${out}
                     COMMAND ${SCDOC} < ${src} > ${out}
                     DEPENDS ${src} VERBATIM
                     COMMENT "Man page ${page}")
  list(APPEND VADMEL_MAN_PAGES ${out})
  if(section STREQUAL "3")
    set(component dev)
  else()
    set(component tools)
  endif()
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
add_custom_target(man ALL DEPENDS ${VADMEL_MAN_PAGES})

# --- The default log command -----------------------------------------------------
option(VADMEL_INSTALL_LOG_LINK "cmake --install links /opt/omvu/vadmel to vadmel-log when free" ON)
if(VADMEL_INSTALL_LOG_LINK)
  install(CODE "
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
      execute_process(COMMAND ${CMAKE_SOURCE_DIR}/packaging/log-link.sh install
                              \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/vadmel-log\")
    endif()" COMPONENT tools)
endif()
configure_file(cmake/uninstall.cmake.in ${CMAKE_BINARY_DIR}/cmake_uninstall.cmake @ONLY)
add_custom_target(uninstall COMMAND ${CMAKE_COMMAND} -P ${CMAKE_BINARY_DIR}/cmake_uninstall.cmake)

# --- Debian packages (cpack -G DEB) -------------------------------------------------
set(CPACK_PACKAGE_NAME vadmel)
set(CPACK_PACKAGE_VENDOR "The vadmel developers")
set(CPACK_PACKAGE_CONTACT "The vadmel developers <vadmel@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL libxtr libvadmel dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_LIBXTR_PACKAGE_NAME libxtr1)
set(CPACK_DEBIAN_LIBXTR_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBXTR_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_COMPONENT_LIBXTR_DESCRIPTION
    "vadmel trace facility (shared library)\nThe xtr trace facility: every process on the machine traces into one\nSystem V shared-memory block, guarded by a futex lock that survives\ndead or hung owners, and reads its trace back.")

set(CPACK_DEBIAN_LIBVADMEL_PACKAGE_NAME libvadmel1)
set(CPACK_DEBIAN_LIBVADMEL_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBVADMEL_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_COMPONENT_LIBVADMEL_DESCRIPTION
    "vadmel event-log record codec (shared library)\nConverts event-log records to and from their one-line property string\nand submits them to the machine's log command.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME vadmel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libxtr1 (= ${PROJECT_VERSION}), libvadmel1 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "vadmel development files\nHeaders, static libraries, pkg-config files (xtr, vadmel), the CMake\npackage (find_package(vadmel)) and library manual pages.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vadmel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "vadmel commands: vadmel, xtrctl and vadmel-log\nvadmel submits event-log records to the log command; vadmel-log is the\ndefault log command, which keeps every record in an SQLite store and\nlists, shows and exports them; xtrctl reads, follows and steers the\nmachine's shared trace.")
set(VADMEL_DEB_BIN ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
set(VADMEL_DEB_LIBEXEC ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/vadmel)
foreach(script postinst prerm)
  configure_file(packaging/deb/${script}.in ${CMAKE_BINARY_DIR}/packaging/deb/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/deb/postinst ${CMAKE_BINARY_DIR}/packaging/deb/prerm
    ${CMAKE_SOURCE_DIR}/packaging/deb/conffiles)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
