# Read by cpack before it makes a package of this build (CPACK_PROJECT_CONFIG_FILE).
#
# The Debian package installs under /usr, with the libraries, the CMake package and serfold.pc
# in Debian's multiarch directory (/usr/lib/<triplet>/). Those paths are fixed when the build
# is configured (CMAKE_INSTALL_LIBDIR, and the relative paths inside serfoldTargets.cmake and
# serfold.pc), so only a build configured for /usr can be packaged: one for /usr/local would
# put everything in /usr/lib/ instead.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_SERFOLD_INSTALL_PREFIX MATCHES "^/usr/?$")
  message(FATAL_ERROR
    "The Debian package is made from a build configured for /usr, and this one installs to "
    "${CPACK_SERFOLD_INSTALL_PREFIX}: cmake --preset deb && cmake --build --preset deb && "
    "cpack --preset deb")
endif()
