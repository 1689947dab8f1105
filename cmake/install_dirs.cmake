# Install directories: GNUInstallDirs, with libraries in the multiarch directory wherever the
# toolchain has one (Debian and its derivatives), whatever the prefix. GNUInstallDirs picks it
# only for the prefix /usr, but a tree configured for /usr/local is what CPack lays out under
# /usr, and the package must carry its library in lib/<triplet>.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)
