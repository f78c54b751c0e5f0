# Install layout and the two .deb packages:
#   ktx6-plugin  the plug-in, plus the framework headers it is built against,
#                the record layout and the boundary's layout facts, for
#                whoever integrates it in a framework
#   ktx6-tools   the runner, the simulator and the ABI check, with the
#                stand-in framework library they run on (private, not for
#                other programs)
# `cmake --install <build> --prefix <dir>` installs both; `cpack` in a build
# dir makes the packages for that build's target.

# Directories: cmake/KTX6InstallDirs.cmake.

install(TARGETS ktx6
  LIBRARY DESTINATION ${KTX6_PLUGIN_INSTALL_DIR} COMPONENT plugin)
install(FILES
    ${PROJECT_SOURCE_DIR}/host/include/qel/framework.h
    ${PROJECT_SOURCE_DIR}/host/include/qel/provider.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel COMPONENT plugin)
# The layout of record type 5156, as the framework receives and stores it.
install(FILES ${PROJECT_SOURCE_DIR}/acquisition/record.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ktx6 COMPONENT plugin)
# Sizes and offsets at the framework boundary for this target, for
# ktx6-abi-check --layout (plugin/layout_facts.cpp).
install(FILES ${KTX6_LAYOUT_FILE}
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/ktx6 COMPONENT plugin)

set(_ktx6_tools "")
foreach(tool ktx6-host ktx6-sim ktx6-abi-check)
  if(TARGET ${tool})
    list(APPEND _ktx6_tools ${tool})
  endif()
endforeach()
if(_ktx6_tools)
  file(RELATIVE_PATH _ktx6_bin_to_lib
    "/${CMAKE_INSTALL_BINDIR}" "/${KTX6_PRIVATE_LIB_DIR}")
  set_target_properties(${_ktx6_tools} PROPERTIES
    INSTALL_RPATH "$ORIGIN/${_ktx6_bin_to_lib}")
  install(TARGETS ${_ktx6_tools}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(TARGETS qelhost
    LIBRARY DESTINATION ${KTX6_PRIVATE_LIB_DIR} COMPONENT tools)
endif()

# --- packages ---------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ktx6)
set(CPACK_PACKAGE_VENDOR "KTX6 driver project")
set(CPACK_PACKAGE_CONTACT "KTX6 driver project <ktx6@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin)
if(_ktx6_tools)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION
  "KTX6 power-distribution monitor plug-in for the host data-acquisition framework")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "KTX6 runner, instrument simulator and ABI check, on a stand-in framework")
# The runner loads the plug-in.
set(CPACK_COMPONENT_TOOLS_DEPENDS plugin)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME ktx6-plugin)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ktx6-tools)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Library dependencies from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "${CMAKE_BINARY_DIR}/host")

# The Debian architecture: named by cmake/toolchain-armhf.cmake; for another
# cross toolchain, the one of its multiarch triplet; natively the build
# machine's.
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
    find_program(KTX6_DPKG_ARCHITECTURE dpkg-architecture)
    if(KTX6_DPKG_ARCHITECTURE)
      execute_process(
        COMMAND ${KTX6_DPKG_ARCHITECTURE} -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
        OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
      message(WARNING "No Debian architecture known for ${CMAKE_LIBRARY_ARCHITECTURE}: "
        "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE for the packages")
    endif()
  else()
    find_program(KTX6_DPKG dpkg)
    if(KTX6_DPKG)
      execute_process(COMMAND ${KTX6_DPKG} --print-architecture
        OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
        OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
  endif()
endif()
# dpkg-shlibdeps looks up the libraries of the packages' architecture.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/KTX6CPackEnv.cmake)

include(CPack)
