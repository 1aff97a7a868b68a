# Install rules and the Debian package (cpack -G DEB). Included at the end of the top-level
# CMakeLists.txt, after the target kestro exists.
#
# Where the files go, with the default prefix /usr:
#   /usr/bin/kestro                               the program
#   /usr/share/man/man1/kestro.1.gz               manual, gzipped as Debian expects
#   /usr/share/doc/kestro/copyright               licence, machine-readable (DEP-5)
#   /usr/share/doc/kestro/changelog.gz            the package's changelog (Debian format)
#   /lib/systemd/system/kestro.service            the service (Debian 12 keeps units in /lib)
#   /usr/share/kestro/pppd.conf                   drop-in for gateways that dial with pppd
#   /usr/share/polkit-1/rules.d/kestro-network-control.rules
#   /etc/default/kestro                           settings of the service (a conffile)

# A system service: installed under /usr unless a prefix is given. The unit names
# /usr/bin/kestro, so other prefixes suit only a trial installation.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(KESTRO_UNIT_DIR_DEFAULT /lib/systemd/system)
else()
    set(KESTRO_UNIT_DIR_DEFAULT lib/systemd/system)
endif()
set(KESTRO_SYSTEMD_UNIT_DIR ${KESTRO_UNIT_DIR_DEFAULT}
    CACHE STRING "Directory of the systemd unit (relative: below the prefix)")

set(KESTRO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)

if(TARGET kestro)
    install(TARGETS kestro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
    message(WARNING "Packaging.cmake: no target kestro, the program is not installed")
endif()

# The manual is compressed at build time with -n so that the archive holds no time stamp.
find_program(KESTRO_GZIP gzip REQUIRED)
set(KESTRO_MAN_GZ ${CMAKE_CURRENT_BINARY_DIR}/kestro.1.gz)
add_custom_command(
    OUTPUT ${KESTRO_MAN_GZ}
    COMMAND ${KESTRO_GZIP} -9 -n -c ${KESTRO_PACKAGING_DIR}/kestro.1 > ${KESTRO_MAN_GZ}
    DEPENDS ${KESTRO_PACKAGING_DIR}/kestro.1
    COMMENT "Compressing the manual page"
    VERBATIM)
add_custom_target(kestro_manpage ALL DEPENDS ${KESTRO_MAN_GZ})
install(FILES ${KESTRO_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The changelog in Debian's format; its newest entry must name the project's version, which is
# the package's. Compressed like the manual.
file(STRINGS ${KESTRO_PACKAGING_DIR}/changelog KESTRO_CHANGELOG_HEAD LIMIT_COUNT 1)
string(REGEX MATCH "^kestro \\(([^)]*)\\)" KESTRO_CHANGELOG_MATCH "${KESTRO_CHANGELOG_HEAD}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "packaging/changelog: the newest entry is for '${CMAKE_MATCH_1}', the "
                        "project's version is ${PROJECT_VERSION}: add an entry for it")
endif()
set(KESTRO_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(
    OUTPUT ${KESTRO_CHANGELOG_GZ}
    COMMAND ${KESTRO_GZIP} -9 -n -c ${KESTRO_PACKAGING_DIR}/changelog > ${KESTRO_CHANGELOG_GZ}
    DEPENDS ${KESTRO_PACKAGING_DIR}/changelog
    COMMENT "Compressing the changelog"
    VERBATIM)
add_custom_target(kestro_changelog ALL DEPENDS ${KESTRO_CHANGELOG_GZ})
install(FILES ${KESTRO_CHANGELOG_GZ} ${KESTRO_PACKAGING_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(FILES ${KESTRO_PACKAGING_DIR}/kestro.service DESTINATION ${KESTRO_SYSTEMD_UNIT_DIR})
install(FILES ${KESTRO_PACKAGING_DIR}/pppd.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/kestro)
install(FILES ${KESTRO_PACKAGING_DIR}/kestro-network-control.rules
        DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/rules.d)
# Absolute: the settings file belongs in /etc whatever the prefix.
install(FILES ${KESTRO_PACKAGING_DIR}/kestro.default DESTINATION /etc/default RENAME kestro)

# ---- Debian package ---------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_CONTACT "Kestro developers <kestro@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Kestro developers <kestro@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "share one uplink of a gateway among the computers of a LAN")
# The body of the Description field; CPack puts the summary above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "One copy runs as a server on the gateway that owns the connection
profiles (NetworkManager or pppd); the same program on any computer of
the network asks it over plain-text UDP datagrams to dial a profile or to
hang up, shows the progress, and can follow the line's state.

The package installs the systemd service kestro.service, which runs the
server as the unprivileged user kestro with only the capability to bind
port 80, and a polkit rule that lets that user bring NetworkManager
connections up and down.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The usage record needs Qt's SQLite driver, a plugin that shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libqt6sql6-sqlite")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "network-manager | ppp, polkitd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)

# CMake 3.25 does not mark files under /etc as conffiles by itself.
set(KESTRO_CONFFILES ${CMAKE_CURRENT_BINARY_DIR}/debian/conffiles)
file(WRITE ${KESTRO_CONFFILES} "/etc/default/kestro\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${KESTRO_PACKAGING_DIR}/postinst ${KESTRO_PACKAGING_DIR}/postrm ${KESTRO_CONFFILES})

include(CPack)
