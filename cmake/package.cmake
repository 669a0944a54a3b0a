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
set(CPACK_DEBIAN_PACKAGE_MAINTAINER Holvane)
set(CPACK_DEBIAN_PACKAGE_SECTION vcs)
# dpkg-shlibdeps (dpkg-dev) reads the libraries the programs link. libcurl
# and libsecret are opened by name on first use, so it cannot see them; every
# command runs git.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "git, libcurl4, libsecret-1-0")
# The token lives in a Secret Service; Debian names no package for the
# service itself, so the usual providers are offered in turn.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc")
include(CPack)
