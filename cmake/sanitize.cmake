# Instrumented builds for the tests (scripts/test builds both into build-asan/ with clang):
#   HARBEX_SANITIZE  AddressSanitizer + UndefinedBehaviorSanitizer in every program and static
#                    library; a finding ends the program and fails the suite
#   HARBEX_FUZZ      the libFuzzer targets of tests/fuzz (clang only, with HARBEX_SANITIZE)
option(HARBEX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(HARBEX_FUZZ "Build the libFuzzer targets of tests/fuzz (clang, needs HARBEX_SANITIZE)" OFF)
set(HARBEX_FUZZ_SECONDS 10 CACHE STRING "How long ctest runs each fuzz target")

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "clang 16 or later is needed: older ones cannot compile std::expected")
  endif()
  # libstdc++ 12 offers std::expected only when __cpp_concepts reads 202002L; clang 16 to 18
  # implement what it relies on (conditionally trivial special members) but still say 201907L.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts;-D__cpp_concepts=202002L>")
endif()

if(HARBEX_FUZZ AND NOT (HARBEX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
  message(FATAL_ERROR "HARBEX_FUZZ needs clang and HARBEX_SANITIZE")
endif()

if(HARBEX_SANITIZE)
  set(flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  if(HARBEX_FUZZ)
    # Coverage for the fuzzers in everything they link; the other programs carry the counters
    # harmlessly (the sanitizer runtime gives them their no-op callbacks).
    list(APPEND flags -fsanitize=fuzzer-no-link)
  endif()
  # Not in shared libraries: the crash shim is preloaded into programs (python, the stand-ins)
  # that carry no sanitizer runtime. Not in a target marked HARBEX_UNINSTRUMENTED: a stand-in
  # for another program that runs none of our code and whose timing the tests rely on.
  set(instrumented "$<AND:$<NOT:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>>,$<NOT:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,MODULE_LIBRARY>>,$<NOT:$<BOOL:$<TARGET_PROPERTY:HARBEX_UNINSTRUMENTED>>>>")
  add_compile_options("$<${instrumented}:${flags}>")
  add_link_options("$<${instrumented}:${flags}>")

  # Reports land here, one file per finding; the tests' cleanup step fails on any.
  set(HARBEX_SANITIZER_REPORT_DIR ${CMAKE_BINARY_DIR}/sanitizer-reports)
  add_library(harbex_sanitizer_defaults OBJECT ${CMAKE_SOURCE_DIR}/tests/support/fixtures/sanitizer_defaults.cpp)
  target_compile_definitions(harbex_sanitizer_defaults PRIVATE
    HARBEX_SANITIZER_REPORT_DIR="${HARBEX_SANITIZER_REPORT_DIR}")
  string(REGEX MATCH "^[0-9]+" major "${CMAKE_CXX_COMPILER_VERSION}")
  find_program(HARBEX_LLVM_SYMBOLIZER NAMES llvm-symbolizer-${major} llvm-symbolizer)
  if(HARBEX_LLVM_SYMBOLIZER)
    target_compile_definitions(harbex_sanitizer_defaults PRIVATE
      HARBEX_SANITIZER_SYMBOLIZER="${HARBEX_LLVM_SYMBOLIZER}")
  endif()
endif()

# Called at the end of the top-level list: gives every program (but the fuzz targets, which
# libFuzzer drives and whose reports ctest shows) the sanitizer defaults, whichever folder
# declared it, so that a program added later needs nothing of its own.
function(harbex_sanitizer_defaults_for_programs dir)
  if(NOT HARBEX_SANITIZE)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(fuzz ${target} HARBEX_FUZZ_TARGET)
    get_target_property(plain ${target} HARBEX_UNINSTRUMENTED)
    if(type STREQUAL "EXECUTABLE" AND NOT fuzz AND NOT plain)
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:harbex_sanitizer_defaults>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    harbex_sanitizer_defaults_for_programs(${sub})
  endforeach()
endfunction()
