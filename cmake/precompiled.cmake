# Shared precompiled headers for the clang unity trees (the debug tree; the fuzz preset turns them off).
#
# Each target there compiles as one file, so a precompiled header of its own would be parsed as often as it
# saves a parse. One header of the heavy third-party and standard headers, built once and reused by every
# target with the same compile flags, takes their parse (and the templates they instantiate) out of every
# target instead. Clang takes a precompiled header only under the flags it was built with (position
# independence, sanitizers, language options): one is built per set of flags the targets use, by a small
# donor target that carries exactly those flags. The header is build machinery: the code still includes
# what it uses, and the release build (no precompiled header) checks that it does. Clang writes absolute paths
# into the header and reads the files back through them, so its users hit in ccache only for a checkout at the
# path that filled the cache.

# The headers of the shared precompiled header; test programs get GoogleTest and gMock on top.
set(TESKAL_SHARED_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring> <deque>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string>
  <string_view> <system_error> <thread> <variant> <vector>
  <asio/any_io_executor.hpp> <asio/associated_cancellation_slot.hpp> <asio/associated_executor.hpp>
  <asio/async_result.hpp> <asio/awaitable.hpp> <asio/bind_cancellation_slot.hpp> <asio/cancellation_signal.hpp>
  <asio/co_spawn.hpp> <asio/dispatch.hpp> <asio/error.hpp> <asio/post.hpp> <asio/strand.hpp>
  <asio/this_coro.hpp> <asio/use_awaitable.hpp> <asio/io_context.hpp> <asio/steady_timer.hpp>
  <asio/redirect_error.hpp> <asio/experimental/awaitable_operators.hpp>
  <fmt/format.h> <nlohmann/json.hpp> <openssl/evp.h>)
set(TESKAL_SHARED_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

option(TESKAL_SHARED_PCH "Share precompiled headers between the targets of a clang unity build" ON)

# Whether target t is teskal_common or links it through the usage requirements of its libraries: those are the
# targets with the project's compile flags and the headers above on their include path.
function(_teskal_uses_common t out)
  set(todo ${t})
  set(seen "")
  set(found FALSE)
  while(todo)
    list(POP_FRONT todo cur)
    if(NOT TARGET "${cur}" OR cur IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${cur})
    get_target_property(alias ${cur} ALIASED_TARGET)
    if(alias)
      set(cur ${alias})
    endif()
    if(cur STREQUAL "teskal_common")
      set(found TRUE)
      break()
    endif()
    # What a library links only for itself ($<LINK_ONLY:...>) is not a target name and is passed over.
    if(cur STREQUAL t)
      get_target_property(deps ${cur} LINK_LIBRARIES)
    else()
      get_target_property(deps ${cur} INTERFACE_LINK_LIBRARIES)
    endif()
    if(deps)
      list(APPEND todo ${deps})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The donor of one set of flags: kind is lib (position-independent library code), prog (programs), test
# (GoogleTest programs) or fuzz (libFuzzer targets); novptr marks the desktop program's targets, built without
# UBSan's vptr check. A donor is an object library compiled with the flags of its targets.
function(_teskal_pch_donor kind novptr out)
  set(name teskal_pch_${kind})
  if(novptr)
    string(APPEND name _novptr)
  endif()
  if(NOT TARGET ${name})
    set(src ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
    if(NOT EXISTS ${src})
      file(WRITE ${src} "// Carries the shared precompiled header; compiles to nothing.\n")
    endif()
    add_library(${name} OBJECT ${src})
    target_link_libraries(${name} PRIVATE teskal_options fmt::fmt nlohmann_json::nlohmann_json
      PkgConfig::LIBCRYPTO)
    set(headers ${TESKAL_SHARED_PCH_HEADERS})
    if(kind STREQUAL "lib")
      set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    else()
      # Programs are position-independent executables; test programs are built without the flag (see
      # teskal_test), which is the same to clang here.
      set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      if(NOT kind STREQUAL "test")
        target_compile_options(${name} PRIVATE -fPIE)
      endif()
    endif()
    if(kind STREQUAL "test")
      target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
      list(APPEND headers ${TESKAL_SHARED_PCH_TEST_HEADERS})
    elseif(kind STREQUAL "fuzz")
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    endif()
    set_target_properties(${name} PROPERTIES TESKAL_NO_VPTR_CHECK ${novptr} TESKAL_ANY_LAYER ON
      UNITY_BUILD OFF)
    # No time stamp in the header, so ccache can tell two builds of it apart by their inputs alone.
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
    target_precompile_headers(${name} PRIVATE ${headers})
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# Gives every C++ target under dir that has the project's flags the shared precompiled header of its flags.
function(teskal_share_precompiled_headers dir)
  if(dir STREQUAL PROJECT_SOURCE_DIR)
    # Clang keeps -pthread in a precompiled header, and the GLib-based packages' flags carry it to the targets
    # that use them: every target takes it, so one header serves both (glibc needs nothing from the flag).
    target_compile_options(teskal_options INTERFACE -pthread)
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    if(NOT sources)
      continue()
    endif()
    _teskal_uses_common(${t} ok)
    if(NOT ok)
      continue()
    endif()
    get_target_property(pch_kind ${t} TESKAL_PCH_KIND)
    get_target_property(pic ${t} POSITION_INDEPENDENT_CODE)
    if(pch_kind)
      set(kind ${pch_kind})
    elseif(type STREQUAL "EXECUTABLE")
      set(kind prog)
    else()
      set(kind lib)
    endif()
    # Each donor's position independence must be the one of its targets: a target that differs goes without.
    if(type MATCHES "^(SHARED|MODULE)_LIBRARY$")
      set(pic ON)
    endif()
    if((kind STREQUAL "test" AND pic) OR (NOT kind STREQUAL "test" AND NOT pic))
      continue()
    endif()
    get_target_property(novptr ${t} TESKAL_NO_VPTR_CHECK)
    if(NOT novptr)
      set(novptr OFF)
    endif()
    _teskal_pch_donor(${kind} ${novptr} donor)
    set_target_properties(${t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${donor})
    # Sources compiled on their own (generated data) gain nothing from it.
    get_target_property(tdir ${t} SOURCE_DIR)
    foreach(s IN LISTS sources)
      get_source_file_property(alone ${s} TARGET_DIRECTORY ${t} SKIP_UNITY_BUILD_INCLUSION)
      if(alone)
        set_source_files_properties(${s} TARGET_DIRECTORY ${t} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    teskal_share_precompiled_headers(${d})
  endforeach()
endfunction()
