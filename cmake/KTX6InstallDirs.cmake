# Install directories, relative to the prefix; known before any subdirectory
# so the runner can find the installed plug-in from its own location.

# Where the framework looks for device plug-ins.
set(KTX6_PLUGIN_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/qel/plugins"
  CACHE STRING "Plug-in directory, relative to the install prefix")
# The stand-in framework is ours alone: kept out of the public library path.
set(KTX6_PRIVATE_LIB_DIR "${CMAKE_INSTALL_LIBDIR}/ktx6")
