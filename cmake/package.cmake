# Debian packages of the installed set: `cpack -G DEB` in a build directory makes
#   ostrel_<version>_<arch>.deb           the programs, guide and manual pages
#   libostrel-host0_<version>_<arch>.deb  the host kit's shared library, named after its soname
#   ostrel-dev_<version>_<arch>.deb       header, archive, pkg-config files and the .so link
#   python3-ostrel_<version>_all.deb      the Python package over the shared library
# Dependencies come from the programs' shared libraries (dpkg-shlibdeps, from dpkg-dev).

find_program(OSTREL_OPENSSL_PROGRAM openssl REQUIRED)

# Which identity signed the relay, in words the package and `ostrel-codesign display` share.
execute_process(
  COMMAND ${OSTREL_OPENSSL_PROGRAM} x509 -noout -subject -nameopt RFC2253 -in ${OSTREL_CODESIGN_USED_CERT}
  OUTPUT_VARIABLE ostrel_signer OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE ostrel_signer_status)
if(NOT ostrel_signer_status EQUAL 0)
  message(FATAL_ERROR "Cannot read the signing certificate ${OSTREL_CODESIGN_USED_CERT}")
endif()
string(REGEX REPLACE "^subject=" "" ostrel_signer "${ostrel_signer}")
# Every build has a development PKI (it signs the test programs); what counts is whether
# the operator gave the relay's identity.
if(OSTREL_CODESIGN_OPERATOR)
  set(ostrel_identity "the operator's identity:
${ostrel_signer}")
else()
  set(ostrel_identity "the development identity of its build, not for production:
${ostrel_signer}")
endif()

set(CPACK_PACKAGE_VERSION ${OSTREL_PACKAGE_VERSION})
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VENDOR "ostrel")
set(CPACK_PACKAGING_INSTALL_PREFIX ${OSTREL_PACKAGE_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OSTREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)  # installed targets only; the signed relay is already stripped
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)

# Each package's description starts with its own summary line (no common
# CPACK_PACKAGE_DESCRIPTION_SUMMARY, which CPack would put before every one).
set(CPACK_DEBIAN_MAIN_PACKAGE_NAME ostrel)
# adduser: the postinst makes the group of the service socket (cmake/maintainer/).
set(CPACK_DEBIAN_MAIN_PACKAGE_DEPENDS "libostrel-host0 (= ${OSTREL_PACKAGE_VERSION}), adduser")
# The broker service's units handled as Debian handles any packaged socket unit; its group
# made on configure.
configure_file(${CMAKE_SOURCE_DIR}/cmake/maintainer/postinst.in ${CMAKE_BINARY_DIR}/package/postinst @ONLY)
set(CPACK_DEBIAN_MAIN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/package/postinst
    ${CMAKE_SOURCE_DIR}/cmake/maintainer/prerm ${CMAKE_SOURCE_DIR}/cmake/maintainer/postrm)
set(CPACK_DEBIAN_MAIN_DESCRIPTION "one confined HTTPS exchange for programs without network access
A host application starts the launch broker ostrel-starter, which checks
the code signature of the relay ostrel-tavrin beside it and starts it. The
relay confines itself with Landlock and seccomp, resolves the service
${OSTREL_SERVICE_HOST} over DNS-over-TCP, carries one request to it
over TLS 1.3 and brings the answer back.
.
Signed with ${ostrel_identity}.
Trusted CA bundle: ${OSTREL_CA_BUNDLE}.
Run ostrel-host --check to see whether a machine can carry out an exchange.
.
For hosts the system denies network, the broker also runs as a
socket-activated service (ostrel-starter.socket, ${OSTREL_SERVICE_SOCKET})
under a user of its own; members of the group ${OSTREL_SERVICE_GROUP} may connect.")

# The shared library: its shlibs file and the ldconfig trigger are written here, and its
# dependencies found at packaging time (cmake/package_time.cmake.in): CPack's own shlibs
# generation would add maintainer scripts that call ldconfig, which Debian replaced by the
# trigger.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libostrel-host0)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS OFF)
set(OSTREL_SHLIBS "libostrel-host 0 libostrel-host0 (>= ${OSTREL_PACKAGE_VERSION})")
configure_file(${CMAKE_SOURCE_DIR}/cmake/shlibs.in ${CMAKE_BINARY_DIR}/package/shlibs @ONLY)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/package/shlibs ${CMAKE_SOURCE_DIR}/cmake/triggers)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "host kit of ostrel: shared library
A host application links the kit to drive the ostrel launch broker: start
it, carry out one exchange with a timeout, and learn why one failed. The
library exports the C interface of <ostrel/host.h> alone.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ostrel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libostrel-host0 (= ${OSTREL_PACKAGE_VERSION}), libstdc++-12-dev | libstdc++-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "host kit of ostrel: C header, static library and pkg-config files
A host application links the kit to drive the ostrel launch broker: start
it, carry out one exchange with a timeout, and learn why one failed.
Build with the shared library:
 cc app.c $(pkg-config --cflags --libs ostrel-host)
or with the kit linked into the program:
 cc app.c $(pkg-config --cflags --libs ostrel-host-static)")

# Pure Python: one package for every architecture, over the library package of the same
# version (the prototypes it declares are that library's).
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-ostrel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3:any (>= 3.9), libostrel-host0 (= ${OSTREL_PACKAGE_VERSION})")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "host kit of ostrel: Python package
A host application written in Python imports ostrel to drive the ostrel
launch broker: start it, carry out one exchange with a timeout, blocking or
on an asyncio loop without a thread, cancel it, and learn why one failed.
Standard library only, over the shared library libostrel-host.so.0.")

# Read by cpack itself: the dates and the library's dependencies.
configure_file(${CMAKE_SOURCE_DIR}/cmake/package_time.cmake.in
               ${CMAKE_BINARY_DIR}/package/package_time.cmake.gen @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/package/package_time.cmake
     INPUT ${CMAKE_BINARY_DIR}/package/package_time.cmake.gen)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package/package_time.cmake)

include(CPack)
cpack_add_component_group(main)
cpack_add_component_group(library)
cpack_add_component_group(dev)
cpack_add_component_group(python)
cpack_add_component(runtime GROUP main)
cpack_add_component(doc GROUP main)
cpack_add_component(library GROUP library)
cpack_add_component(dev GROUP dev DEPENDS library)
cpack_add_component(python GROUP python DEPENDS library)
