# Configure refuses an operator identity that the relay requirement or the signer would
# refuse, naming the expected and the found value, before anything is built. Makes a sound
# identity and one broken copy per mismatch (openssl command line), runs the check on each,
# and configures this source tree once with a broken identity.
#
#   cmake -DSOURCE=<tree> -DWORK=<scratch directory> -DTEAM=<team>
#         -P operator_identity_refused.cmake

cmake_minimum_required(VERSION 3.25)

if(DEFINED CHECK_ROOT)
  # One check in a process of its own: a mismatch ends it with FATAL_ERROR.
  include(${SOURCE}/cmake/operator_identity.cmake)
  ostrel_operator_identity_checked(ROOT ${CHECK_ROOT} CHAIN ${CHECK_CHAIN} LEAF ${CHECK_LEAF}
    TEAM ${TEAM})
  return()
endif()

find_program(OPENSSL openssl REQUIRED)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "${ARGN}\nfailed: ${out}${err}")
  endif()
endfunction()

set(pki ${WORK}/pki)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${pki})
file(WRITE ${pki}/openssl.cnf [=[
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
[root_not_ca]
basicConstraints = critical, CA:FALSE
keyUsage = critical, keyCertSign, cRLSign
[root_no_cert_sign]
basicConstraints = critical, CA:TRUE
keyUsage = critical, cRLSign, digitalSignature
[intermediate]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
1.2.840.113635.100.6.2.6 = critical, ASN1:NULL
[intermediate_not_ca]
keyUsage = critical, keyCertSign, cRLSign
1.2.840.113635.100.6.2.6 = critical, ASN1:NULL
[intermediate_no_cert_sign]
basicConstraints = critical, CA:TRUE, pathlen:0
1.2.840.113635.100.6.2.6 = critical, ASN1:NULL
[intermediate_no_marker]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, codeSigning
1.2.840.113635.100.6.1.13 = critical, ASN1:NULL
[leaf_no_marker]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, codeSigning
[leaf_email]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, emailProtection
1.2.840.113635.100.6.1.13 = critical, ASN1:NULL
[leaf_no_usage]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
1.2.840.113635.100.6.1.13 = critical, ASN1:NULL
]=])
set(config -config ${pki}/openssl.cnf)
foreach(name root intermediate leaf)
  run(${OPENSSL} genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ${pki}/${name}.key)
endforeach()

# <name>.pem: a certificate for the key of `role` with extensions `section`, signed by
# `issuer` (self-signed when "self").
set(serial 1)
function(certificate name role section subject issuer)
  math(EXPR next "${serial} + 1")
  set(serial ${next} PARENT_SCOPE)
  if(issuer STREQUAL "self")
    run(${OPENSSL} req -new -x509 -sha256 -days 30 -key ${pki}/${role}.key -subj "${subject}"
      ${config} -extensions ${section} -out ${pki}/${name}.pem)
  else()
    run(${OPENSSL} req -new -key ${pki}/${role}.key -subj "${subject}" ${config} -out ${pki}/${name}.csr)
    run(${OPENSSL} x509 -req -sha256 -days 30 -set_serial ${serial} -in ${pki}/${name}.csr
      -CA ${pki}/${issuer}.pem -CAkey ${pki}/${issuer}.key -extfile ${pki}/openssl.cnf
      -extensions ${section} -out ${pki}/${name}.pem)
  endif()
endfunction()
set(o "/O=ostrel operator test")
certificate(root root root "${o}/CN=root" self)
certificate(intermediate intermediate intermediate "${o}/CN=intermediate" root)
certificate(leaf leaf leaf "${o}/OU=${TEAM}/CN=leaf" intermediate)
foreach(variant root_not_ca root_no_cert_sign)
  certificate(${variant} root ${variant} "${o}/CN=root" self)
endforeach()
foreach(variant intermediate_not_ca intermediate_no_cert_sign intermediate_no_marker)
  certificate(${variant} intermediate ${variant} "${o}/CN=intermediate" root)
endforeach()
foreach(variant leaf_no_marker leaf_email leaf_no_usage)
  certificate(${variant} leaf ${variant} "${o}/OU=${TEAM}/CN=leaf" intermediate)
endforeach()
certificate(leaf_other_team leaf leaf "${o}/OU=OTHERTEAM1/CN=leaf" intermediate)
certificate(leaf_two_units leaf leaf "${o}/OU=${TEAM}/OU=OTHERTEAM1/CN=leaf" intermediate)
certificate(leaf_no_unit leaf leaf "${o}/CN=leaf" intermediate)
file(READ ${pki}/intermediate.pem intermediate)
file(READ ${pki}/root.pem root)
file(WRITE ${pki}/chain_with_root.pem "${intermediate}${root}")

# Each case: root, chain, leaf, and the text the refusal must hold ("" when accepted).
set(cases
  "root|intermediate|leaf|"
  "root_not_ca|intermediate|leaf|${pki}/root_not_ca.pem: the root's basicConstraints: expected CA:TRUE, found CA:FALSE"
  "root_no_cert_sign|intermediate|leaf|${pki}/root_no_cert_sign.pem: the root's keyUsage: expected keyCertSign (Certificate Sign), found Digital Signature, CRL Sign"
  "root|intermediate_not_ca|leaf|${pki}/intermediate_not_ca.pem: the intermediate's basicConstraints: expected CA:TRUE, found no such extension"
  "root|intermediate_no_cert_sign|leaf|${pki}/intermediate_no_cert_sign.pem: the intermediate's keyUsage: expected keyCertSign (Certificate Sign), found no such extension"
  "root|intermediate_no_marker|leaf|${pki}/intermediate_no_marker.pem: the intermediate's marker extension: expected 1.2.840.113635.100.6.2.6, found none"
  "root|chain_with_root|leaf|${pki}/chain_with_root.pem: certificates in the chain: expected 1 (the intermediate alone, the root left out), found 2"
  "root|intermediate|leaf_other_team|${pki}/leaf_other_team.pem: the leaf's subject organisational unit: expected OU = ${TEAM} alone (OSTREL_TEAM_ID), found OU = OTHERTEAM1"
  "root|intermediate|leaf_two_units|expected OU = ${TEAM} alone (OSTREL_TEAM_ID), found OU = ${TEAM}, OTHERTEAM1"
  "root|intermediate|leaf_no_unit|expected OU = ${TEAM} alone (OSTREL_TEAM_ID), found no OU"
  "root|intermediate|leaf_no_marker|${pki}/leaf_no_marker.pem: the leaf's marker extension: expected 1.2.840.113635.100.6.1.13, found none"
  "root|intermediate|leaf_email|${pki}/leaf_email.pem: the leaf's extended key usage: expected codeSigning (Code Signing), found E-mail Protection"
  "root|intermediate|leaf_no_usage|${pki}/leaf_no_usage.pem: the leaf's extended key usage: expected codeSigning (Code Signing), found no such extension")
set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 root)
  list(GET fields 1 chain)
  list(GET fields 2 leaf)
  list(GET fields 3 expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${SOURCE} -DTEAM=${TEAM}
    -DCHECK_ROOT=${pki}/${root}.pem -DCHECK_CHAIN=${pki}/${chain}.pem -DCHECK_LEAF=${pki}/${leaf}.pem
    -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE refused OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps long messages: compare with the lines joined again.
  string(REGEX REPLACE "\n *" " " said "${err}")
  if(expected STREQUAL "")
    if(refused)
      list(APPEND failures "${root}, ${chain}, ${leaf}: refused: ${err}")
    endif()
  elseif(NOT refused)
    list(APPEND failures "${root}, ${chain}, ${leaf}: accepted")
  else()
    string(FIND "${said}" "${expected}" at)
    if(at LESS 0)
      list(APPEND failures "${root}, ${chain}, ${leaf}: \"${expected}\" not in: ${said}")
    endif()
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" failures)
  message(FATAL_ERROR "${failures}")
endif()

# The check is part of configuring: a broken identity stops it before any target exists.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build -DOSTREL_BENCHMARKS=OFF
  -DOSTREL_TEAM_ID=${TEAM} -DOSTREL_SIGNING_KEY=${pki}/leaf.key
  -DOSTREL_SIGNING_CERT=${pki}/leaf_other_team.pem -DOSTREL_SIGNING_CHAIN=${pki}/intermediate.pem
  -DOSTREL_CODESIGN_ANCHOR=${pki}/root.pem
  RESULT_VARIABLE refused OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE "\n *" " " said "${err}")
string(FIND "${said}" "found OU = OTHERTEAM1" at)
if(NOT refused OR at LESS 0 OR EXISTS ${WORK}/build/Makefile OR EXISTS ${WORK}/build/build.ninja)
  message(FATAL_ERROR "configuring with another team's leaf: status ${refused}: ${out}${err}")
endif()
