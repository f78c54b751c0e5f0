# Read by cpack: dpkg-shlibdeps resolves the packaged binaries' libraries for
# the packages' architecture, not the build machine's.
if(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
endif()
# A cross build's libraries are in its sysroot, with their packages in the
# database scripts/armhf-sysroot.sh made beside them.
if(CPACK_KTX6_SHLIBDEPS_ADMINDIR)
  set(ENV{DPKG_ADMINDIR} "${CPACK_KTX6_SHLIBDEPS_ADMINDIR}")
endif()
