# Warnings as errors in our own code only; third-party headers come in as SYSTEM.
set(PEXIL_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers
    # A file that cannot use the shared precompiled header says so (and compiles slowly).
    -Winvalid-pch -Wno-error=invalid-pch)
# g++ 12 takes Asio's coroutine-frame allocator for a mismatched new/delete once it inlines a
# coroutine into its caller; g++ 13 no longer does.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND PEXIL_WARNINGS -Wno-mismatched-new-delete)
endif()

# Precompiled headers: the third-party and standard headers nearly every file parses (Asio's
# coroutine machinery, nlohmann-json, fmt; GoogleTest for tests), compiled once per build in a
# target of their own and reused by every library and test, so a file pays only for its own
# code. Off with -DPEXIL_PCH=OFF (e.g. to check that each file includes what it uses).
option(PEXIL_PCH "Share precompiled headers across libraries and tests" ON)
set(PEXIL_PCH_LIB_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <deque> <exception> <filesystem> <fstream>
  <functional> <future> <map> <memory> <mutex> <optional> <set> <string> <string_view>
  <thread> <tuple> <type_traits> <unordered_map> <utility> <variant> <vector>
  <asio/any_io_executor.hpp> <asio/async_result.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp>
  <asio/detached.hpp> <asio/io_context.hpp> <asio/post.hpp> <asio/steady_timer.hpp>
  <asio/thread_pool.hpp> <asio/use_awaitable.hpp> <asio/use_future.hpp>
  <nlohmann/json.hpp> <fmt/format.h>)

# _pexil_pch(<target> lib|test): gives <target> the shared precompiled header of its kind.
function(_pexil_pch target kind)
  if(NOT PEXIL_PCH)
    return()
  endif()
  set(pch pexil_pch_${kind})
  if(NOT TARGET ${pch})
    # Compiled with the same options as its users: GCC refuses a header built otherwise.
    file(WRITE ${CMAKE_BINARY_DIR}/pexil_pch_${kind}.cpp "// The precompiled header's own object.\n")
    add_library(${pch} STATIC ${CMAKE_BINARY_DIR}/pexil_pch_${kind}.cpp)
    target_compile_options(${pch} PRIVATE ${PEXIL_WARNINGS})
    target_link_libraries(${pch} PRIVATE pexil_asio nlohmann_json::nlohmann_json fmt::fmt)
    set(headers ${PEXIL_PCH_LIB_HEADERS})
    if(kind STREQUAL "test")
      target_link_libraries(${pch} PRIVATE GTest::gtest)
      list(APPEND headers <gtest/gtest.h>)
    endif()
    target_precompile_headers(${pch} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

# pexil_library(<name> SOURCES ... DEPS ...): a subsystem's static library.
# Public headers live in <dir>/include, included as "pexil/<subsystem>/x.hpp".
function(pexil_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${PEXIL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  _pexil_pch(${name} lib)
endfunction()

# pexil_test(<name> SOURCES ... DEPS ... [LABELS ...]): one GoogleTest executable, one CTest entry.
function(pexil_test name)
  cmake_parse_arguments(A "OWN_MAIN" "TIMEOUT" "SOURCES;DEPS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${PEXIL_WARNINGS})
  if(A_OWN_MAIN)
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest)
  else()
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  endif()
  target_compile_definitions(${name} PRIVATE
    PEXIL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PEXIL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  _pexil_pch(${name} test)
  add_test(NAME ${name} COMMAND ${name})
  set_property(GLOBAL APPEND PROPERTY PEXIL_CPP_TESTS ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "cpp;${A_LABELS}"
    ENVIRONMENT "PATH=${CMAKE_SOURCE_DIR}/sim/bin:$ENV{PATH};${A_ENV}")
endfunction()

# pexil_browser_test(<name> FILE <x.test.js> TIMEOUT <s> [KEYRING]): a node test file that drives
# headless Chromium against pexil-headless. KEYRING runs it under a private session bus with a
# keyring for login tokens. One Chromium at a time: two would fight for the cores and slow
# every other test.
function(pexil_browser_test name)
  cmake_parse_arguments(A "KEYRING" "FILE;TIMEOUT" "" ${ARGN})
  if(TARGET pexil-headless)
    set(headless $<TARGET_FILE:pexil-headless>)
  else()
    set(headless ${CMAKE_BINARY_DIR}/src/pexil-headless)
  endif()
  set(cmd ${NODE_EXECUTABLE} --test ${A_FILE})
  if(A_KEYRING)
    set(cmd dbus-run-session -- bash ${CMAKE_SOURCE_DIR}/tests/api/with_keyring.sh ${cmd})
  endif()
  add_test(NAME ${name} COMMAND ${cmd})
  set_tests_properties(${name} PROPERTIES LABELS "ui;browser" TIMEOUT ${A_TIMEOUT}
    RESOURCE_LOCK chromium ENVIRONMENT "PEXIL_HEADLESS_BIN=${headless}")
endfunction()
