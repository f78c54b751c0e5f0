# Install directories, relative to the prefix; known before any subdirectory
# so the runner can find the installed plug-in from its own location.

# Where the framework looks for device plug-ins.
# Empty follows the library directory, which moves with the prefix (/usr on
# Debian puts it under lib/<triplet>), also in a tree configured before.
set(KTX6_PLUGIN_INSTALL_DIR "" CACHE STRING
  "Plug-in directory, relative to the install prefix (empty: <libdir>/qel/plugins)")
if(NOT KTX6_PLUGIN_INSTALL_DIR)
  set(KTX6_PLUGIN_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/qel/plugins")
endif()
# ktx6-host's library is ours alone: kept out of the public library path.
set(KTX6_PRIVATE_LIB_DIR "${CMAKE_INSTALL_LIBDIR}/ktx6")
