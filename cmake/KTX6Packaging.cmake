# Install layout and the two .deb packages:
#   ktx6-plugin  the plug-in, plus the framework headers it is built against
#                (include/ktx6/qel/: include/qel/ is the framework SDK's),
#                the record layout and the boundary's layout facts, for
#                whoever integrates it in a framework
#   ktx6-tools   ktx6-host, our host for the plug-in: the runner with its
#                library libqelhost.so (private, not for other programs)
#                and the service template ktx6-host@.service; the simulator
#                and the ABI check; man pages and bash completion
# Both carry the Debian copyright file and changelog (packaging/).
# `cmake --install <build> --prefix <dir>` installs both; `cpack` in a build
# dir makes the packages for that build's target.

# Directories: cmake/KTX6InstallDirs.cmake.

install(TARGETS ktx6
  LIBRARY DESTINATION ${KTX6_PLUGIN_INSTALL_DIR} COMPONENT plugin)
install(FILES
    ${PROJECT_SOURCE_DIR}/contract/qel/framework.h
    ${PROJECT_SOURCE_DIR}/contract/qel/provider.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ktx6/qel COMPONENT plugin)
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


# --- release -----------------------------------------------------------------

# The packaged release and its date, as in packaging/changelog.in: the man
# pages and the changelog carry this date, so a rebuild gives the same files.
set(KTX6_PACKAGE_RELEASE 1)
set(KTX6_PACKAGE_VERSION "${PROJECT_VERSION}-${KTX6_PACKAGE_RELEASE}")
set(KTX6_PACKAGE_DATE "Fri, 18 Dec 2026 12:00:00 +0000")
set(KTX6_SOURCE_DATE_EPOCH 1797595200)
set(KTX6_PACKAGE_MAINTAINER "KTX6 driver project <ktx6-driver@example.org>" CACHE STRING
  "Maintainer field of the packages and signer of their changelog: whoever publishes them")

set(_ktx6_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(_ktx6_pkg_out ${PROJECT_BINARY_DIR}/packaging)
configure_file(${_ktx6_pkg_src}/copyright ${_ktx6_pkg_out}/copyright @ONLY)
configure_file(${_ktx6_pkg_src}/changelog.in ${_ktx6_pkg_out}/changelog @ONLY)
# Policy: the changelog compressed at the highest level, without a time stamp.
add_custom_command(OUTPUT ${_ktx6_pkg_out}/changelog.Debian.gz
  COMMAND gzip -9nkf ${_ktx6_pkg_out}/changelog
  COMMAND ${CMAKE_COMMAND} -E rename ${_ktx6_pkg_out}/changelog.gz ${_ktx6_pkg_out}/changelog.Debian.gz
  DEPENDS ${_ktx6_pkg_out}/changelog VERBATIM)
add_custom_target(ktx6_package_docs ALL DEPENDS ${_ktx6_pkg_out}/changelog.Debian.gz)

foreach(component plugin tools)
  install(FILES ${_ktx6_pkg_out}/copyright ${_ktx6_pkg_out}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ktx6-${component} COMPONENT ${component})
  # lintian's overrides, each with its reason.
  install(FILES ${_ktx6_pkg_src}/lintian/ktx6-${component}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
endforeach()

# --- the tools' man pages, completion and service ------------------------------

# Man pages from each tool's own --help, made by help2man at build time, so
# they list exactly the options the tool takes. A cross build runs the tool
# under its emulator (the pages do not depend on the architecture).
find_program(KTX6_HELP2MAN help2man)
if(_ktx6_tools AND NOT KTX6_HELP2MAN)
  message(WARNING "help2man not found: no man pages (scripts/setup.sh installs it)")
endif()
set(_ktx6_whatis_ktx6-host "poll KTX6 power-distribution monitors through the KTX6 plug-in")
set(_ktx6_whatis_ktx6-sim "simulated KTX6 power-distribution monitor on a Modbus link")
set(_ktx6_whatis_ktx6-abi-check "tell whether the KTX6 plug-in will load into a framework")
if(KTX6_HELP2MAN)
  foreach(tool ${_ktx6_tools})
    ktx6_run_path(${tool} _ktx6_run)
    set(page ${_ktx6_pkg_out}/man/${tool}.1)
    add_custom_command(OUTPUT ${page} ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_ktx6_pkg_out}/man
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${KTX6_SOURCE_DATE_EPOCH}
        ${CMAKE_COMMAND} -DTOOL=${_ktx6_run} "-DNAME=${_ktx6_whatis_${tool}}"
        -DVERSION=${PROJECT_VERSION} -DINCLUDE=${_ktx6_pkg_src}/man/${tool}.h2m
        -DOUTPUT=${page} -P ${PROJECT_SOURCE_DIR}/cmake/KTX6ManPage.cmake
      DEPENDS ${tool} ${_ktx6_pkg_src}/man/${tool}.h2m ${PROJECT_SOURCE_DIR}/cmake/KTX6ManPage.cmake
      COMMENT "Man page ${tool}(1) from ${tool} --help" VERBATIM)
    add_custom_target(${tool}_man ALL DEPENDS ${page} ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
    if(KTX6_BUILD_TESTS)
      add_test(NAME man_page_lists_every_option_of_${tool}
        COMMAND sh ${PROJECT_SOURCE_DIR}/tests/packaging/man_covers_help.sh ${_ktx6_run} ${page})
    endif()
  endforeach()
endif()

if(_ktx6_tools)
  foreach(tool ${_ktx6_tools})
    install(FILES ${_ktx6_pkg_src}/completions/ktx6 RENAME ${tool}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT tools)
  endforeach()
  install(FILES ${_ktx6_pkg_src}/systemd/ktx6-host@.service
    ${_ktx6_pkg_src}/systemd/ktx6-host@site.service
    DESTINATION lib/systemd/system COMPONENT tools)
  install(FILES ${_ktx6_pkg_src}/examples/ktx6-host.conf ${_ktx6_pkg_src}/examples/site.toml
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ktx6-tools/examples COMPONENT tools)
  if(KTX6_BUILD_TESTS AND TARGET ktx6-host)
    ktx6_run_path(ktx6-host _ktx6_run)
    add_test(NAME bash_completion_from_help
      COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/completion_test.sh
        ${_ktx6_pkg_src}/completions/ktx6 ${_ktx6_run})
  endif()
endif()

# --- the integrator's lists ------------------------------------------------------

# docs/signals.md and docs/alarms.md, as tools/ktx6-docgen makes them: the
# copies in docs/ are current, and the list names a real snapshot's members.
if(KTX6_BUILD_TESTS AND TARGET ktx6-docgen)
  foreach(file signals.md alarms.md)
    add_test(NAME docs_${file}_is_current
      COMMAND ${CMAKE_COMMAND} -E compare_files
        ${PROJECT_BINARY_DIR}/docs/${file} ${PROJECT_SOURCE_DIR}/docs/${file})
  endforeach()
  if(TARGET ktx6-host)
    add_test(NAME signal_list_names_a_real_snapshot
      COMMAND ${CMAKE_COMMAND} -DHOST=$<TARGET_FILE:ktx6-host>
        -DLIST=${PROJECT_BINARY_DIR}/docs/signals.md
        -P ${PROJECT_SOURCE_DIR}/tests/packaging/signals_match_snapshot.cmake)
  endif()
endif()
install(FILES
    ${PROJECT_SOURCE_DIR}/docs/integration.md
    ${PROJECT_SOURCE_DIR}/docs/settings.schema.json
    ${PROJECT_SOURCE_DIR}/docs/signals.md
    ${PROJECT_SOURCE_DIR}/docs/alarms.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ktx6-plugin COMPONENT plugin)

# --- packages ------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ktx6)
set(CPACK_PACKAGE_VENDOR "KTX6 driver project")
set(CPACK_PACKAGE_CONTACT "${KTX6_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KTX6_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KTX6_PACKAGE_RELEASE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL plugin)
if(_ktx6_tools)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
# First line: the synopsis; the rest: the extended description.
set(CPACK_COMPONENT_PLUGIN_DESCRIPTION "KTX6 power-distribution monitor plug-in for the acquisition framework
The device plug-in libktx6.so, loaded by the host data-acquisition framework
from its plug-in directory. It polls a KTX6 dual-feed power-distribution
monitor over Modbus, hands each round to the framework as record type 5156,
reports the instrument's 112 alarm and circuit states and publishes about 900
values under their signal names.
.
Also holds the framework headers the plug-in is built against, the record
layout (ktx6/record.h) and the boundary's layout facts, for whoever
integrates it in a framework.")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "KTX6 host, instrument simulator and ABI check
ktx6-host is a host of its own for the KTX6 plug-in: its library
implements the framework classes and loads the plug-in as the framework
does, and it polls real instruments over Modbus RTU or TCP, on a site as
the service ktx6-host@.service or on the bench: tables, JSON, alarm
events, register writes and a history database. ktx6-sim serves a
simulated instrument with faults on demand, for tests without the
cabinet. ktx6-abi-check tells whether the plug-in can be loaded into a
given framework binary.
.
Includes man pages, bash completion and the systemd service template
ktx6-host@.service, one ktx6-host per configured instance.")
# The runner loads the plug-in.
set(CPACK_COMPONENT_TOOLS_DEPENDS plugin)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME ktx6-plugin)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ktx6-tools)
set(CPACK_DEBIAN_PLUGIN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Library dependencies from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "${CMAKE_BINARY_DIR}/host")
# In a cross build the target's libraries are those of its sysroot, and the
# packages that hold them are listed in the sysroot's shlibdeps database, so
# Depends names the same packages and versions as on an armhf machine.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSROOT AND CMAKE_LIBRARY_ARCHITECTURE)
  foreach(dir lib usr/lib)
    list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      "${CMAKE_SYSROOT}/${dir}/${CMAKE_LIBRARY_ARCHITECTURE}")
  endforeach()
  if(EXISTS "${CMAKE_SYSROOT}/var/lib/ktx6-shlibdeps/status")
    set(CPACK_KTX6_SHLIBDEPS_ADMINDIR "${CMAKE_SYSROOT}/var/lib/ktx6-shlibdeps")
  else()
    message(WARNING "${CMAKE_SYSROOT} has no package database for dpkg-shlibdeps: "
      "the packages' Depends will lack the target's libraries")
  endif()
endif()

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
