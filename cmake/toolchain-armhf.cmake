# Cross build for the 32-bit ARM gateway (armhf, little-endian) with Debian's
# cross compiler (g++-arm-linux-gnueabihf) and the target's libraries from a
# sysroot of their own, build/sysroot-armhf, which scripts/armhf-sysroot.sh
# extracts from Debian's armhf packages (scripts/setup.sh --with armhf does
# both). Nothing of the target is installed on the build machine. Target
# binaries run under qemu-arm with that sysroot, so ctest and
# gtest_discover_tests work as on the build machine.
# KTX6_ARMHF_SYSROOT names another sysroot, e.g. a copy of the gateway's root.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KTX6_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_LIBRARY_ARCHITECTURE ${KTX6_TARGET_TRIPLET})

set(CMAKE_C_COMPILER ${KTX6_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KTX6_TARGET_TRIPLET}-g++)
# Everything is built by one compiler: GCC 7.1's change of the ARM parameter
# passing ABI for some aggregates concerns no interface here.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# The toolchain file is read again for every try_compile, in another folder:
# the sysroot's default is found from this file's place, not the build's.
if(NOT KTX6_ARMHF_SYSROOT)
  if(DEFINED ENV{KTX6_ARMHF_SYSROOT})
    set(KTX6_ARMHF_SYSROOT "$ENV{KTX6_ARMHF_SYSROOT}")
  else()
    get_filename_component(KTX6_ARMHF_SYSROOT
      "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot-armhf" ABSOLUTE)
  endif()
endif()
set(KTX6_ARMHF_SYSROOT "${KTX6_ARMHF_SYSROOT}" CACHE PATH
  "Root holding the armhf target's libraries and headers")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KTX6_ARMHF_SYSROOT)
if(NOT EXISTS "${KTX6_ARMHF_SYSROOT}/usr/include/json/json.h"
   AND NOT EXISTS "${KTX6_ARMHF_SYSROOT}/usr/include/jsoncpp/json/json.h")
  message(FATAL_ERROR "No armhf sysroot at ${KTX6_ARMHF_SYSROOT}: "
    "make it with scripts/armhf-sysroot.sh (or scripts/setup.sh --with armhf)")
endif()

# Headers and libraries of the target come from the sysroot only; the build
# machine's own never enter. The cross compiler keeps its C++ headers and
# start files, which are of the same GCC as the sysroot's libstdc++.
set(CMAKE_SYSROOT "${KTX6_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${KTX6_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (libmodbus, SQLite, libmosquitto) reads the sysroot's .pc files
# only, and prefixes their paths with it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${KTX6_ARMHF_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
  "${KTX6_ARMHF_SYSROOT}/usr/lib/${KTX6_TARGET_TRIPLET}/pkgconfig:${KTX6_ARMHF_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Runs target programs: the tests under ctest, gtest_discover_tests at build
# time, and add_custom_command steps that name a target executable. The
# loader and libc are the sysroot's, one glibc build, as on the gateway.
find_program(KTX6_QEMU_ARM qemu-arm)
if(NOT KTX6_QEMU_ARM)
  set(KTX6_QEMU_ARM qemu-arm)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${KTX6_QEMU_ARM};-L;${KTX6_ARMHF_SYSROOT}"
  CACHE STRING "Runs target programs on the build machine")

# For the .deb packages.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
