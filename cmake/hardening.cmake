# Debian's hardening for the programs a person installs: the flags come from
# dpkg-buildflags (with every hardening feature, bindnow included, which
# Debian leaves off by default), so they follow what the system's toolchain
# offers. Only the hardening is taken: the build type keeps its own
# optimisation and debug information. Test builds keep the plain flags, so
# hardening never changes what the tests run.
if(NIMBREL_TESTING OR NIMBREL_SANITIZE)
  set(_hardening_default OFF)
else()
  set(_hardening_default ON)
endif()
option(NIMBREL_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ${_hardening_default})
if(NOT NIMBREL_HARDENING)
  return()
endif()

find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT DPKG_BUILDFLAGS)
  message(FATAL_ERROR "dpkg-buildflags (dpkg-dev) is needed for a hardened build; "
    "install it, or build without hardening with -DNIMBREL_HARDENING=OFF")
endif()

function(_nimbrel_buildflags var flag)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env
      "DEB_BUILD_MAINT_OPTIONS=hardening=+all reproducible=-all qa=-all optimize=-all sanitize=-all"
      ${DPKG_BUILDFLAGS} --get ${flag}
    OUTPUT_VARIABLE _out OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${flag} failed")
  endif()
  separate_arguments(_flags UNIX_COMMAND "${_out}")
  # The vendor's base flags (-g -O2) are the build type's business.
  list(FILTER _flags EXCLUDE REGEX "^-(g|O)")
  set(${var} ${_flags} PARENT_SCOPE)
endfunction()

_nimbrel_buildflags(_cppflags CPPFLAGS)
_nimbrel_buildflags(_cflags CFLAGS)
_nimbrel_buildflags(_cxxflags CXXFLAGS)
_nimbrel_buildflags(_ldflags LDFLAGS)
# _FORTIFY_SOURCE needs the optimiser (glibc warns on every file without it).
add_compile_options("$<$<NOT:$<CONFIG:Debug>>:${_cppflags}>"
  "$<$<COMPILE_LANGUAGE:C>:${_cflags}>"
  "$<$<COMPILE_LANGUAGE:CXX>:${_cxxflags}>")
add_link_options(${_ldflags})
# Debian's compiler builds position-independent executables on its own; asking
# for them keeps that true under any compiler CMake is given.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
message(STATUS "Hardening: ${_cppflags} ${_cxxflags} ${_ldflags}")
