# Headers are reachable only through the target that owns them. ostrel_headers(<target>
# <header>...) links each header, under its path from the source root, into a directory of
# <target>'s own and adds that directory to the target's include path (PUBLIC for a
# library, INTERFACE for an interface library, PRIVATE for a program). A file that includes
# a header of a target it does not link fails to build: the CMake graph is the dependency
# graph.
file(REMOVE_RECURSE ${PROJECT_BINARY_DIR}/include)

function(ostrel_headers target)
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  foreach(header IN LISTS ARGN)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${header})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "ostrel_headers(${target}): no ${relative}")
    endif()
    get_filename_component(directory ${root}/${relative} DIRECTORY)
    file(MAKE_DIRECTORY ${directory})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${relative} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  elseif(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
