#pragma once
// While it lives, the blocking calls that must stay off the runtime's threads (the state
// file, the credential store) are watched; seen() lists those that ran on one since the
// last look.
#include <string>
#include <vector>

#include "pexil/base/runtime.hpp"

namespace pexil::test {

class OffRuntimeWatch {
 public:
  OffRuntimeWatch() { rt::watch_off_runtime_for_tests(true); }
  ~OffRuntimeWatch() { rt::watch_off_runtime_for_tests(false); }
  OffRuntimeWatch(const OffRuntimeWatch&) = delete;
  OffRuntimeWatch& operator=(const OffRuntimeWatch&) = delete;
  std::vector<std::string> seen() { return rt::take_on_runtime_for_tests(); }
};

}  // namespace pexil::test
