# Warnings as errors in our own code only; third-party headers come in as SYSTEM.
set(PEXIL_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
# g++ 12 takes Asio's coroutine-frame allocator for a mismatched new/delete once it inlines a
# coroutine into its caller; g++ 13 no longer does.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND PEXIL_WARNINGS -Wno-mismatched-new-delete)
endif()

# Unity builds: a library's or test's sources are compiled a few at a time in one translation
# unit, so the heavy headers every file includes (Asio's coroutines, nlohmann-json, GoogleTest)
# are parsed and their templates instantiated and compiled once per batch, not once per file.
# So names with internal linkage (anonymous namespaces, static functions and constants) must
# be unique within a target; a file that cannot share a batch sets SKIP_UNITY_BUILD_INCLUSION.
# -DPEXIL_UNITY=OFF compiles file by file (faster after editing one file of a large target).
option(PEXIL_UNITY "Compile each library's and test's sources in batches (unity builds)" ON)
# Eight: a full build costs a twelfth less than with four (the heavy headers are parsed once
# per batch), and a batch stays within about 1.3 GB of compiler memory.
set(PEXIL_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")
option(PEXIL_TESTS_O0 "Compile the test programs' own sources without optimisation (g++)" ON)

# The library sources edited most often compile alone, outside the batches: an edit of one of
# them waits for that file only (about half the time of its batch), not for the others of its
# batch. A test's source gains nothing alone (the test headers are most of its batch's time), and
# each file alone costs a full build one more parse of the heavy headers, so the list stays
# short (git log --format= --name-only | sort | uniq -c | sort -rn). Paths from the top of the
# tree.
set(PEXIL_OWN_UNITS
  src/shell/src/desktop.cpp src/hostx/src/vm_ssh.cpp src/virtualbox/src/install.cpp
  src/hostx/src/hostexec_server.cpp src/hostx/src/session.cpp src/vm/src/create.cpp
  src/images/src/download.cpp src/dispatch/src/table.cpp src/net/src/monitor.cpp src/lib/src/root.cpp)

# A build made once and not edited (scripts/test's) keeps them in the batches: alone, each
# costs a full build one more parse of the heavy headers.
option(PEXIL_OWN_UNITS_ALONE "Compile the sources edited most often outside the unity batches" ON)

# Takes PEXIL_OWN_UNITS out of the batches of the given targets (called once every target has
# its sources).
function(pexil_own_units)
  if(NOT PEXIL_UNITY OR NOT PEXIL_OWN_UNITS_ALONE)
    return()
  endif()
  set(own)
  foreach(rel ${PEXIL_OWN_UNITS})
    list(APPEND own ${CMAKE_SOURCE_DIR}/${rel})
  endforeach()
  foreach(t ${ARGN})
    get_target_property(unity ${t} UNITY_BUILD)
    if(NOT unity)
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(srcs ${t} SOURCES)
    foreach(src ${srcs})
      get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${dir})
      if(abs IN_LIST own)
        set_source_files_properties(${abs} TARGET_DIRECTORY ${t} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()

function(_pexil_unity target)
  if(PEXIL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PEXIL_UNITY_BATCH})
    # g++ takes an included .cpp for a header and then warns that a coroutine's frame holds a
    # type of the anonymous namespace: true of every such batch, and no fault.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# pexil_library(<name> SOURCES ... DEPS ...): a subsystem's static library.
# Public headers live in <dir>/include, included as "pexil/<subsystem>/x.hpp".
function(pexil_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${PEXIL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  _pexil_unity(${name})
endfunction()

# Comes first on the tests' PATH (tests/CMakeLists.txt): python3 there is Debian's.
set(PEXIL_TEST_BIN ${CMAKE_BINARY_DIR}/test-bin)

# pexil_test_program(<program> MAIN <main.cpp>): one GoogleTest executable that several test
# programs share (pexil_test's PROGRAM). Their sources compile together, so the heavy headers
# are parsed once per unity batch instead of once per program, and it links once; each program
# stays a CTest entry and a process of its own that runs only the tests of its own sources
# (tests/support/select_sources.hpp). So names with internal linkage must be unique across
# the program's sources, as within any unity target, and so must test names.
function(pexil_test_program program)
  cmake_parse_arguments(A "" "MAIN" "" ${ARGN})
  add_executable(${program} ${A_MAIN})
  _pexil_test_target(${program})
  target_link_libraries(${program} PRIVATE GTest::gmock GTest::gtest)
  target_include_directories(${program} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tests/support)
endfunction()

# What every GoogleTest executable gets.
function(_pexil_test_target target)
  target_compile_options(${target} PRIVATE ${PEXIL_WARNINGS})
  target_compile_definitions(${target} PRIVATE
    PEXIL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PEXIL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # The tests' own code is not what they measure: unoptimised, g++ compiles it in three quarters
  # of the time (the libraries under test keep the build's optimisation).
  if(PEXIL_TESTS_O0 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT PEXIL_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  # Coverage hooks guide the fuzzers through the libraries; in a test program they only cost
  # about a third of its compile time in the sanitizer build.
  if(PEXIL_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  _pexil_unity(${target})
  # The faults the tests make (tests/support/faults.hpp): its rename(2) takes over the C
  # library's in the whole program, so it is compiled alone.
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/faults.cpp)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/support/faults.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set_property(GLOBAL APPEND PROPERTY PEXIL_CPP_TESTS ${target})
endfunction()

# pexil_test(<name> SOURCES ... DEPS ... [PROGRAM <program>] [INCLUDES ...] [DEFINES ...]
#            [DEPENDS ...] [LABELS ...] [ENV ...] [TIMEOUT s]): one CTest entry of GoogleTest
# tests. With PROGRAM its sources join that shared executable (pexil_test_program), which
# provides the main; without it, the test is an executable of its own, with GoogleTest's main
# unless OWN_MAIN. INCLUDES, DEFINES and DEPENDS go to whichever executable holds the sources.
function(pexil_test name)
  cmake_parse_arguments(A "OWN_MAIN" "TIMEOUT;PROGRAM" "SOURCES;DEPS;LABELS;ENV;INCLUDES;DEFINES;DEPENDS" ${ARGN})
  if(A_PROGRAM)
    set(target ${A_PROGRAM})
    set(sources)
    set(rels)
    foreach(src ${A_SOURCES})
      get_filename_component(src ${src} ABSOLUTE)
      list(APPEND sources ${src})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src})
      list(APPEND rels ${rel})
    endforeach()
    target_sources(${target} PRIVATE ${sources})
    list(JOIN rels "," rels)
    set(args --pexil_sources=${rels})
  else()
    set(target ${name})
    add_executable(${name} ${A_SOURCES})
    _pexil_test_target(${name})
    if(A_OWN_MAIN)
      target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest)
    else()
      target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest_main)
    endif()
    set(args)
  endif()
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  if(A_INCLUDES)
    target_include_directories(${target} PRIVATE ${A_INCLUDES})
  endif()
  if(A_DEFINES)
    target_compile_definitions(${target} PRIVATE ${A_DEFINES})
  endif()
  if(A_DEPENDS)
    add_dependencies(${target} ${A_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${target} ${args})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # The desktop settings the client's children read (gsettings) are in memory: the desktop's
  # own store would put a dconf/ folder into whichever runtime folder a test had set when the
  # child started, background children outliving their test included.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "cpp;${A_LABELS}"
    ENVIRONMENT "PATH=${CMAKE_SOURCE_DIR}/sim/bin:${PEXIL_TEST_BIN}:$ENV{PATH};GSETTINGS_BACKEND=memory;${A_ENV}")
endfunction()

# pexil_page_test(<name> TIMEOUT <s> FILES <x.test.js>...): node tests of the page's pure parts;
# tests/ui/load.js runs the page's ES modules in contexts of their own (node's vm modules).
function(pexil_page_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "FILES" ${ARGN})
  find_program(NODE_EXECUTABLE NAMES node nodejs)
  if(NOT NODE_EXECUTABLE)
    return()
  endif()
  add_test(NAME ${name}
    COMMAND ${NODE_EXECUTABLE} --experimental-vm-modules --disable-warning=ExperimentalWarning --test ${A_FILES})
  set_tests_properties(${name} PROPERTIES LABELS "ui" TIMEOUT ${A_TIMEOUT})
endfunction()

# pexil_browser_test(<name> FILE <x.test.js> TIMEOUT <s> [KEYRING]): a node test file that drives
# headless Chromium against pexil-headless. KEYRING runs it under a private session bus with a
# keyring for login tokens.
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
    ENVIRONMENT "PEXIL_HEADLESS_BIN=${headless}")
  pexil_chromium_lane(${name})
endfunction()

# At most two Chromiums at once, each test in one of two lanes taken in turn: the browser tests
# wait on events, not on time, so two do not fail each other, but more would crowd the other
# tests out of a small machine's cores.
function(pexil_chromium_lane name)
  set_property(GLOBAL APPEND PROPERTY PEXIL_CHROMIUM_TESTS ${name})
  get_property(tests GLOBAL PROPERTY PEXIL_CHROMIUM_TESTS)
  list(LENGTH tests n)
  math(EXPR lane "${n} % 2")
  set_tests_properties(${name} PROPERTIES RESOURCE_LOCK chromium_${lane})
endfunction()
