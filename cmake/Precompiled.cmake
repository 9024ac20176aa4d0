# Precompiled headers: the standard library, JSON and the test framework are
# parsed once per build instead of once per source. Targets reuse one header
# set, so it is compiled once for the engine and once for the tests.
option(TARVELLO_PCH "Use precompiled headers" ON)

# A precompiled header only fits sources built with the same flags: libraries
# build position-independent code (-fPIC), executables -fPIE. So a provider for
# libraries is a library and one for executables an executable.
function(tarvello_pch_provider name kind header)
  if(kind STREQUAL "EXECUTABLE")
    add_executable(${name} ${CMAKE_SOURCE_DIR}/cmake/pch/EmptyMain.cpp)
  else()
    add_library(${name} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/Empty.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${ARGN})
  if(TARVELLO_PCH)
    target_precompile_headers(${name} PRIVATE ${header})
  endif()
endfunction()

function(tarvello_use_pch target provider)
  if(TARVELLO_PCH)
    target_precompile_headers(${target} REUSE_FROM ${provider})
  endif()
endfunction()
