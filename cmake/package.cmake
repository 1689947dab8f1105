# A Debian package of the installed set: `cpack -G DEB` in a build directory.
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
if(OSTREL_CODESIGN_DEV_PKI)
  set(ostrel_identity "the development identity of its build, not for production:
${ostrel_signer}")
else()
  set(ostrel_identity "the operator's identity:
${ostrel_signer}")
endif()

set(CPACK_PACKAGE_VERSION ${OSTREL_PACKAGE_VERSION})
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VENDOR "ostrel")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OSTREL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "one confined HTTPS exchange for programs without network access")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
A host application starts the launch broker ostrel-starter, which checks
the code signature of the relay ostrel-tavrin beside it and starts it. The
relay confines itself with Landlock and seccomp, resolves the service
${OSTREL_SERVICE_HOST} over DNS-over-TCP, carries one request to it
over TLS 1.3 and brings the answer back.
.
Signed with ${ostrel_identity}.
Trusted CA bundle: ${OSTREL_CA_BUNDLE}.
Run ostrel-host --check to see whether a machine can carry out an exchange.")
set(CPACK_STRIP_FILES ON)  # installed targets only; the signed relay is already stripped
# The host kit's shared library is in the main package (with its shlibs and ldconfig
# trigger); its header, static library, link and pkg-config file make ostrel-dev.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_MAIN_PACKAGE_NAME ostrel)
set(CPACK_DEBIAN_MAIN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/triggers)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ostrel-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "ostrel (= ${OSTREL_PACKAGE_VERSION}), libstdc++-12-dev | libstdc++-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "host kit of ostrel: C header, static library and pkg-config file
A host application links the kit to drive the ostrel launch broker: start
it, carry out one exchange with a timeout, and learn why one failed.
Build with: cc app.c $(pkg-config --cflags --libs ostrel-host)")
include(CPack)
cpack_add_component_group(main)
cpack_add_component_group(dev)
cpack_add_component(runtime GROUP main)
cpack_add_component(doc GROUP main)
cpack_add_component(dev GROUP dev DEPENDS runtime)
