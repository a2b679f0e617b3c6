#pragma once
// While it lives, the blocking calls that must stay off the runtime's threads (the state
// file, the credential store) are watched; seen() lists those that ran on one since the
// last look.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexil/base/runtime.hpp"

namespace pexil::test {

class OffRuntimeWatch {
 public:
  OffRuntimeWatch() {
    rt::set_off_runtime_watch([this](std::string_view what) {
      std::lock_guard<std::mutex> l(mu_);
      seen_.emplace_back(what);
    });
  }
  ~OffRuntimeWatch() { rt::set_off_runtime_watch({}); }
  OffRuntimeWatch(const OffRuntimeWatch&) = delete;
  OffRuntimeWatch& operator=(const OffRuntimeWatch&) = delete;
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> seen_;
};

}  // namespace pexil::test
