# An operator's signing identity, checked at configure time with the openssl command line:
# what the relay requirement and the signer will demand of it, said before a build of
# minutes instead of by the check of the signed relay at its end.
#
#   ostrel_operator_identity_checked(ROOT <pem> CHAIN <pem> LEAF <pem> TEAM <team>)
#
# The root and the intermediate (the chain's one certificate) are CAs that may sign
# certificates (basicConstraints CA:TRUE, keyUsage keyCertSign), the intermediate carries
# the marker 1.2.840.113635.100.6.2.6; the leaf has the team as its one organisational
# unit, carries the marker 1.2.840.113635.100.6.1.13 and the extended key usage
# codeSigning. Each mismatch is a FATAL_ERROR naming the file, the expected and the actual
# value. Whether the chain verifies is left to the check of the signed relay, which names
# OpenSSL's reason.

set(OSTREL_INTERMEDIATE_MARKER 1.2.840.113635.100.6.2.6)
set(OSTREL_LEAF_MARKER 1.2.840.113635.100.6.1.13)

function(ostrel_identity_openssl output)
  find_program(OSTREL_OPENSSL_PROGRAM openssl REQUIRED)
  execute_process(COMMAND ${OSTREL_OPENSSL_PROGRAM} ${ARGN}
    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${err}")
  endif()
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

# <prefix>_EXTENSIONS: the names of the certificate's extensions as openssl prints them
# ("X509v3 Key Usage", or the dotted number of one it does not know); <prefix>_<index>:
# the printed value of each, its lines joined by ", ". <prefix>_OU: its organisational
# units.
function(ostrel_identity_read prefix pem)
  ostrel_identity_openssl(text x509 -in ${pem} -noout -text -certopt
    no_header,no_version,no_serial,no_signame,no_validity,no_subject,no_issuer,no_pubkey,no_sigdump,no_aux)
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(names "")
  set(index -1)
  foreach(line IN LISTS lines)
    if(line MATCHES "^            ([^ ].*):( critical)?[ ]*$")
      math(EXPR index "${index} + 1")
      list(APPEND names "${CMAKE_MATCH_1}")
      set(value_${index} "")
    elseif(index GREATER_EQUAL 0 AND line MATCHES "^                (.*)$")
      if(value_${index} STREQUAL "")
        set(value_${index} "${CMAKE_MATCH_1}")
      else()
        set(value_${index} "${value_${index}}, ${CMAKE_MATCH_1}")
      endif()
    endif()
  endforeach()
  set(${prefix}_EXTENSIONS "${names}" PARENT_SCOPE)
  if(index GREATER_EQUAL 0)
    foreach(i RANGE ${index})
      set(${prefix}_${i} "${value_${i}}" PARENT_SCOPE)
    endforeach()
  endif()
  ostrel_identity_openssl(subject x509 -in ${pem} -noout -subject -nameopt sep_multiline,sname,utf8)
  string(REPLACE ";" "," subject "${subject}")
  string(REPLACE "\n" ";" lines "${subject}")
  set(units "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^    OU=(.*)$")
      list(APPEND units "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${prefix}_OU "${units}" PARENT_SCOPE)
endfunction()

# The printed value of extension `name` in `output`, or "no such extension".
function(ostrel_identity_extension output prefix name)
  list(FIND ${prefix}_EXTENSIONS "${name}" at)
  if(at LESS 0)
    set(${output} "no such extension" PARENT_SCOPE)
  else()
    set(${output} "${${prefix}_${at}}" PARENT_SCOPE)
  endif()
endfunction()

function(ostrel_identity_mismatch what file expected actual)
  message(FATAL_ERROR "Operator signing identity: ${file}: ${what}: expected ${expected}, "
                      "found ${actual}")
endfunction()

function(ostrel_identity_authority prefix role file)
  ostrel_identity_extension(constraints ${prefix} "X509v3 Basic Constraints")
  if(NOT constraints MATCHES "^CA:TRUE")
    ostrel_identity_mismatch("the ${role}'s basicConstraints" ${file} "CA:TRUE" "${constraints}")
  endif()
  ostrel_identity_extension(usage ${prefix} "X509v3 Key Usage")
  if(NOT usage MATCHES "(^|, )Certificate Sign(,|$)")
    ostrel_identity_mismatch("the ${role}'s keyUsage" ${file}
      "keyCertSign (Certificate Sign)" "${usage}")
  endif()
endfunction()

function(ostrel_operator_identity_checked)
  cmake_parse_arguments(I "" "ROOT;CHAIN;LEAF;TEAM" "" ${ARGN})
  # The signer carries exactly the intermediate that issued the leaf.
  file(READ ${I_CHAIN} chain)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" begins "${chain}")
  list(LENGTH begins count)
  if(NOT count EQUAL 1)
    ostrel_identity_mismatch("certificates in the chain" ${I_CHAIN}
      "1 (the intermediate alone, the root left out)" ${count})
  endif()

  ostrel_identity_read(root ${I_ROOT})
  ostrel_identity_authority(root "root" ${I_ROOT})

  ostrel_identity_read(intermediate ${I_CHAIN})
  ostrel_identity_authority(intermediate "intermediate" ${I_CHAIN})
  ostrel_identity_extension(marker intermediate ${OSTREL_INTERMEDIATE_MARKER})
  if(marker STREQUAL "no such extension")
    ostrel_identity_mismatch("the intermediate's marker extension" ${I_CHAIN}
      "${OSTREL_INTERMEDIATE_MARKER}" "none")
  endif()

  ostrel_identity_read(leaf ${I_LEAF})
  if(NOT leaf_OU STREQUAL I_TEAM)
    set(units "${leaf_OU}")
    if(units STREQUAL "")
      set(units "no OU")
    else()
      list(JOIN units ", " units)
      set(units "OU = ${units}")
    endif()
    ostrel_identity_mismatch("the leaf's subject organisational unit" ${I_LEAF}
      "OU = ${I_TEAM} alone (OSTREL_TEAM_ID)" "${units}")
  endif()
  ostrel_identity_extension(marker leaf ${OSTREL_LEAF_MARKER})
  if(marker STREQUAL "no such extension")
    ostrel_identity_mismatch("the leaf's marker extension" ${I_LEAF} "${OSTREL_LEAF_MARKER}" "none")
  endif()
  ostrel_identity_extension(usage leaf "X509v3 Extended Key Usage")
  if(NOT usage MATCHES "(^|, )Code Signing(,|$)")
    ostrel_identity_mismatch("the leaf's extended key usage" ${I_LEAF} "codeSigning (Code Signing)"
      "${usage}")
  endif()
endfunction()
