#pragma once
// A private session bus for a test: dbus-daemon, ready once it has said its address.
#include <unistd.h>

#include <string>

#include "pexil/base/error.hpp"
#include "pexil/base/process.hpp"

namespace pexil::test {

struct PrivateBus {
  proc::Child daemon;
  std::string address;
};

inline Result<PrivateBus> start_private_bus() {
  auto daemon = proc::Child::start({.program = "dbus-daemon", .args = {"--session", "--nofork", "--print-address=1"}},
                                   {.out = proc::Stdio::Pipe});
  if (!daemon) return fail(daemon.error());
  std::string address;
  char ch = 0;
  while (::read(daemon->stdout_fd(), &ch, 1) == 1 && ch != '\n') address += ch;
  if (address.empty()) return fail("dbus-daemon gave no address");
  return PrivateBus{std::move(*daemon), address};
}

}  // namespace pexil::test
