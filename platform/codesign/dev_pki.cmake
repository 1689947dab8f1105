# The development signing PKI of one build directory: a root, an intermediate carrying the
# Developer ID marker and a leaf carrying the application marker, the codeSigning extended
# key usage and the team as its only organisational unit. Made once, with the openssl
# command line, at configure time, so that the anchor compiled into the broker and the key
# that signs the relay always come from the same run. Keys stay in the build directory.

function(ostrel_dev_pki_step dir)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE errors)
  if(failed)
    file(REMOVE_RECURSE ${dir})
    message(FATAL_ERROR "Making the development signing PKI failed: ${errors}")
  endif()
endfunction()

function(ostrel_dev_pki dir team)
  if(EXISTS ${dir}/root.pem AND EXISTS ${dir}/intermediate.pem AND EXISTS ${dir}/leaf.pem
     AND EXISTS ${dir}/leaf.key)
    return()
  endif()
  find_program(OSTREL_OPENSSL_PROGRAM openssl REQUIRED)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/openssl.cnf [=[
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[intermediate]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
1.2.840.113635.100.6.2.6 = critical, ASN1:NULL
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
1.2.840.113635.100.6.1.13 = critical, ASN1:NULL
]=])
  set(openssl ${OSTREL_OPENSSL_PROGRAM})
  set(config -config ${dir}/openssl.cnf)
  set(ec -algorithm EC -pkeyopt ec_paramgen_curve:P-256)
  set(org "/O=ostrel development")
  foreach(name root intermediate leaf)
    ostrel_dev_pki_step(${dir} ${openssl} genpkey ${ec} -out ${dir}/${name}.key)
  endforeach()
  ostrel_dev_pki_step(${dir} ${openssl} req -new -x509 -sha256 -days 3650 -key ${dir}/root.key
    -subj "${org}/CN=ostrel development root" ${config} -extensions root -out ${dir}/root.pem)
  ostrel_dev_pki_step(${dir} ${openssl} req -new -key ${dir}/intermediate.key
    -subj "${org}/CN=ostrel development code signing CA" ${config} -out ${dir}/intermediate.csr)
  ostrel_dev_pki_step(${dir} ${openssl} x509 -req -sha256 -days 3650 -set_serial 2
    -in ${dir}/intermediate.csr -CA ${dir}/root.pem -CAkey ${dir}/root.key
    -extfile ${dir}/openssl.cnf -extensions intermediate -out ${dir}/intermediate.pem)
  ostrel_dev_pki_step(${dir} ${openssl} req -new -key ${dir}/leaf.key
    -subj "${org}/OU=${team}/CN=ostrel development signing" ${config} -out ${dir}/leaf.csr)
  ostrel_dev_pki_step(${dir} ${openssl} x509 -req -sha256 -days 3650 -set_serial 3
    -in ${dir}/leaf.csr -CA ${dir}/intermediate.pem -CAkey ${dir}/intermediate.key
    -extfile ${dir}/openssl.cnf -extensions leaf -out ${dir}/leaf.pem)
  file(CHMOD ${dir}/root.key ${dir}/intermediate.key ${dir}/leaf.key PERMISSIONS OWNER_READ OWNER_WRITE)
  file(REMOVE ${dir}/intermediate.csr ${dir}/leaf.csr)
endfunction()
