# Cross build for the 32-bit ARM gateway (armhf, little-endian) with Debian's
# cross compiler and the target libraries from Debian's multiarch packages:
#   dpkg --add-architecture armhf
#   apt-get install g++-arm-linux-gnueabihf qemu-user libjsoncpp-dev:armhf ...
# (scripts/setup.sh does both). Target binaries run under qemu-arm, so ctest
# and gtest_discover_tests work as on the build machine.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KTX6_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_LIBRARY_ARCHITECTURE ${KTX6_TARGET_TRIPLET})

set(CMAKE_C_COMPILER ${KTX6_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KTX6_TARGET_TRIPLET}-g++)
# Everything is built by one compiler: GCC 7.1's change of the ARM parameter
# passing ABI for some aggregates concerns no interface here.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# The cross libc lives in /usr/<triplet>; every other target library is a
# multiarch package under /usr/lib/<triplet>, found through
# CMAKE_LIBRARY_ARCHITECTURE. The build machine's own libraries sit under
# /usr/lib/<its triplet>, which is never searched here.
set(CMAKE_FIND_ROOT_PATH /usr/${KTX6_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config (libmodbus, sqlite3) must read the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR}
  "/usr/lib/${KTX6_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Runs target programs: the tests under ctest, gtest_discover_tests at build
# time, and add_custom_command steps that name a target executable.
find_program(KTX6_QEMU_ARM qemu-arm)
if(NOT KTX6_QEMU_ARM)
  set(KTX6_QEMU_ARM qemu-arm)
endif()
# The loader and libc must come from one glibc build: the target's libc6:armhf
# (pulled in by the -dev:armhf packages) when it is there, as the loader the
# binaries name; only otherwise the cross compiler's copy. Mixing the two
# crashes in pthread_create.
if(EXISTS /lib/ld-linux-armhf.so.3)
  set(_ktx6_emulator "${KTX6_QEMU_ARM}")
else()
  set(_ktx6_emulator "${KTX6_QEMU_ARM};-L;/usr/${KTX6_TARGET_TRIPLET}")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${_ktx6_emulator}"
  CACHE STRING "Runs target programs on the build machine")

# For the .deb packages.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
