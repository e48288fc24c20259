# The Debian package of the bundle component: `cpack -G DEB` in a release
# tree (see README.md). The bundle folder goes to /usr/lib/qarvel-workbench,
# the rest to /usr/bin and /usr/share; dependencies come from dpkg-shlibdeps
# and, for the libraries opened at run time, from the list below; the
# executable is stripped. package_files.cmake adds what a Debian package
# needs besides (copyright, changelog) and marks the bundle as the package
# manager's, so the application does not update it itself.
find_program(VQR_DPKG_SHLIBDEPS dpkg-shlibdeps)
set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};bundle;/")
set(CPACK_PACKAGE_NAME vqr-desktop)
set(CPACK_PACKAGE_VENDOR "Qarvel")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Qarvel desktop team <desktop@${VQR_COMPANY_DOMAIN}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desk workbench for elevator inspection commissions")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${VQR_COMPANY_DOMAIN}/")
# CPack writes the summary as the synopsis and this as the extended text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The desktop workbench of the inspection company's desk agents: the business\n"
    "ledger, the elevator registry, the inspection agencies and the settings, with\n"
    "ledger edits kept in a local outbox while the server cannot be reached.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Every text the agent reads is Chinese: without a CJK font the window shows
# boxes, so the font is a dependency, not a recommendation (installs that
# leave recommendations out, as many fleets do, would get an unreadable
# window). Either of Debian's two common CJK families serves; fontconfig's
# fallback finds whichever is there.
# WebKit runs its web process in bubblewrap, with xdg-dbus-proxy beside it.
# libcurl and libarchive are opened at run time (desktop/lazy), so
# dpkg-shlibdeps cannot see them: libcurl from 7.85.0 for the protocol
# allow-lists given as text, libarchive from the version that has every
# function the updater calls.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "bubblewrap, xdg-dbus-proxy, libcurl4 (>= 7.85.0), libarchive13 (>= 3.0.4), "
    "fonts-noto-cjk | fonts-wqy-microhei")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DEPENDS ${CPACK_DEBIAN_PACKAGE_DEPENDS})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog.in
               ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian @ONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/debian/README.Debian.in
               ${CMAKE_CURRENT_BINARY_DIR}/README.Debian @ONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/package_files.cmake.in
               ${CMAKE_CURRENT_BINARY_DIR}/package_files.cmake @ONLY)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_BINARY_DIR}/package_files.cmake)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
include(CPack)
