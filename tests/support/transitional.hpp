#pragma once
// TRANSITIONAL: old names of the test seams, for the tests of the folders not converted yet
// (hostx, chat, hostproxy, net, diag, desktop). Delete it once none of them uses these.
#include "faults.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/transitional.hpp"

namespace pexil::fs {
inline void fail_before_rename_for_tests(bool on) { test::fail_file_replace(on); }
}  // namespace pexil::fs

namespace pexil::rt {
inline void reset_for_tests() { start(); }
}  // namespace pexil::rt

namespace pexil::cmd {
inline void clear_for_tests() { clear_legacy(); }
}  // namespace pexil::cmd
