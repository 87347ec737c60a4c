# Installation layout and the Debian package (scripts/package.sh runs cpack with it).
include(GNUInstallDirs)
set(VLPT_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(GZIP gzip REQUIRED)

install(TARGETS vellumport RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vellumport-scan RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/vellumport)
install(FILES ${VLPT_PACKAGING}/vellumport.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${VLPT_PACKAGING}/vellumport-autostart.desktop DESTINATION /etc/xdg/autostart RENAME vellumport.desktop)
install(FILES ${VLPT_PACKAGING}/vellumport.service DESTINATION lib/systemd/user)
install(FILES ${VLPT_PACKAGING}/vellumport.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The menu icon in the usual bitmap sizes, drawn from the one SVG.
set(VLPT_ICONS)
foreach(size 16 24 32 48 64 128 256)
  set(png ${CMAKE_BINARY_DIR}/icons/${size}/vellumport.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${VLPT_PACKAGING}/vellumport.svg
    DEPENDS ${VLPT_PACKAGING}/vellumport.svg VERBATIM)
  list(APPEND VLPT_ICONS ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# Compressed as Debian wants them: without a time stamp, so the package is reproducible.
set(VLPT_MAN ${CMAKE_BINARY_DIR}/packaging/vellumport.1.gz)
set(VLPT_CHANGELOG ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${VLPT_MAN}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "${GZIP} -9n < ${VLPT_PACKAGING}/vellumport.1 > ${VLPT_MAN}"
  DEPENDS ${VLPT_PACKAGING}/vellumport.1 VERBATIM)
add_custom_command(OUTPUT ${VLPT_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND sh -c "${GZIP} -9n < ${VLPT_PACKAGING}/changelog > ${VLPT_CHANGELOG}"
  DEPENDS ${VLPT_PACKAGING}/changelog VERBATIM)
add_custom_target(vlpt_package_files ALL DEPENDS ${VLPT_ICONS} ${VLPT_MAN} ${VLPT_CHANGELOG})
install(FILES ${VLPT_MAN} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${VLPT_PACKAGING}/copyright ${VLPT_CHANGELOG}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vellumport)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vellumport)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Vellumport developers")
set(CPACK_PACKAGE_CONTACT "Vellumport developers <developers@vellumport.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "printers, scanners and serial ports for the web pages you allow")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A tray service for the logged-on user: it serves a secure WebSocket on
localhost, asks which web sites may use it, and prints (raw printer
languages, PDF, images, text, documents), scans and talks to serial devices
for the pages it admits, reporting every spooler job's status back to the
page. Printing goes through CUPS, scanning through SANE. A systemd user unit
runs it headless.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs it runs: certutil for the browsers' trust stores, the trust anchor update, a CUPS server.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libnss3-tools, ca-certificates")
# What the features need at run time but the program works without: a local CUPS server, the
# elevation for the machine-wide trust, LibreOffice for Word and Excel files (python3-uno opens
# protected ones). SANE comes with the scanner program's own library dependencies.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "cups, pkexec | policykit-1, libreoffice-writer-nogui | libreoffice-writer, libreoffice-calc-nogui | libreoffice-calc, python3-uno")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VLPT_PACKAGING}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
