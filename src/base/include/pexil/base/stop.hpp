#pragma once
// What a long operation watches to end early. The flags stay process-wide atomics owned
// by whoever sets them (the cancel command, the local-image choice, the update's stop);
// an operation receives the set its caller chose and polls it at its own checkpoints.
#include <array>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "pexil/base/error.hpp"

namespace pexil {

class Stop {
 public:
  static constexpr std::size_t kMaxFlags = 4;

  Stop() = default;  // never stops
  Stop(std::initializer_list<const std::atomic<bool>*> flags) {
    for (auto* f : flags)
      if (f && n_ < kMaxFlags) flags_[n_++] = f;
  }

  // True once any watched flag is set.
  bool requested() const {
    for (std::size_t i = 0; i < n_; ++i)
      if (flags_[i]->load(std::memory_order_acquire)) return true;
    return false;
  }
  explicit operator bool() const { return requested(); }
  // True when nothing is watched (the default: never stops).
  bool empty() const { return n_ == 0; }

  // The same flags plus one more (a caller adding its own reason to stop).
  [[nodiscard]] Stop with(const std::atomic<bool>& flag) const {
    Stop s = *this;
    if (s.n_ < kMaxFlags) s.flags_[s.n_++] = &flag;
    return s;
  }

 private:
  std::array<const std::atomic<bool>*, kMaxFlags> flags_{};
  std::size_t n_ = 0;
};

// What an operation that was stopped ends with, a stopped download included; the message
// may say what was kept.
inline Error cancelled_error(std::string_view message = "已取消") { return Error::coded("CANCELLED", message); }
// Tells a stopped operation from a failed one by the code, never by the text.
inline bool is_cancelled(const Error& e) { return e.code() == "CANCELLED"; }

}  // namespace pexil
