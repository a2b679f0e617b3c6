#pragma once
// What a subsystem was handed when the application registered it: the one implementation of
// an interface the subsystem declares for what it needs of the subsystems above it. The
// subsystem's register function takes the implementation by reference and keeps it here, so
// a build that does not provide it does not compile; a use before registration is a fault
// of the program and throws, it never silently does nothing.
#include <atomic>
#include <stdexcept>
#include <string>

namespace pexil {

template <class I>
class Provided {
 public:
  // `what` names the interface in the fault ("virtualbox::MachineFacts").
  explicit constexpr Provided(const char* what) : what_(what) {}
  Provided(const Provided&) = delete;
  Provided& operator=(const Provided&) = delete;

  void provide(I& impl) { impl_.store(&impl, std::memory_order_release); }

  I& operator*() const {
    I* p = impl_.load(std::memory_order_acquire);
    if (!p) throw std::logic_error(std::string(what_) + " used before the application registered its subsystem");
    return *p;
  }
  I* operator->() const { return &**this; }

 private:
  const char* what_;
  std::atomic<I*> impl_{nullptr};
};

}  // namespace pexil
