# Sources are picked up by folder, so adding a file needs no build edit.
function(tarvello_glob_sources out)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${dir}/*.cpp ${dir}/*.c ${dir}/*.h ${dir}/*.hpp)
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# A library that may be empty while its folders fill up. EXCLUDE takes a
# pattern for sources of its folders that belong to something else (a tool).
function(tarvello_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXCLUDE" "")
  tarvello_glob_sources(srcs ${arg_UNPARSED_ARGUMENTS})
  list(FILTER srcs INCLUDE REGEX "\\.(c|cpp)$")
  if(arg_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${arg_EXCLUDE}")
  endif()
  if(NOT srcs)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "namespace tarvello { void ${name}_empty() {} }\n")
    set(srcs ${stub})
  endif()
  add_library(${name} ${TARVELLO_LIBRARY_TYPE} ${srcs})
  tarvello_unity(${name})
endfunction()
