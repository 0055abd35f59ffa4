# The Debian package of serfold through CPack, from a build configured for /usr (the preset
# deb, whose libraries go to the multiarch directory lib/<triplet>/):
#
#   cmake --preset deb && cmake --build --preset deb && cpack --preset deb
#
# writes build-deb/serfold_<version>_<arch>.deb with everything the install rules install.
# Its runtime dependencies are computed by dpkg-shlibdeps from the binary and the library.
set(SERFOLD_PACKAGE_MAINTAINER "serfold developers <serfold@example.org>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME serfold)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "stacks SER recordings of planetary and lunar video into 16-bit images")
set(CPACK_PACKAGE_CONTACT ${SERFOLD_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${SERFOLD_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file, so that dpkg-shlibdeps finds what a program linking libserfold.so.1 needs.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Refuses a build that does not install to /usr; the ldconfig trigger instead of scripts.
set(CPACK_SERFOLD_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/deb_config.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_ldconfig_trigger.cmake)
# CPack puts the summary first and indents these lines as dpkg wants them.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
serfold folds every frame of each SER recording of a directory (the raw Bayer video of
astronomy cameras) into one 16-bit stack, the maximum, the minimum or the average of each
sample, and writes it as PNG and FITS files and as one frame of a video of the whole run.

The package also holds libserfold, its FITS and SER readers and writers and its parallel
operations on 16-bit images, with headers, a CMake package and a pkg-config file.")

include(CPack)
