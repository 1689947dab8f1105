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
include(CPack)
