# PORTVANE_FUZZ builds the libFuzzer targets (clang only). The code they reach carries the fuzzer's
# coverage instrumentation with ASan+UBSan; each target is also a ctest test labelled fuzz that runs
# for PORTVANE_FUZZ_SECONDS. TARNBUS_FUZZ, the option's earlier name, turns it on as well.
option(PORTVANE_FUZZ "Build the libFuzzer targets (needs clang: CXX=clang++-14)" OFF)
option(TARNBUS_FUZZ "Earlier name of PORTVANE_FUZZ" OFF)
if(TARNBUS_FUZZ)
  set(PORTVANE_FUZZ ON)
endif()
set(PORTVANE_FUZZ_SECONDS 20 CACHE STRING "How long ctest runs each fuzz target")
if(PORTVANE_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "PORTVANE_FUZZ needs clang (CXX=clang++-14)")
endif()
if(PORTVANE_FUZZ)
  add_custom_target(fuzzers)
  # One line per target for scripts/fuzz: name, then its seed corpus directory.
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/targets.txt "")
endif()

# Instruments a library whose code the fuzz targets reach.
function(portvane_fuzz_instrument target)
  if(PORTVANE_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  endif()
endfunction()

# portvane_fuzzer(name SOURCES ... [LIBS ...] [ARGS ...]): a libFuzzer target whose committed seeds
# are in corpus/<name> beside its first source. New inputs go to the build tree, never the source tree.
# A clear error is fine; a crash, a hang (10 s) or more than 2 GB of memory is a finding.
function(portvane_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  portvane_warnings(${name})
  add_dependencies(fuzzers ${name})
  list(GET F_SOURCES 0 first)
  get_filename_component(sources ${CMAKE_CURRENT_SOURCE_DIR}/${first} DIRECTORY)
  set(seeds ${sources}/corpus/${name})
  set(corpus ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  string(JOIN " " line ${name} ${seeds} ${F_ARGS})
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz/targets.txt "${line}\n")
  add_test(NAME ${name} COMMAND ${name} ${corpus} ${seeds} -max_total_time=${PORTVANE_FUZZ_SECONDS} -timeout=10
    -rss_limit_mb=2048 ${F_ARGS} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  math(EXPR limit "${PORTVANE_FUZZ_SECONDS} * 3 + 60")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${limit} LABELS fuzz)
endfunction()
