# Shared compile settings and helpers for every component.

add_library(teskal_options INTERFACE)
target_compile_options(teskal_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
target_include_directories(teskal_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(teskal_options INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(TESKAL_SANITIZE)
  target_compile_options(teskal_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(teskal_options INTERFACE -fsanitize=address,undefined)
endif()
if(TESKAL_FUZZ)
  # Coverage for every library of the fuzz tree, not only the fuzzer's own file, so inputs are guided
  # through the code under test.
  target_compile_options(teskal_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

# teskal_test(<name> SOURCES ... LIBS ...): one GoogleTest program registered with CTest.
function(teskal_test name)
  if(NOT TESKAL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} teskal_options GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# teskal_bench(<name> SOURCES ... LIBS ...): one Google Benchmark program.
function(teskal_bench name)
  if(NOT TESKAL_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} teskal_options benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY TESKAL_BENCHES ${name})
endfunction()

# teskal_fuzz(<name> SOURCES ... LIBS ...): one libFuzzer target; built only in the clang fuzz tree.
function(teskal_fuzz name)
  if(NOT TESKAL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS} teskal_options)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TESKAL_FUZZERS ${name})
endfunction()
