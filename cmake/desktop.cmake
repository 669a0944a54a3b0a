# The desktop program `nimbrel`: the web-view layer on GTK 3 and WebKitGTK 4.1,
# the page files and the configuration compiled in as GResources, and the
# install rules that put it in the desktop's application menu.
pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

nimbrel_module(nimbrel_shell src/shell nimbrel_core PkgConfig::DESKTOP)

set(_gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
configure_file(app/nimbrel.conf.json.in ${_gen}/nimbrel.conf.json @ONLY)

# Every file of web/ is served, whatever the page holds at build time.
file(GLOB_RECURSE _web_files CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/web
  ${CMAKE_CURRENT_SOURCE_DIR}/web/*)
set(_xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/com/holvane/nimbrel\">\n")
set(_resource_deps ${_gen}/nimbrel.conf.json ${CMAKE_CURRENT_SOURCE_DIR}/app/icons/32x32.png)
foreach(_f ${_web_files})
  string(APPEND _xml "    <file compressed=\"true\" alias=\"web/${_f}\">${CMAKE_CURRENT_SOURCE_DIR}/web/${_f}</file>\n")
  list(APPEND _resource_deps ${CMAKE_CURRENT_SOURCE_DIR}/web/${_f})
endforeach()
string(APPEND _xml "    <file alias=\"app/nimbrel.conf.json\">${_gen}/nimbrel.conf.json</file>\n")
string(APPEND _xml "    <file alias=\"app/icon.png\">${CMAKE_CURRENT_SOURCE_DIR}/app/icons/32x32.png</file>\n")
string(APPEND _xml "  </gresource>\n</gresources>\n")
file(CONFIGURE OUTPUT ${_gen}/nimbrel.gresource.xml CONTENT "${_xml}")
add_custom_command(
  OUTPUT ${_gen}/nimbrel_resources.c
  COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --c-name nimbrel_resources
          --target=${_gen}/nimbrel_resources.c ${_gen}/nimbrel.gresource.xml
  DEPENDS ${_gen}/nimbrel.gresource.xml ${_resource_deps}
  COMMENT "Compiling the page and the configuration into the program")
set_source_files_properties(${_gen}/nimbrel_resources.c PROPERTIES COMPILE_OPTIONS "-w")

file(GLOB _app_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/app/*.cpp)
add_executable(nimbrel ${_app_srcs} ${_gen}/nimbrel_resources.c)
target_include_directories(nimbrel PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(nimbrel PRIVATE nimbrel_shell nimbrel_commands nimbrel_services nimbrel_cli)
# As for the command line: libcurl is opened by the first request (after the
# page has painted), so the start-up does not load it and what it pulls in.
target_link_options(nimbrel PRIVATE LINKER:--as-needed)

include(GNUInstallDirs)
install(TARGETS nimbrel nimbrel-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES app/com.holvane.nimbrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES app/com.holvane.nimbrel.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(_icon "32x32:32x32" "128x128:128x128" "256x256:128x128@2x")
  string(REPLACE ":" ";" _pair ${_icon})
  list(GET _pair 0 _size)
  list(GET _pair 1 _file)
  install(FILES app/icons/${_file}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps
          RENAME com.holvane.nimbrel.png)
endforeach()
