# What `cmake --install` puts on a system, and the Debian package CPack makes of it
# (scripts/package): the updater, birdtool and qwsim with a man page each, the udev rules
# that let the logged-in user open modules and boot loaders on USB, and the updater's bash
# completion.
include(GNUInstallDirs)

set(qw_programs updater birdtool)
if(TARGET qwsim)
  list(APPEND qw_programs qwsim)
endif()
install(TARGETS ${qw_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Man pages are installed compressed, as Debian keeps them.
set(qw_man_pages "")
foreach(program IN LISTS qw_programs)
  set(page ${CMAKE_CURRENT_LIST_DIR}/man/${program}.1)
  set(gz ${CMAKE_BINARY_DIR}/man/${program}.1.gz)
  add_custom_command(OUTPUT ${gz}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND gzip -9nc ${page} > ${gz}
                     DEPENDS ${page} VERBATIM)
  list(APPEND qw_man_pages ${gz})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${qw_man_pages})
install(FILES ${qw_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# udev reads rules from <prefix>/lib/udev/rules.d for /usr and /usr/local alike.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/udev/70-quarkwire.rules DESTINATION lib/udev/rules.d)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/bash-completion/updater
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarkwire-updater)
set(CPACK_PACKAGE_VENDOR Vantorel)
set(CPACK_PACKAGE_CONTACT "Quarkwire updater maintainers <updater@vantorel.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware update and maintenance tool for Quarkwire modules")
# The long text only: CPack puts the summary above it and indents each line itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "updater finds Quarkwire modules on USB and on the network, downloads their
firmware from the update server and writes it into them, and recovers modules
through their chips' boot loaders. birdtool inspects and writes BIRD firmware
files; qwsim plays modules over TCP and pseudo-terminals for scripting without
hardware. udev rules give the user at the seat access to the modules on USB.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The dependencies are the packages of the shared libraries the programs really link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
                                       ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
include(CPack)
