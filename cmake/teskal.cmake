# Shared compile settings and helpers for every component.

add_library(teskal_options INTERFACE)
target_compile_options(teskal_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A unity build includes each source file into one: GCC then takes them for headers and warns about every
  # file-local type a coroutine frame holds.
  target_compile_options(teskal_options INTERFACE -Wno-subobject-linkage)
endif()
target_include_directories(teskal_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(teskal_options INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  # Asio looks for clang's old coroutines TS; clang's C++20 coroutines serve it as GCC's do.
  $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>)
if(TESKAL_SANITIZE)
  # Targets with TESKAL_NO_VPTR_CHECK set go without UBSan's vptr check (the desktop program: see
  # apps/windows/CMakeLists.txt).
  target_compile_options(teskal_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined $<$<BOOL:$<TARGET_PROPERTY:TESKAL_NO_VPTR_CHECK>>:-fno-sanitize=vptr>)
  target_link_options(teskal_options INTERFACE -fsanitize=address,undefined)
  # One name for "built with AddressSanitizer" under both compilers (clang 19 has no __SANITIZE_ADDRESS__).
  target_compile_definitions(teskal_options INTERFACE TESKAL_ASAN=1)
endif()
if(TESKAL_SANITIZE OR TESKAL_SANITIZE_THREAD)
  # The sanitized trees link dozens of large test programs; gold and lld link them in a fraction of the time.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(teskal_options INTERFACE -fuse-ld=gold)
  else()
    target_link_options(teskal_options INTERFACE -fuse-ld=lld)
  endif()
endif()
if(TESKAL_SANITIZE_THREAD)
  # Asio's fenced blocks use fences ThreadSanitizer cannot model; the mutexes around them order what matters.
  target_compile_options(teskal_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer
    $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  target_link_options(teskal_options INTERFACE -fsanitize=thread)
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
  # Not position-independent: CTest starts each program once per test, and a sanitized program of this size
  # spends most of its start applying a million relocations.
  set_target_properties(${name} PROPERTIES TESKAL_ANY_LAYER ON POSITION_INDEPENDENT_CODE OFF TESKAL_PCH_KIND test)
  target_link_options(${name} PRIVATE -no-pie)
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
  set_target_properties(${name} PROPERTIES TESKAL_ANY_LAYER ON)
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
  set_target_properties(${name} PROPERTIES TESKAL_ANY_LAYER ON TESKAL_PCH_KIND fuzz)
  target_link_libraries(${name} PRIVATE ${F_LIBS} teskal_options)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TESKAL_FUZZERS ${name})
endfunction()

# A target that inherits precompiled headers builds its own copy of them, which costs more than it saves
# unless the target compiles several files; targets with fewer than three sources go without.
function(teskal_trim_precompiled_headers dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    list(LENGTH sources n)
    if(n LESS 3)
      set_target_properties(${t} PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    teskal_trim_precompiled_headers(${d})
  endforeach()
endfunction()
