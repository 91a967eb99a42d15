# The Linux package: install() rules for the two programs, the desktop entry, the icon, the
# AppStream metainfo, the manual pages and the copyright, and CPack's DEB generator over them.
# scripts/package-linux.sh builds it. The version is project()'s.

set(QUORVANE_APP_ID "org.quorvane.Quorvane" CACHE STRING "The desktop and AppStream id")
set(QUORVANE_HOMEPAGE "https://quorvane.org" CACHE STRING
    "The project's web site; it serves docs/screenshot.png as screenshot.png")
set(QUORVANE_MAINTAINER "The Quorvane developers <developers@quorvane.org>" CACHE STRING
    "The package's maintainer")
# The release of PROJECT_VERSION: its date goes into the metainfo, the changelog and the manuals.
set(QUORVANE_RELEASE_DATE 2026-12-21)
set(QUORVANE_RELEASE_DATE_RFC2822 "Mon, 21 Dec 2026 00:00:00 +0000")

include(GNUInstallDirs)
set(linux ${CMAKE_CURRENT_LIST_DIR})
set(staged ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS quorvane quorvane-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

configure_file(${linux}/quorvane.desktop.in ${staged}/${QUORVANE_APP_ID}.desktop @ONLY)
install(FILES ${staged}/${QUORVANE_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

configure_file(${linux}/metainfo.xml.in ${staged}/${QUORVANE_APP_ID}.metainfo.xml @ONLY)
install(FILES ${staged}/${QUORVANE_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

install(DIRECTORY ${QUORVANE_ICON_DIR} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# Manual pages and the changelog go compressed, without a time stamp, as Debian ships them.
find_program(GZIP gzip REQUIRED)
set(compressed)
foreach(page quorvane.1 quorvane-cli.1 changelog)
    configure_file(${linux}/${page}.in ${staged}/${page} @ONLY)
    add_custom_command(OUTPUT ${staged}/${page}.gz
        COMMAND ${GZIP} -9nc ${staged}/${page} > ${staged}/${page}.gz
        DEPENDS ${staged}/${page})
    list(APPEND compressed ${staged}/${page}.gz)
endforeach()
add_custom_target(quorvane_package_files ALL DEPENDS ${compressed})
install(FILES ${staged}/quorvane.1.gz ${staged}/quorvane-cli.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The pages lint clean and read right where the terminal shows no Chinese.
if(QUORVANE_BUILD_TESTS)
    add_test(NAME ManualPages COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-manpages.sh
        ${staged}/quorvane.1 ${staged}/quorvane-cli.1)
endif()
install(FILES ${linux}/copyright ${staged}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorvane)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT ${QUORVANE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "change the name under which the game lists LAN games")
set(CPACK_PACKAGE_DESCRIPTION
    "Quorvane rewrites the GAMENAME line of the game's patch archive War3Patch.MPQ,\n"
    "the text under which the games you host on the local network are listed, and\n"
    "reports the outcome in Chinese. The archive is either renamed or left as it\n"
    "was, also when the program is killed or the disk fills up.\n"
    "\n"
    "This package holds the window (quorvane) and the command line (quorvane-cli).")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUORVANE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QUORVANE_HOMEPAGE})
# The libraries the programs link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The font that the window's Chinese texts fall back to where 宋体 is not installed, and Qt's
# own translations, which give the file dialog the user's language.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-zenhei, qt6-translations-l10n")
include(CPack)
