#pragma once
// The fusion pieces the launch hands on to the tasks that outlive it.
#include <asio/ip/tcp.hpp>
#include <mutex>

#include "pexil/base/process.hpp"
#include "pexil/chat/chat.hpp"
#include "pexil/chat/fusion.hpp"

namespace pexil::chat {

// The client's end report, read by the launch while it waits for a window.
struct EndReport {
  std::mutex mu;
  std::optional<std::string> status;
  void set(std::string s) {
    std::lock_guard lk(mu);
    status = std::move(s);
  }
  std::optional<std::string> get() {
    std::lock_guard lk(mu);
    return status;
  }
};

struct ClientEnd {
  proc::Child child;
  std::shared_ptr<asio::ip::tcp::acceptor> listener;  // the forwarder's: closing it ends the forwarder
  VmConnection conn;
  stdfs::path password_file;
  std::string id, which, label;
  std::uint32_t pid = 0;
  std::shared_ptr<EndReport> report;
  std::shared_ptr<vm::FusionClients> clients;
};

rt::Task<void> direct_tcpip_forward(std::shared_ptr<asio::ip::tcp::acceptor> listener, VmConnection conn,
                                    std::uint16_t port);
rt::Task<void> forward_task(ClientEnd end);
// The watcher runs on a counted thread of the bridge's: the client's quit ends it, and so does
// the client's end (its entry in `clients` gone).
void start_window_watch(const hostx::Threads& threads, std::shared_ptr<const vm::FusionClients> clients,
                        std::string suffix, std::uint32_t pid);

}  // namespace pexil::chat
