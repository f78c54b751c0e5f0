# Read by cpack: dpkg-shlibdeps resolves the packaged binaries' libraries for
# the packages' architecture, not the build machine's.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
endif()
