# The sanitizer build (scripts/san-build): every library and test with AddressSanitizer and
# UndefinedBehaviorSanitizer, the libraries also with libFuzzer's coverage hooks unless turned
# off; the targets in fuzz/ link libFuzzer's own main, the tests their usual one.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "PEXIL_FUZZ needs clang (scripts/san-build configures it)")
endif()
# The coverage hooks guide the fuzzers through the libraries and cost a sixth to a third of
# their compile time: scripts/test turns them off (its fuzz phase runs each target's corpus and
# a few seconds of fuzzing with the targets' own hooks only); scripts/fuzz keeps them.
option(PEXIL_FUZZ_COVERAGE "Coverage hooks in every library of the sanitizer build" ON)
if(PEXIL_FUZZ_COVERAGE)
  set(PEXIL_FUZZ_SANITIZERS -fsanitize=fuzzer-no-link,address,undefined)
else()
  set(PEXIL_FUZZ_SANITIZERS -fsanitize=address,undefined)
endif()
list(APPEND PEXIL_FUZZ_SANITIZERS -fno-sanitize-recover=all -fno-omit-frame-pointer)
# Unoptimised: clang compiles this build's code, instrumented three ways, in less than half
# the time -O2 or -O1 take, and the build exists to run the tests and short fuzz runs.
# -DPEXIL_FUZZ_OPT=-O1 for long fuzzing sessions (more runs a second).
set(PEXIL_FUZZ_OPT "-O0" CACHE STRING "Optimisation of the sanitizer build")
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${PEXIL_FUZZ_SANITIZERS};${PEXIL_FUZZ_OPT}>")
add_link_options(-fsanitize=address,undefined)
# libstdc++ 12 offers <expected> only when __cpp_concepts says C++20 concepts are complete;
# clang 16 implements what it needs (constrained special members) but still reports the
# older value.
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L;-Wno-macro-redefined>")
# clang words some warnings where g++ does not: the g++ build keeps them as errors.
list(APPEND PEXIL_WARNINGS -Wno-error)
# Asio 1.22 looks for clang's old coroutines TS before enabling co_await; clang 16 has the
# standard coroutines that Asio already selects for GNU-compatible compilers.
add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
