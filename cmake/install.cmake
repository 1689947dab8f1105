# What `cmake --install` puts in place. Components: `runtime` (the programs an operator
# deploys), `doc` (guide and manual pages), `library` (the host kit's shared library),
# `dev` (what a host application builds with: header, archive, pkg-config files) and
# `python` (the package `ostrel` for hosts in Python).
#
#   PREFIX/libexec/ostrel/ostrel-starter   the broker
#   PREFIX/libexec/ostrel/ostrel-tavrin    the signed relay, beside it
#   PREFIX/libexec/ostrel/ostrel-check     what `ostrel-host --check` runs, beside the broker
#   PREFIX/bin/ostrel-host, ostrel-codesign
#   PREFIX/lib/systemd/system/ostrel-starter.socket, ostrel-starter@.service,
#     ostrel-starter-check.service      the broker as a service (service/)
#   PREFIX/LIBDIR/libostrel-host.so.0      the host kit (LIBDIR: lib/<multiarch triplet>)
#   PREFIX/lib/python3/dist-packages/ostrel/   the Python package over it (python/)
#   PREFIX/share/doc/ostrel/               operator guide, design notes, copyright, changelog
#   PREFIX/share/man/man1, man8            one page per program

if(PROJECT_VERSION)
  set(OSTREL_PACKAGE_VERSION ${PROJECT_VERSION})
else()
  set(OSTREL_PACKAGE_VERSION 0.1.0)
endif()
set(OSTREL_PACKAGE_MAINTAINER "ostrel maintainers <maintainers@ostrel.example>" CACHE STRING
    "Who the package and its changelog name as maintainer")

# Nothing group- or world-writable, whatever the umask at install time; and nothing narrower
# either: cmake/install_modes.cmake widens what the umask took from the directories made.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS ostrel-starter ostrel-check RUNTIME DESTINATION ${OSTREL_INSTALL_BROKER_DIR}
        COMPONENT runtime)
# The signed copy, never the plain build output: the broker refuses anything else.
install(PROGRAMS ${CMAKE_BINARY_DIR}/bin/ostrel-tavrin DESTINATION ${OSTREL_INSTALL_BROKER_DIR}
        COMPONENT runtime)
install(TARGETS ostrel-host ostrel-codesign RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT runtime)

# SOURCE_DATE_EPOCH (cmake/reproducible.cmake), not the time of this configure.
string(TIMESTAMP OSTREL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/cmake/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog @ONLY)
install(FILES ${CMAKE_SOURCE_DIR}/docs/operators.md ${CMAKE_SOURCE_DIR}/docs/design.md
        ${CMAKE_SOURCE_DIR}/cmake/copyright
        ${CMAKE_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
# Debian wants both in every package's own documentation directory.
install(FILES ${CMAKE_SOURCE_DIR}/cmake/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libostrel-host0 COMPONENT library)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
        ${CMAKE_SOURCE_DIR}/docs/hosts.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ostrel-dev COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-ostrel COMPONENT python)

# Manual pages and the changelog, compressed as Debian wants them (gzip -9n: no name, no
# time stamp).
find_program(OSTREL_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND ${OSTREL_GZIP} -9nc ${CMAKE_BINARY_DIR}/doc/changelog > ${CMAKE_BINARY_DIR}/doc/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog COMMENT "Compressing the changelog")
# A page ending in .in names this build's settings (the relay's CA bundle).
configure_file(${CMAKE_SOURCE_DIR}/docs/man/ostrel-tavrin.8.in ${CMAKE_BINARY_DIR}/man/ostrel-tavrin.8 @ONLY)
set(ostrel_pages ostrel-host.1 ostrel-codesign.1 ostrel-starter.8 ${CMAKE_BINARY_DIR}/man/ostrel-tavrin.8
    libostrel-host.3)
set(ostrel_compressed_pages ${CMAKE_BINARY_DIR}/doc/changelog.gz)
foreach(source IN LISTS ostrel_pages)
  if(NOT IS_ABSOLUTE ${source})
    set(source ${CMAKE_SOURCE_DIR}/docs/man/${source})
  endif()
  get_filename_component(page ${source} NAME)
  set(compressed ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${OSTREL_GZIP} -9nc ${source} > ${compressed}
    DEPENDS ${source} COMMENT "Compressing ${page}")
  list(APPEND ostrel_compressed_pages ${compressed})
  string(REGEX REPLACE ".*\\." "" section ${page})
  # The C interface's page goes with its header, in the development package.
  set(component doc)
  if(section STREQUAL "3")
    set(component dev)
  endif()
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(ostrel-docs ALL DEPENDS ${ostrel_compressed_pages})

include(${CMAKE_CURRENT_LIST_DIR}/service_units.cmake)

# After the last file: the directories the install made get 0755 (cmake/install_dirs.cmake).
foreach(component IN LISTS OSTREL_INSTALL_COMPONENTS)
  install(CODE "include(\"${CMAKE_CURRENT_LIST_DIR}/install_modes.cmake\")" COMPONENT ${component})
endforeach()
