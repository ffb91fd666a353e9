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
#                           man pages (sections 1 and 5), their bash
#                           completion, and log-link, which puts vadmel-log
#                           in place as the default log command at
#                           /opt/omvu/vadmel; vadmel-log's limits,
#                           /etc/vadmel/vadmel-log.conf (a conffile)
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

# --- Man pages (scdoc sources in man/), compressed as Debian wants them -------------
find_program(SCDOC scdoc REQUIRED)
find_program(GZIP gzip REQUIRED)
file(GLOB VADMEL_MAN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.scd)
set(VADMEL_MAN_PAGES "")
foreach(src ${VADMEL_MAN_SOURCES})
  get_filename_component(page ${src} NAME_WLE)     # vadmel.1
  string(REGEX MATCH "[0-9]$" section ${page})
  set(out ${CMAKE_BINARY_DIR}/man/${page})
  # gzip -n: no name or time in the header, so the bytes are reproducible.
  add_custom_command(OUTPUT ${out}.gz
                     COMMAND ${SCDOC} < ${src} > ${out}
                     COMMAND ${GZIP} -9nf ${out}
                     DEPENDS ${src} VERBATIM
                     COMMENT "Man page ${page}")
  list(APPEND VADMEL_MAN_PAGES ${out}.gz)
  if(section STREQUAL "3")
    set(component dev)
  else()
    set(component tools)
  endif()
  install(FILES ${out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
add_custom_target(man ALL DEPENDS ${VADMEL_MAN_PAGES})

# --- Bash completion -------------------------------------------------------------
# One script for both commands; it reads their --help, so it needs no change
# when an option is added.  bash-completion loads it by the command's name
# from <datadir>/bash-completion/completions, under /usr and /usr/local alike.
foreach(cmd xtrctl vadmel-log)
  install(FILES packaging/bash-completion/vadmel RENAME ${cmd}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
endforeach()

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
# Made from a build whose prefix is /usr/local (the default) or /usr, so that
# the libraries lie in the multiarch directory (CMakeLists.txt).  Every package
# passes lintian: each carries a DEP-5 copyright file and the changelog; the
# programs and libraries are stripped and their debug information goes into
# -dbgsym packages (components NAME-debug below; CPack keeps NAME-dbgsym for
# its own staging); the library packages carry shlibs files, so that
# dpkg-shlibdeps finds what a program linking them depends on, and an
# ldconfig trigger instead of calling ldconfig.
set(CPACK_PACKAGE_NAME vadmel)
set(CPACK_PACKAGE_VENDOR "The vadmel developers")
set(CPACK_PACKAGE_CONTACT "The vadmel developers <vadmel@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL libxtr libvadmel dev tools libxtr-debug libvadmel-debug tools-debug)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LIBXTR_PACKAGE_NAME libxtr1)
set(CPACK_DEBIAN_LIBXTR_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBXTR_DESCRIPTION
    "machine-wide trace facility in shared memory - shared library\nEvery process on the machine traces into one System V shared-memory\nblock, guarded by a futex lock that survives dead or hung owners, and\nreads its trace back.\n.\nThis package holds the shared library libxtr.")

set(CPACK_DEBIAN_LIBVADMEL_PACKAGE_NAME libvadmel1)
set(CPACK_DEBIAN_LIBVADMEL_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBVADMEL_DESCRIPTION
    "event-log record codec and submission - shared library\nConverts event-log records to and from their one-line property string\nand submits them to the machine's log command.\n.\nThis package holds the shared library libvadmel.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME vadmel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libxtr1 (= ${PROJECT_VERSION}), libvadmel1 (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "trace facility and event-log record codec - development files\nHeaders, static libraries, pkg-config files (xtr, vadmel), the CMake\npackage (find_package(vadmel)) and the manual page libxtr(3), for\nprograms that trace with libxtr or submit records with libvadmel.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vadmel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "submit, keep and query event-log records; read the machine's trace\nThe command vadmel submits event-log records to the log command;\nvadmel-log is the default log command, which keeps every record in an\nSQLite store and lists, shows and exports them; xtrctl reads, follows\nand steers the machine's shared trace.")

# The -dbgsym packages.  CPack's own (CPACK_DEBIAN_DEBUGINFO_PACKAGE) lists
# its staging directory's absolute paths in md5sums and carries no copyright
# file, so they are made here: keep-debug copies what strip removes from the
# installed files out of the unstripped ones of the build tree.
foreach(dbg "libxtr;xtr" "libvadmel;vadmellib" "tools;vadmel;xtrctl;vadmel-log")
  list(POP_FRONT dbg comp)
  string(TOUPPER ${comp} COMP)
  set(files "")
  foreach(t ${dbg})
    string(APPEND files " \"$<TARGET_FILE:${t}>\"")
  endforeach()
  install(CODE "execute_process(COMMAND ${CMAKE_SOURCE_DIR}/packaging/keep-debug.sh
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/debug\" ${files}
                  COMMAND_ERROR_IS_FATAL ANY)"
          COMPONENT ${comp}-debug EXCLUDE_FROM_ALL)
  set(pkg ${CPACK_DEBIAN_${COMP}_PACKAGE_NAME})
  set(CPACK_DEBIAN_${COMP}-DEBUG_PACKAGE_NAME ${pkg}-dbgsym)
  set(CPACK_DEBIAN_${COMP}-DEBUG_PACKAGE_SECTION debug)
  set(CPACK_DEBIAN_${COMP}-DEBUG_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_${COMP}-DEBUG_PACKAGE_DEPENDS "${pkg} (= ${PROJECT_VERSION})")
  set(CPACK_COMPONENT_${COMP}-DEBUG_DESCRIPTION "debug symbols for ${pkg}")
endforeach()

# Per package: the copyright file and the changelog in /usr/share/doc (only
# for the packages: a plain `cmake --install` leaves them out).
set(VADMEL_DEB_DIR ${CMAKE_BINARY_DIR}/packaging/deb)
# Compressed when configuring, so that cpack finds it after any build.
file(MAKE_DIRECTORY ${VADMEL_DEB_DIR})
execute_process(COMMAND ${GZIP} -9nc ${CMAKE_SOURCE_DIR}/packaging/deb/changelog
                OUTPUT_FILE ${VADMEL_DEB_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/deb/changelog)
foreach(comp libxtr libvadmel dev tools libxtr-debug libvadmel-debug tools-debug)
  string(TOUPPER ${comp} COMP)
  install(FILES packaging/deb/copyright ${VADMEL_DEB_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${COMP}_PACKAGE_NAME}
          COMPONENT ${comp} EXCLUDE_FROM_ALL)
endforeach()

# The library packages: the ldconfig trigger, and postinst and postrm that do
# nothing (CPack would otherwise write ones that call ldconfig).
configure_file(packaging/deb/lib-maintscript ${VADMEL_DEB_DIR}/lib/postinst COPYONLY)
configure_file(packaging/deb/lib-maintscript ${VADMEL_DEB_DIR}/lib/postrm COPYONLY)
foreach(comp libxtr libvadmel)
  string(TOUPPER ${comp} COMP)
  set(PKG ${CPACK_DEBIAN_${COMP}_PACKAGE_NAME})
  configure_file(packaging/deb/lib.lintian-overrides.in ${VADMEL_DEB_DIR}/${PKG}.lintian-overrides @ONLY)
  install(FILES ${VADMEL_DEB_DIR}/${PKG}.lintian-overrides RENAME ${PKG}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${comp} EXCLUDE_FROM_ALL)
  set(CPACK_DEBIAN_${COMP}_PACKAGE_CONTROL_EXTRA
      ${CMAKE_SOURCE_DIR}/packaging/deb/triggers ${VADMEL_DEB_DIR}/lib/postinst ${VADMEL_DEB_DIR}/lib/postrm)
endforeach()

# The commands' package: the group vadmel and the store's directory, the
# default log command, and /opt/omvu when it made it.
set(VADMEL_DEB_BIN ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
set(VADMEL_DEB_LIBEXEC ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/vadmel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA "")
foreach(script postinst prerm postrm)
  configure_file(packaging/deb/${script}.in ${VADMEL_DEB_DIR}/${script} @ONLY)
  list(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${VADMEL_DEB_DIR}/${script})
endforeach()
# vadmel-log's limits are a conffile: an administrator's edits survive upgrades.
list(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/deb/conffiles)
include(CPack)
