# The Debian package: `cpack --config build/<preset>/CPackConfig.cmake` makes
# tulvo_<version>_<arch>.deb from the install rules. The libraries it needs are found by
# dpkg-shlibdeps; the maintainer scripts in packaging/debian create the group netdev, enable and
# start tulvo-netd, and stop and forget it on removal.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE tulvo_deb_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT tulvo_deb_arch)
  set(tulvo_deb_arch amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tulvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tulvo")
set(CPACK_PACKAGE_CONTACT "Tulvo developers <packages@tulvo.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WireGuard VPN client with a tray icon, a dashboard and its own engine")
set(CPACK_PACKAGE_DESCRIPTION
    "Tulvo keeps named WireGuard tunnels in wg-quick text that you import, edit, validate and export,\n\
connected from a tray icon, a dashboard, App Shortcuts on the session bus or a local control\n\
socket. It shows each tunnel's health, handshakes, counters and a live throughput graph, and\n\
writes a redacted diagnostics report. The service tulvo-netd sets up the tunnel devices and runs\n\
the tunnel provider with its own WireGuard engine.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "tulvo_${PROJECT_VERSION}_${tulvo_deb_arch}.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${tulvo_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Beyond the linked libraries: Qt's X11 and Wayland platform plugins, the session bus the App
# Shortcuts are served on, groupadd and the systemd helpers of the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, dbus, passwd, init-system-helpers (>= 1.54)")
# A Secret Service keeps the tunnels' texts; any of these serves it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc | kwalletmanager")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
