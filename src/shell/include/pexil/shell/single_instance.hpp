#pragma once
// One desktop client per data folder: a lock file held for the life of the process and a
// local socket beside it through which a second start hands over its arguments.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pexil/base/error.hpp"

namespace pexil::shell {

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

class InstanceLock {
 public:
  InstanceLock(int lock_fd, int listen_fd, std::filesystem::path sock) noexcept;
  InstanceLock(InstanceLock&& o) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();
  int listen_fd() const { return listen_fd_; }
  // Serves one waiting second start (the listening socket is readable): reads its message,
  // acknowledges it, and returns it. None for a malformed or vanished peer.
  std::optional<SecondStart> accept_one();

 private:
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path sock_;
};

// Primary: the lock, listening. None: another instance holds the lock.
Result<std::optional<InstanceLock>> claim_instance(const std::filesystem::path& data_dir);
// Hands the start over to the running instance and waits for its acknowledgement.
Status hand_over_to_running(const std::filesystem::path& data_dir, const SecondStart& start);

}  // namespace pexil::shell
