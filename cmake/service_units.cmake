# The broker as a socket-activated service of the system (service/): the units, made at
# install time for the prefix installed to (the packages': /usr), in systemd's system unit
# directory beneath it. The hardening is one fragment, shared by the broker's unit and the
# unit that checks the service's side as it runs.
set(ostrel_units ostrel-starter.socket ostrel-starter@.service ostrel-starter-check.service)
set(ostrel_unit_files "")
foreach(unit IN LISTS ostrel_units)
  set(unit_in ${CMAKE_SOURCE_DIR}/service/${unit}.in)
  set(unit_out ${CMAKE_BINARY_DIR}/service/${unit})
  install(CODE "
    file(READ \"${CMAKE_SOURCE_DIR}/service/hardening.conf\" OSTREL_SERVICE_HARDENING)
    string(STRIP \"\${OSTREL_SERVICE_HARDENING}\" OSTREL_SERVICE_HARDENING)
    set(OSTREL_SERVICE_SOCKET \"${OSTREL_SERVICE_SOCKET}\")
    set(OSTREL_SERVICE_GROUP \"${OSTREL_SERVICE_GROUP}\")
    set(OSTREL_SERVICE_BROKER \"\${CMAKE_INSTALL_PREFIX}/${OSTREL_INSTALL_BROKER_DIR}/ostrel-starter\")
    set(OSTREL_SERVICE_CHECK \"\${CMAKE_INSTALL_PREFIX}/${OSTREL_INSTALL_BROKER_DIR}/ostrel-check\")
    set(OSTREL_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
    configure_file(\"${unit_in}\" \"${unit_out}\" @ONLY)
  " COMPONENT runtime)
  list(APPEND ostrel_unit_files ${unit_out})
endforeach()
install(FILES ${ostrel_unit_files} DESTINATION lib/systemd/system COMPONENT runtime)
