# Install directories: GNUInstallDirs, with libraries in the multiarch directory wherever the
# toolchain has one (Debian and its derivatives), whatever the prefix. GNUInstallDirs picks it
# only for the prefix /usr, but a tree configured for /usr/local is what CPack lays out under
# /usr, and the package must carry its library in lib/<triplet>.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)
# Debian's python3 finds packages here, whatever its minor version.
set(OSTREL_INSTALL_PYTHON_DIR lib/python3/dist-packages)

# Every directory the install makes gets 0755, whatever the umask: CMake makes them with
# mkdir, which the umask narrows, and under umask 077 no other user could reach the
# programs. Directories that exist already are left as they are. Before any file: note which
# of the destinations (and the directories above them) do not exist yet; after the last
# (cmake/install.cmake): set their modes. The staged-install test holds this list to the
# install rules.
set(OSTREL_INSTALL_DESTINATIONS ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBEXECDIR}/ostrel
    ${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_INCLUDEDIR}/ostrel ${CMAKE_INSTALL_DOCDIR}
    ${CMAKE_INSTALL_DATAROOTDIR}/doc/libostrel-host0 ${CMAKE_INSTALL_DATAROOTDIR}/doc/ostrel-dev
    ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_MANDIR}/man3 ${CMAKE_INSTALL_MANDIR}/man8
    ${OSTREL_INSTALL_PYTHON_DIR}/ostrel ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-ostrel
    lib/systemd/system)
# Once per component, each run with it alone (CPack) or with all; not ALL_COMPONENTS, which
# would add a component of its own and with it a package.
set(OSTREL_INSTALL_COMPONENTS runtime doc library dev python)
foreach(component IN LISTS OSTREL_INSTALL_COMPONENTS)
  install(CODE "set(ostrel_destinations \"${OSTREL_INSTALL_DESTINATIONS}\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/install_modes.cmake\")" COMPONENT ${component})
endforeach()
