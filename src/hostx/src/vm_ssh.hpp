#pragma once
// The client connection to a machine's SSH server (libssh, one thread): login with the host
// key pinned per machine, scripts over exec channels, and the remote forward whose channels
// are handed to the bridge's own server.
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "pexil/hostx/hostexec.hpp"
#include "pexil/hostx/session.hpp"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace pexil::hostx {

// What forwarded channels need on the host side. Absent for the teardown connection, which
// serves nothing.
struct BridgeHandler {
  hostexec::HostExecHandler context;
  std::shared_ptr<hostexec::ServerConfig> server;
  std::shared_ptr<std::mutex> bound_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::uint32_t> bound_port = std::make_shared<std::uint32_t>(0);
};

class VmConnection {
 public:
  // Connects and logs in as vmuser (blocking).
  static Result<std::unique_ptr<VmConnection>> connect(const std::string& id, const VmConnInfo& info,
                                                       std::unique_ptr<BridgeHandler> handler);
  ~VmConnection();
  VmConnection(const VmConnection&) = delete;
  VmConnection& operator=(const VmConnection&) = delete;

  // Runs `command` with `script` as its input; output is stdout and stderr in arrival order.
  Result<ScriptResult> run_script(const std::string& command, const std::string& script);
  // Asks the machine to listen on 127.0.0.1:port; true when granted.
  bool listen(std::uint16_t port);
  // Serves forwarded channels and keep-alives for `d`; false once the connection is gone.
  bool serve_for(std::chrono::milliseconds d);
  bool connected() const;
  // Disconnect by application (reason 11), ignoring the outcome.
  void disconnect();

 private:
  VmConnection() = default;
  struct Fwd;
  // One round of the event loop: accept forwarded channels, move bytes, send keep-alives.
  bool pump(std::chrono::milliseconds limit);
  void accept_forwards();
  void move_bytes();

  ssh_session_struct* s_ = nullptr;
  std::unique_ptr<BridgeHandler> handler_;
  std::list<Fwd> fwds_;
  std::chrono::steady_clock::time_point last_keepalive_;
};

}  // namespace pexil::hostx
