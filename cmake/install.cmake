# SPDX-License-Identifier: MIT
# `make install` and `make package`: what is installed where.
#
# actview checks its own program file against the checksum stamped into it
# right after it was linked, so every byte of the installed file must be the
# byte that was stamped. Nothing on the way may change it: the executables
# are installed as plain copies (install(PROGRAMS) neither strips nor
# rewrites a run path, not even under `make install/strip`), and the package
# is made with stripping off. A package build (QUENDRIX_PACKAGE) links the
# executables stripped instead, before actview is stamped.
include(GNUInstallDirs)

# Installing (and CPack, which installs to make a package) builds only
# what is installed (quendrix_installable below), not every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

option(QUENDRIX_PACKAGE "build for the Debian package: stripped at link time, Debian's changelog" OFF)

set(QUENDRIX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/quendrix)

# The programs: the plug-ins and, once they are built, the who tools.
set(QUENDRIX_INSTALLED_PROGRAMS actset actrun actview)
foreach(tool quendrix-who quendrix-init quendrix-web quendrix-host)
  if(TARGET ${tool})
    list(APPEND QUENDRIX_INSTALLED_PROGRAMS ${tool})
  endif()
endforeach()
# quendrix-web and quendrix-host are daemons for the system's administrator
# (their pages are in section 8): sbin; the rest are for every user: bin.
foreach(program ${QUENDRIX_INSTALLED_PROGRAMS})
  if(program STREQUAL "quendrix-web" OR program STREQUAL "quendrix-host")
    set(program_dir ${CMAKE_INSTALL_SBINDIR})
  else()
    set(program_dir ${CMAKE_INSTALL_BINDIR})
  endif()
  install(PROGRAMS $<TARGET_FILE:${program}> DESTINATION ${program_dir})
  if(QUENDRIX_PACKAGE)
    # -s at link time: the file is stripped before actview is stamped.
    set_property(TARGET ${program} APPEND PROPERTY LINK_OPTIONS -s)
  endif()
endforeach()

# The manual pages, compressed as man finds them, for every program that is
# installed and for the files of the system directory.
set(QUENDRIX_MAN_PAGES actset.1 actrun.1 actview.1 quendrix.5)
foreach(page quendrix-who.1 quendrix-init.1 quendrix-web.8 quendrix-host.8)
  string(REGEX REPLACE "\\.[0-9]$" "" program ${page})
  if(TARGET ${program})
    list(APPEND QUENDRIX_MAN_PAGES ${page})
  endif()
endforeach()
set(compressed_pages)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
foreach(page ${QUENDRIX_MAN_PAGES})
  set(source ${CMAKE_SOURCE_DIR}/man/${page})
  set(compressed ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND gzip -9n -c ${source} > ${compressed}
    DEPENDS ${source}
    COMMENT "compressing man/${page}")
  list(APPEND compressed_pages ${compressed})
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(quendrix_man_pages ALL DEPENDS ${compressed_pages})

# Everything `make install` and `make package` need built, and nothing else.
add_custom_target(quendrix_installable)
add_dependencies(quendrix_installable quendrix_man_pages ${QUENDRIX_INSTALLED_PROGRAMS})

# The README and the documents (with their pictures), the door recipe and
# the copyright. The package keeps its documents compressed, as Debian does
# (packaging/compress-documents.cmake, run on the package's tree); `make
# install` keeps them as they are, so their links work.
file(GLOB QUENDRIX_DOCUMENTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES README.md DESTINATION ${QUENDRIX_DOC_DIR})
install(FILES ${QUENDRIX_DOCUMENTS} DESTINATION ${QUENDRIX_DOC_DIR}/docs)
install(FILES packaging/copyright DESTINATION ${QUENDRIX_DOC_DIR})
install(DIRECTORY docs DESTINATION ${QUENDRIX_DOC_DIR} FILES_MATCHING PATTERN "*.png")
# The paths the door recipe's scripts had, which sysops named in their own
# wirings, keep working for one release: two lines of shell each, starting
# quendrix-host (found from where they are, so any prefix works). The
# wirings (xinetd, systemd, ssh, logrotate) and the recipe's README go with
# the documentation, as examples to copy.
file(RELATIVE_PATH QUENDRIX_HOST_FROM_LIBEXEC /p/${CMAKE_INSTALL_LIBEXECDIR}/quendrix /p/${CMAKE_INSTALL_SBINDIR})
foreach(old quendrix-telnet quendrix-node)
  configure_file(door_host/old_paths/${old}.in ${CMAKE_BINARY_DIR}/old_paths/${old} @ONLY)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/old_paths/${old} DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/quendrix)
endforeach()
install(DIRECTORY examples/ DESTINATION ${QUENDRIX_DOC_DIR}/examples)
if(QUENDRIX_PACKAGE)
  set(changelog ${CMAKE_BINARY_DIR}/changelog.Debian.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/changelog.Debian > ${changelog}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog.Debian)
  add_custom_target(quendrix_changelog ALL DEPENDS ${changelog})
  add_dependencies(quendrix_installable quendrix_changelog)
  install(FILES ${changelog} DESTINATION ${QUENDRIX_DOC_DIR})
  # The one lintian finding the package keeps, with its reason.
  install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quendrix)
endif()

# The systemd unit of the web page: installed, never enabled. Its ExecStart
# names the program under the prefix of this installation (`cmake --install
# --prefix` included), so it is written as it is installed. It goes to
# PREFIX/lib/systemd/system: under /usr that is where Debian keeps the units
# of its packages now.
if(TARGET quendrix-web)
  install(CODE "
    set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
    set(QUENDRIX_SBIN_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
    # Written in a folder of this destination's own: two installations at
    # once (a package build beside a staging directory) never share it.
    string(MD5 unit_key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(unit_file \"${CMAKE_BINARY_DIR}/units/\${unit_key}/quendrix-web.service\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/quendrix-web.service.in\" \"\${unit_file}\" @ONLY)
    file(INSTALL \"\${unit_file}\" DESTINATION \"\${unit_dir}\"
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  ")
endif()

# ---- the Debian package (make package) ----------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quendrix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Quendrix maintainers <maintainers@quendrix.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "who-is-doing-what board for multi-node BBS hosts")
# The extended description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quendrix shows every caller of a multi-node bulletin board system what the
callers on the other nodes are doing. Its plug-ins actset and actrun record
a node's activity from a menu entry, and actview shows a live table of every
node; they run as doors of a BBS host, over a telnet or serial line. The
package also holds quendrix-who, which prints the board once, quendrix-web,
a read-only live web page of it, and quendrix-host, a small door host
that takes callers by telnet (its own listener, xinetd, systemd socket
activation) and by SSH.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shared libraries are added (CPACK_DEBIAN_PACKAGE_SHLIBDEPS).
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "telnet, xinetd, openssh-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# prerm stops the web page's server and the door recipe's systemd units
# where they run; postrm removes the history of calls on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)
# Off, and it must stay off: actview's stamp covers every byte of its file,
# and a stripped actview fails its own integrity check (it ends at once and
# shows the caller nothing). The package build links stripped instead.
set(CPACK_STRIP_FILES OFF)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/compress-documents.cmake)
include(CPack)
