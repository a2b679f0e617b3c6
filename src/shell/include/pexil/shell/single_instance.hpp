#pragma once
// One desktop client per data folder: a lock file held for the life of the process and a
// local socket beside it through which a second start hands over its arguments.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/fd.hpp"

namespace pexil::shell {

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

class InstanceLock {
 public:
  InstanceLock(UniqueFd lock_fd, UniqueFd listen_fd, std::filesystem::path sock) noexcept;
  InstanceLock(InstanceLock&& o) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();
  int listen_fd() const { return listen_fd_.get(); }
  // Serves one waiting second start (the listening socket is readable): reads its message
  // (at most 2 seconds), acknowledges it, and returns it. None for a malformed or vanished peer.
  std::optional<SecondStart> accept_one();
  // Serves second starts on a thread of its own, so a slow peer never holds up the caller's
  // event loop; `on_start` runs on that thread for each one. Once only.
  void serve(std::function<void(SecondStart)> on_start);
  // Ends that thread (waits for a peer being read); before what `on_start` uses goes.
  void stop_serving();

 private:
  UniqueFd lock_fd_;
  UniqueFd listen_fd_;
  std::filesystem::path sock_;
  UniqueFd wake_fd_;
  std::thread server_;
};

// Primary: the lock, listening. None: another instance holds the lock.
Result<std::optional<InstanceLock>> claim_instance(const std::filesystem::path& data_dir);
// Hands the start over to the running instance and waits for its acknowledgement.
Status hand_over_to_running(const std::filesystem::path& data_dir, const SecondStart& start);

}  // namespace pexil::shell
