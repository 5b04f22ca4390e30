# Installs the two programs as a Linux desktop application and packs them into a .deb.
# Only the rules here install anything: no library, header or test of the build is shipped.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()
include(GNUInstallDirs)

# The launcher starts the agent from its own folder, so both live in one private folder. Not
# CMAKE_INSTALL_LIBDIR: a /usr prefix turns that into the multiarch library folder.
set(CORVIA_PROGRAM_DIR lib/corvia-files)
install(TARGETS corvia-files-launcher corvos_agent RUNTIME DESTINATION ${CORVIA_PROGRAM_DIR})

# The command on PATH: a relative link, so the tree works under any prefix. The launcher
# resolves it (/proc/self/exe) and finds the agent beside its real file.
set(CORVIA_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${CORVIA_PACKAGING_DIR}/bin)
file(CREATE_LINK ../${CORVIA_PROGRAM_DIR}/corvia-files-launcher ${CORVIA_PACKAGING_DIR}/bin/corvia-files-launcher
     SYMBOLIC)
install(PROGRAMS ${CORVIA_PACKAGING_DIR}/bin/corvia-files-launcher DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/packaging/corvia-files.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# Menu icons in the usual hicolor sizes, rendered from the brand artwork; the SVG itself for
# desktops that scale.
find_program(CORVIA_RSVG_CONVERT rsvg-convert REQUIRED)
set(CORVIA_BRAND_SVG ${PROJECT_SOURCE_DIR}/launcher/artwork/brand.svg)
set(CORVIA_ICON_DIR ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
set(CORVIA_ICON_PNGS)
foreach(size 16 32 48 64 128 256)
  set(png ${CORVIA_PACKAGING_DIR}/icons/${size}/corvia-files.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVIA_PACKAGING_DIR}/icons/${size}
    COMMAND ${CORVIA_RSVG_CONVERT} -w ${size} -h ${size} ${CORVIA_BRAND_SVG} -o ${png}
    DEPENDS ${CORVIA_BRAND_SVG}
    COMMENT "Rendering the ${size}x${size} menu icon"
  )
  list(APPEND CORVIA_ICON_PNGS ${png})
  install(FILES ${png} DESTINATION ${CORVIA_ICON_DIR}/${size}x${size}/apps)
endforeach()
add_custom_target(corvia_menu_icons ALL DEPENDS ${CORVIA_ICON_PNGS})
install(FILES ${CORVIA_BRAND_SVG} DESTINATION ${CORVIA_ICON_DIR}/scalable/apps RENAME corvia-files.svg)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvia-files RENAME copyright)

# The appliance's service, installed but neither enabled nor started: an appliance enables it by
# hand, and removing the package stops and disables it (packaging/prerm).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/corvos-agent.service DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvia-files)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvia Files developers")
set(CPACK_PACKAGE_CONTACT "Corvia Files developers <dev@corvia.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Reach a folder of this computer from a web browser")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Corvia Files serves one folder of this computer to a web browser: on the
computer itself at http://127.0.0.1:8777/, and from anywhere through the Corvia
service, which relays a WebRTC connection to the corvos_agent background program.

The package also ships the agent's systemd unit for appliances; it is not enabled.")
# Depends comes from the libraries the programs link (dpkg-shlibdeps); the architecture is
# dpkg's own. The launcher calls /usr/bin/pgrep to end agents a crashed launcher left behind.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS procps)
# The browser is opened with xdg-open and the folder chosen with zenity; without them the
# launcher still serves and says where.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, zenity")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
