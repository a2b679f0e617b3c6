#pragma once
// The bridge's SSH server on one connected stream, and how it launches host processes.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/process.hpp"
#include "pexil/hostx/threads.hpp"

namespace pexil::hostx {

// One machine's connections to the bridge's server. Any process in the machine can connect
// to the bridge's port, and every connection holds a host thread: a connection beyond either
// cap is refused before it takes one, and the server ends one that has not logged in within
// its login limit. Lines a flood of such connections would repeat are written at most once
// a minute per kind.
struct ConnLimits {
  std::size_t open = 32;            // connections at once
  std::size_t unauthenticated = 8;  // of them not logged in yet
};
class ConnGate {
 public:
  using Limits = ConnLimits;
  enum class Line : std::uint8_t { Refused, KeyRejected, Handshake, LoginTimeout };
  static constexpr std::chrono::seconds kLogEvery{60};

  explicit ConnGate(Limits limits = {}) : limits_(limits) {}
  // Takes a place for a new connection; false when a cap is reached.
  bool admit();
  // The connection logged in: its place no longer counts against the login cap.
  void logged_in();
  // The connection ended.
  void leave(bool logged_in);
  std::size_t open() const;
  std::size_t unauthenticated() const;
  // Whether a line of this kind may be written now (the pexil clock's time). When it may,
  // `held` is the number held back since the last one; when not, this one is counted.
  bool may_log(Line kind, std::size_t& held);

 private:
  Limits limits_;
  mutable std::mutex mu_;
  std::size_t open_ = 0, pending_ = 0;
  struct Quiet {
    std::optional<std::chrono::steady_clock::time_point> last;
    std::size_t held = 0;
  };
  std::array<Quiet, 4> quiet_{};
};

struct HostExecHandler {
  std::string work_dir;
  std::string vm_name;
  std::string share_dir;
  std::optional<std::string> missing_cwd;
  std::string client_key;  // "ssh-ed25519 AAAA... [comment]": the only key that may log in
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  // The machine's connection gate; none: no caps. With one, whoever starts serve_fd has taken
  // the connection's place (ConnGate::admit) and serve_fd gives it back.
  std::shared_ptr<ConnGate> gate;
  // Where its sessions and downloads run: the bridge's counted threads, whose quit ends them.
  Threads threads;
};

struct ServerConfig {
  std::string host_key;  // the session's private server key, OpenSSH text form
  std::uint32_t reject_delay_ms = 300;
  int max_auth_attempts = 10;
  std::size_t stdin_limit = 1u << 20;   // bytes queued for a host process's input
  std::size_t script_limit = 8u << 20;  // bytes of a collected script
  std::uint32_t keepalive_ms = 15000;   // quiet time before the peer is asked
  std::uint32_t keepalive_max = 3;      // unanswered keep-alives before the connection ends
  std::uint32_t login_limit_ms = 20000; // from the connection's start to its login
};

struct KeyPair {
  std::string private_key;  // OpenSSH text form
  std::string public_line;  // "ssh-ed25519 AAAA..."
};
// A fresh Ed25519 key pair.
Result<KeyPair> generate_ed25519();

// Serves one inner SSH connection over `fd` until it ends. Blocking: run it on a thread of
// its own. The outcome is logged only.
void serve_fd(UniqueFd fd, const ServerConfig& config, HostExecHandler handler);

// ---- launching (pure parts) ----

// "pexil-hostx" in this user's private runtime folder; fails when there is none.
Result<std::filesystem::path> wrapper_dir();
// A new script file in the wrapper folder (made this user's only).
Result<std::filesystem::path> write_temp_script(std::string_view text);

enum class Mode : std::uint8_t { Command, Script, Shell };
struct Launched {
  proc::Child child;
  std::vector<std::filesystem::path> temp_files;
};
// Starts the host process for a command, a script or a shell in the user's login shell
// ($SHELL -lc <command>, $SHELL -l <script file>, $SHELL -l reading the channel), in the
// handler's working folder, with PEXIL_HOSTX=1 and three pipes (the script's input is the
// null device).
Result<Launched> launch(const HostExecHandler& h, Mode mode, std::string_view text);

}  // namespace pexil::hostx
