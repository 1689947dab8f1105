# With an operator signing identity, the operator's key signs the relay and nothing else.
# Makes an operator identity of its own (the build's own PKI recipe, other keys), configures
# this source tree with it and reads what configuring fixed, building nothing:
#   - every signed copy the build lists has its signing command, with the key, certificate
#     and chain it signs with: the relay alone the operator's, and the relay's command is
#     followed by the relay check (which verifies it against the broker's own anchor); every
#     test program the development identity's;
#   - the broker's compiled-in anchor is the operator's root; the tests' broker's is the
#     development root.
# That what these commands sign verifies is shown by the operator's build of the guide's
# recipe (tests/install/operator_path.sh), whose relay the build checks and the broker starts.
#
#   cmake -DSOURCE=<tree> -DWORK=<scratch directory> -DTEAM=<team>
#         -P operator_identity_check.cmake

include(${SOURCE}/platform/codesign/dev_pki.cmake)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "${ARGN}\nfailed: ${out}${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
set(operator ${WORK}/operator-pki)
ostrel_dev_pki(${operator} ${TEAM})
set(build ${WORK}/build)
set(development ${build}/codesign/dev-pki-${TEAM})
# Makefiles: the signing commands are read from them.
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${build} -G "Unix Makefiles" -DOSTREL_BENCHMARKS=OFF
    -DOSTREL_SERVICE_HOST=service.example.com
    -DOSTREL_SIGNING_KEY=${operator}/leaf.key -DOSTREL_SIGNING_CERT=${operator}/leaf.pem
    -DOSTREL_SIGNING_CHAIN=${operator}/intermediate.pem -DOSTREL_CODESIGN_ANCHOR=${operator}/root.pem)

file(STRINGS ${build}/codesign/signed-copies.txt copies)
list(LENGTH copies count)
if(count LESS 5)
  message(FATAL_ERROR "only ${count} signed copies listed: ${copies}")
endif()
file(GLOB_RECURSE all_makefiles ${build}/build.make)
set(makefiles ${all_makefiles})
set(relays "")
foreach(copy IN LISTS copies)
  separate_arguments(fields UNIX_COMMAND "${copy}")
  list(GET fields 0 identity)
  list(GET fields 1 target)
  list(GET fields 2 destination)
  list(FILTER makefiles INCLUDE REGEX "/CMakeFiles/${target}\\.dir/build\\.make$")
  set(rules ${makefiles})
  set(makefiles ${all_makefiles})
  list(LENGTH rules found)
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "${target}: ${found} build rules found")
  endif()
  file(READ ${rules} rule)
  string(REGEX MATCHALL "ostrel-codesign sign [^\n]*--output ${destination}\\.signing" signings "${rule}")
  list(LENGTH signings found)
  if(NOT found EQUAL 1)
    message(FATAL_ERROR "${target}: ${found} commands sign ${destination}:\n${rule}")
  endif()
  if(identity STREQUAL "relay")
    list(APPEND relays ${destination})
    set(signer ${operator})
    if(NOT rule MATCHES "ostrel-relay-check ${destination}\\.signing")
      message(FATAL_ERROR "${target}: the signed relay is not checked:\n${rule}")
    endif()
  else()
    set(signer ${development})
  endif()
  foreach(part "--key ${signer}/leaf.key" "--cert ${signer}/leaf.pem" "--chain ${signer}/intermediate.pem")
    string(FIND "${signings}" " ${part} " at)
    if(at LESS 0)
      message(FATAL_ERROR "${destination} (${identity}) is not signed with ${part}: ${signings}")
    endif()
  endforeach()
  message(STATUS "${identity}: ${destination}: signed with ${signer}/leaf.key")
endforeach()
if(NOT relays STREQUAL "${build}/bin/ostrel-tavrin")
  message(FATAL_ERROR "the operator identity signs ${relays}, not the relay alone")
endif()

# The anchors compiled into the broker and into the tests' broker.
function(anchored source root)
  file(READ ${source} code)
  file(READ ${root} pem)
  string(STRIP "${pem}" pem)
  string(FIND "${code}" "${pem}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${source} does not hold ${root}")
  endif()
endfunction()
anchored(${build}/platform/codesign/embedded_anchor.cpp ${operator}/root.pem)
anchored(${build}/platform/codesign/development_anchor.cpp ${development}/root.pem)
message(STATUS "the broker trusts ${operator}/root.pem, the tests' broker ${development}/root.pem")
