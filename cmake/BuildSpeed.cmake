# What keeps a cold build short (see "Keeping the build fast" in ARCHITECTURE.md).

# Linking: mold, else lld, else the compiler's default. The sanitizer tree links
# dozens of large executables; GNU ld spends most of a rebuild there.
set(TARVELLO_LINKER "auto" CACHE STRING "Linker: auto (mold, else lld), mold, lld or default")
set_property(CACHE TARVELLO_LINKER PROPERTY STRINGS auto mold lld default)
set(_linker ${TARVELLO_LINKER})
if(_linker STREQUAL "auto")
  find_program(TARVELLO_MOLD mold)
  find_program(TARVELLO_LLD ld.lld)
  if(TARVELLO_MOLD)
    set(_linker mold)
  elseif(TARVELLO_LLD)
    set(_linker lld)
  else()
    set(_linker default)
  endif()
endif()
if(NOT _linker STREQUAL "default")
  add_link_options(-fuse-ld=${_linker})
endif()

# The sanitizer tree has its own optimisation and debug levels in place of the
# build type's: these compile in about half the time of -O2 -g, still run the
# tests quickly, and keep file and line in every sanitizer report.
set(TARVELLO_SANITIZE_LEVELS "-Og -g1" CACHE STRING
  "Optimisation and debug flags of the sanitizer build (replace the build type's -O and -g)")
if(TARVELLO_SANITIZE AND CMAKE_BUILD_TYPE)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _config)
  foreach(_lang C CXX)
    string(REGEX REPLACE "(^| )-(O[0-9sgz]?|g[0-9]?)( |$)" " " _flags " ${CMAKE_${_lang}_FLAGS_${_config}} ")
    string(REGEX REPLACE "(^| )-(O[0-9sgz]?|g[0-9]?)( |$)" " " _flags "${_flags}")
    string(STRIP "${_flags}" CMAKE_${_lang}_FLAGS_${_config})
  endforeach()
  separate_arguments(_levels UNIX_COMMAND "${TARVELLO_SANITIZE_LEVELS}")
  add_compile_options(${_levels})
endif()

# Undefined behaviour traps where it is found instead of calling the UBSan
# runtime: the same checks, and any of them still ends the program. The calls
# and the data each check site hands them made a fifth of a sanitizer compile;
# the data (tens of megabytes a library, all of it relocated) was copied at
# every start of a test program or tool. ASan's signal handler reports the
# trap with its stack, file and line (cmake/SanitizerOptions.cpp). OFF brings
# back UBSan's own messages.
option(TARVELLO_UBSAN_TRAP "Sanitizer build: undefined behaviour traps instead of calling the UBSan runtime" ON)
if(TARVELLO_SANITIZE AND TARVELLO_UBSAN_TRAP)
  add_compile_options(-fsanitize-undefined-trap-on-error)
endif()

# The sanitizer options every program of the sanitizer tree starts with; the
# ASAN_OPTIONS a test sets add to them.
function(tarvello_sanitizer_options)
  if(NOT TARVELLO_SANITIZE)
    return()
  endif()
  add_library(TarvelloSanitizerOptions OBJECT ${CMAKE_SOURCE_DIR}/cmake/SanitizerOptions.cpp)
  set(_dirs ${CMAKE_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
      get_target_property(_type ${_target} TYPE)
      if(_type STREQUAL "EXECUTABLE")
        target_link_libraries(${_target} PRIVATE TarvelloSanitizerOptions)
      endif()
    endforeach()
  endwhile()
endfunction()

# GCC's collector runs whenever its heap has grown by a fraction of itself;
# the sanitizer tree's batches (up to 2 GB each) spent a tenth of their time in
# it and in giving pages back. Collecting later costs about 40 % more peak memory
# per compile (under 3 GB for the largest) and saves over a tenth of the time.
if(TARVELLO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options("$<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-expand=400;--param=ggc-min-heapsize=1048576>")
endif()

# Sanitizer executables are not position independent. The instrumented data of
# a test program (tens of megabytes, mostly pointers) would otherwise be
# relocated at every start: that took a third of each start, and the tests start
# hundreds of programs. Release builds keep their PIE.
if(TARVELLO_SANITIZE)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# Release builds are -O2: -O3 costs compile time without a measured gain here.
foreach(_lang C CXX)
  string(REPLACE "-O3" "-O2" CMAKE_${_lang}_FLAGS_RELEASE "${CMAKE_${_lang}_FLAGS_RELEASE}")
endforeach()

# Unity builds: a target's sources compiled in batches, so the headers and the
# template code they share are compiled once per batch instead of once per file.
# Names at file scope in a .cpp (anonymous namespaces, statics, aliases) must
# therefore be unique within their target.
option(TARVELLO_UNITY "Compile each target's sources in batches (unity build)" ON)
set(TARVELLO_UNITY_BATCH 32 CACHE STRING "Sources per unity batch")

# GCC takes a batch's sources for headers and warns of types in their anonymous
# namespaces; in a source file they are as intended.
function(tarvello_unity target)
  if(TARVELLO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TARVELLO_UNITY_BATCH})
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# Moc needs only headers: a target's moc runs as soon as the build starts
# instead of waiting for every library the target links.
set(CMAKE_AUTOGEN_ORIGIN_DEPENDS OFF)

# Unity batches include their sources by absolute path, so __FILE__ (in every
# test assertion) would name the clone's folder and no other clone could reuse
# the cached object. Relative to the repository it is the same everywhere.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
# ccache leaves the paths in that option out of its key, but not the absolute
# includes in a batch file: another clone finds a batch only after running the
# preprocessor (about half a second a batch). CMake 4 can write the includes
# relative to the repository; older versions ignore the variable.
set(CMAKE_UNITY_BUILD_RELOCATABLE ON)

# Test sources under AddressSanitizer check each memory access with a call into
# the runtime instead of inline code. The checks are the same; a test batch
# compiles about a fifth faster, and test code is not where the tests spend
# their time. The engine keeps the inline checks (about a twelfth faster there
# to compile, not worth slower signal loops).
function(tarvello_test_code target)
  if(TARVELLO_SANITIZE)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:--param=asan-instrumentation-with-call-threshold=0>)
  endif()
endfunction()
