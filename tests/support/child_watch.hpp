#pragma once
// Watching test children that the code under test may end: whether one ended by SIGKILL
// (its end awaited), and whether one was left alone (running, no kill on its way).
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pexil/base/fd.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/process.hpp"

namespace pexil::test {

// A child that runs until it is ended: `program` (sleep when empty) given a long sleep.
inline proc::Child long_child(const std::filesystem::path& program = {}) {
  auto c = proc::Child::start({.program = program.empty() ? std::string("sleep") : program.string(), .args = {"600"}}, {});
  if (!c) std::abort();
  return std::move(*c);
}

// Waits for the child's end; true when SIGKILL ended it. The minute is a guard against a
// fault that never ends it, not a wait the test relies on.
inline bool ends_killed(proc::Child& c) {
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, c.pid(), 0)));
  pollfd p{pidfd.get(), POLLIN, 0};
  if (!pidfd || ::poll(&p, 1, 60000) != 1) return false;
  auto o = c.wait();
  return o && o->signal == SIGKILL;
}

// Running, and no SIGKILL pending for it (a kill sent just before would show there).
inline bool untouched(proc::Child& c) {
  if (c.try_wait()) return false;
  auto status = pexil::fs::read_file("/proc/" + std::to_string(c.pid()) + "/status");
  if (!status) return false;
  for (const char* key : {"\nSigPnd:", "\nShdPnd:"}) {
    auto at = status->find(key);
    if (at == std::string::npos) return false;
    const auto mask = std::strtoull(status->c_str() + at + std::char_traits<char>::length(key), nullptr, 16);
    if (mask & (1ull << (SIGKILL - 1))) return false;
  }
  return true;
}

// Ends a child the test started (and was not meant to be ended by the code under test).
inline void end_child(proc::Child& c) {
  if (c.try_wait()) return;
  c.kill_tree();
  (void)c.wait();
}

}  // namespace pexil::test
