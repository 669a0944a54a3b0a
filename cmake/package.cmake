# The Debian package of a build: `cpack -G DEB` in the build folder writes
# nimbrel_<version>_<arch>.deb with what the install rules put in place (both
# programs, the desktop entry, the icons and the AppStream metainfo).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nimbrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Holvane)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Guarda, sube y descarga los cambios de tus proyectos")
set(CPACK_PACKAGE_DESCRIPTION "\
Nimbrel permite trabajar con los proyectos de un servidor Gitea sin saber de
Git: guarda, sube y descarga los cambios, y resuelve los que chocan archivo
por archivo. Trae el programa de escritorio (nimbrel) y la línea de órdenes
(nimbrel-cli).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A release replaces these placeholders (see the README).
set(NIMBREL_MAINTAINER "Holvane <nimbrel@holvane.invalid>" CACHE STRING
  "The package's maintainer: a name and an e-mail address to write to")
set(NIMBREL_HOMEPAGE "https://holvane.invalid/nimbrel" CACHE STRING "The package's home page")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NIMBREL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${NIMBREL_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SECTION vcs)
# dpkg-shlibdeps (dpkg-dev) reads the libraries the programs link. libcurl
# and libsecret are opened by name on first use, so it cannot see them; every
# command runs git.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "git, libcurl4, libsecret-1-0")
# The token lives in a Secret Service; Debian names no package for the
# service itself, so the usual providers are offered in turn.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc")
# GNOME shows the tray icon only with this extension.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS gnome-shell-extension-appindicator)

# The copyright file names what the programs carry from outside: the asio and
# nlohmann-json headers always, SQLite when it is linked in statically.
set(_debian ${CMAKE_CURRENT_SOURCE_DIR}/cmake/debian)
set(_gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
if(NIMBREL_SQLITE_STATIC)
  set(NIMBREL_SQLITE_COMMENT ", and SQLite, linked in statically")
  file(READ ${_debian}/copyright-sqlite NIMBREL_SQLITE_PARAGRAPH)
else()
  set(NIMBREL_SQLITE_COMMENT "")
  set(NIMBREL_SQLITE_PARAGRAPH "")
endif()
configure_file(${_debian}/copyright.in ${_gen}/copyright @ONLY)

# The changelog's one entry is dated by the build's revision (or by
# SOURCE_DATE_EPOCH), so the same sources give the same file; gzip -n leaves
# out the name and time that would make it differ.
set(_epoch_from_env "$ENV{SOURCE_DATE_EPOCH}")
if(NOT _epoch_from_env)
  execute_process(COMMAND git log -1 --format=%ct HEAD WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    OUTPUT_VARIABLE _revision_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set.
  set(ENV{SOURCE_DATE_EPOCH} "${_revision_epoch}")
endif()
string(TIMESTAMP NIMBREL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_epoch_from_env}")
configure_file(${_debian}/changelog.in ${_gen}/changelog @ONLY)
execute_process(COMMAND gzip -9n -c ${_gen}/changelog OUTPUT_FILE ${_gen}/changelog.gz
  RESULT_VARIABLE _gzip_status)
if(NOT _gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip could not compress the changelog")
endif()
install(FILES ${_gen}/copyright ${_gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)
