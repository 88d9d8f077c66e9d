# Small wrappers so that every folder's CMakeLists.txt stays a few lines long.
#
#   nv_library(NAME digest SRCS a.cc b.cc DEPS nv_core PUBLIC_DEPS ...)   -> target nv_digest
#   nv_test(NAME digest_test SRCS a_test.cc DEPS nv_digest [LABELS concurrency])
#   nv_binary(NAME nv-digest SRCS main.cc DEPS nv_digest)                   -> build/bin/nv-digest
#   nv_benchmark(NAME digest_bench SRCS bench.cc DEPS nv_digest)            -> build/bin/digest_bench
#   nv_fuzzer(NAME digest_fuzz SRCS fuzz.cc DEPS nv_digest)                 -> only with NV_FUZZ

set(NV_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false -Wrestrict overlaps inside libstdc++'s string concatenation at -O2
  # and above (operator+ of a literal and a temporary); the warning says nothing about our code.
  list(APPEND NV_WARNINGS -Wno-restrict)
  if(SANITIZE)
    # Sanitizer instrumentation at -O1 makes g++ 12 see "maybe uninitialized" members inside
    # libstdc++'s own templates (std::function in <regex>); the sanitizers check the real thing.
    list(APPEND NV_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()

function(_nv_common target)
  target_compile_options(${target} PRIVATE ${NV_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()

function(nv_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_library(nv_${A_NAME} STATIC ${A_SRCS})
  _nv_common(nv_${A_NAME})
  target_link_libraries(nv_${A_NAME} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

function(nv_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  _nv_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${A_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if("concurrency" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY NV_CONCURRENCY_TESTS ${A_NAME})
  endif()
  # Property values may not hold ";" here (the list would be split), so the environment
  # carries one variable; scripts/test.sh exports NV_BIN_DIR for the build it tests.
  set(_props TIMEOUT ${A_TIMEOUT} ENVIRONMENT "NV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(A_LABELS)
    list(APPEND _props LABELS ${A_LABELS})
  endif()
  gtest_discover_tests(${A_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    PROPERTIES ${_props})
endfunction()

function(nv_binary)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SRCS})
  _nv_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} Threads::Threads)
  target_link_options(${A_NAME} PRIVATE -rdynamic)
endfunction()

function(nv_benchmark)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  if(NOT NV_BENCH)
    return()
  endif()
  add_executable(${A_NAME} ${A_SRCS})
  _nv_common(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark_main Threads::Threads)
endfunction()

function(nv_fuzzer)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  if(NOT NV_FUZZ)
    return()
  endif()
  add_executable(${A_NAME} ${A_SRCS})
  _nv_common(${A_NAME})
  target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
endfunction()
