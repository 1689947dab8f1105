# With an operator signing identity, the operator's key signs the relay and nothing else.
# Makes an operator identity of its own (the openssl command line, the build's own PKI
# recipe, other keys), configures this source tree with it, builds the signing tool and the
# signed copies that build lists (the relay and the test programs signed as stand-ins for it,
# nothing else), and checks each: the relay verifies under the operator's root; every test
# program is refused there and verifies under the build's development root. Says what it is
# doing as it goes; the build's own lines follow it.
#
#   cmake -DSOURCE=<tree> -DWORK=<scratch directory> -DTEAM=<team>
#         [-DLAUNCHER=<compiler launcher of the build running this, such as ccache>]
#         -P operator_identity_check.cmake

include(${SOURCE}/platform/codesign/dev_pki.cmake)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(failed)
    message(FATAL_ERROR "${ARGN}\nfailed: ${out}${err}")
  endif()
endfunction()

string(TIMESTAMP started "%s")
function(said text)
  string(TIMESTAMP now "%s")
  math(EXPR seconds "${now} - ${started}")
  message(STATUS "[${seconds} s] ${text}")
endfunction()

set(operator ${WORK}/operator-pki)
ostrel_dev_pki(${operator} ${TEAM})
set(build ${WORK}/build)
# The same compiler launcher as the build that runs this: the objects are the same.
set(launcher "")
if(LAUNCHER)
  set(launcher -DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER} -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
endif()
said("configuring ${build} with an operator identity")
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${build} -DOSTREL_BENCHMARKS=OFF ${launcher}
    -DOSTREL_SERVICE_HOST=service.example.com
    -DOSTREL_SIGNING_KEY=${operator}/leaf.key -DOSTREL_SIGNING_CERT=${operator}/leaf.pem
    -DOSTREL_SIGNING_CHAIN=${operator}/intermediate.pem -DOSTREL_CODESIGN_ANCHOR=${operator}/root.pem)

file(STRINGS ${build}/codesign/signed-copies.txt copies)
set(targets ostrel-codesign)
set(relays "")
foreach(copy IN LISTS copies)
  separate_arguments(fields UNIX_COMMAND "${copy}")
  list(GET fields 1 target)
  list(APPEND targets ${target})
  list(GET fields 0 identity)
  if(identity STREQUAL "relay")
    list(GET fields 2 destination)
    list(APPEND relays ${destination})
  endif()
endforeach()
if(NOT relays STREQUAL "${build}/bin/ostrel-tavrin")
  message(FATAL_ERROR "the operator identity signs ${relays}, not the relay alone")
endif()
list(LENGTH copies count)
if(count LESS 5)
  message(FATAL_ERROR "only ${count} signed copies listed: ${copies}")
endif()
said("building ${targets}")
execute_process(COMMAND ${CMAKE_COMMAND} --build ${build} -j2 --target ${targets} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "building ${targets} failed")
endif()
said("built; checking each signed copy")

set(tool ${build}/tools/ostrel-codesign)
set(requirement "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"${TEAM}\"")
foreach(copy IN LISTS copies)
  separate_arguments(fields UNIX_COMMAND "${copy}")
  list(GET fields 0 identity)
  list(GET fields 2 destination)
  execute_process(COMMAND ${tool} verify --anchor ${operator}/root.pem --requirement "${requirement}" ${destination}
    RESULT_VARIABLE refused OUTPUT_VARIABLE out ERROR_VARIABLE err)
  execute_process(COMMAND ${tool} verify --anchor ${build}/codesign/dev-pki-${TEAM}/root.pem
    --requirement "${requirement}" ${destination} RESULT_VARIABLE refusedByDevelopment OUTPUT_QUIET ERROR_QUIET)
  if(identity STREQUAL "relay")
    if(refused)
      message(FATAL_ERROR "${destination}: the relay is not signed with the operator identity: ${err}")
    endif()
  elseif(NOT refused OR NOT err MATCHES "does not verify to the trust anchor" OR refusedByDevelopment)
    message(FATAL_ERROR "${destination}: a test program not signed with the development identity alone: ${out}${err}")
  endif()
  message(STATUS "${identity}: ${destination}")
endforeach()
said("the operator identity signs the relay alone")
