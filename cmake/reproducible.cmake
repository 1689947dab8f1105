# The same source, settings and signing identity give the same bytes whatever the build
# directory, the user or the time: no absolute path in debug information, __FILE__ or
# assertions; a build id computed from the content; dates from SOURCE_DATE_EPOCH.

# The build directory last: the later map wins, and it may lie inside the source tree.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
add_link_options(LINKER:--build-id=sha1)

# Every date the build writes (the changelog, the package's file times) is this one:
# SOURCE_DATE_EPOCH when given, else the time of the last commit of a git checkout, else
# now, which makes dates the one thing two builds differ in.
set(OSTREL_SOURCE_DATE_EPOCH "")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(OSTREL_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} rev-parse --show-toplevel
      OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    # Only this tree's own history: a copy of it may lie inside another repository.
    if(NOT failed AND top STREQUAL CMAKE_SOURCE_DIR)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
        OUTPUT_VARIABLE OSTREL_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endif()
  if(OSTREL_SOURCE_DATE_EPOCH)
    set(ENV{SOURCE_DATE_EPOCH} ${OSTREL_SOURCE_DATE_EPOCH})
  else()
    string(TIMESTAMP OSTREL_SOURCE_DATE_EPOCH "%s" UTC)
    message(STATUS "Neither SOURCE_DATE_EPOCH nor a git checkout: dates are today's")
  endif()
endif()
if(NOT OSTREL_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be a number of seconds, not '${OSTREL_SOURCE_DATE_EPOCH}'")
endif()
