// Runs the bridge's SSH server for benchmarks and trials by hand:
//   hostx_serve <dir>
//       on a loopback port of its own (one SSH layer);
//   hostx_serve <dir> --machine <ssh_port> <password>
//       as the bridge serves a machine: logged in to the machine's sshd at 127.0.0.1:<ssh_port>
//       as vmuser, which listens for it on a port from 22022 on (two SSH layers: the machine's
//       sshd forwards each connection back over that login).
// Writes <dir>/client_key, <dir>/known_hosts and <dir>/port (where clients connect) and serves
// from <dir>. Set PEXIL_DATA_DIR for the second form: the machine's host key is pinned there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

#include "loopback_server.hpp"
#include "pexil/hostx/vm_ssh.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace {

// Serves the machine's forwards until the connection ends.
int serve_machine(const std::string& dir, std::uint16_t ssh_port, std::string password,
                  const pexil::hostx::KeyPair& host, pexil::hostx::HostExecHandler h) {
  auto handler = std::make_unique<pexil::hostx::BridgeHandler>();
  handler->server = std::make_shared<pexil::hostx::ServerConfig>();
  handler->server->host_key = host.private_key;
  const pexil::virtualbox::Hypervisor vbox;
  pexil::hostx::Connector connector(vbox);
  handler->context = std::move(h);
  handler->context.gate = std::make_shared<pexil::hostx::ConnGate>();
  handler->context.threads = connector.threads();
  pexil::hostx::VmConnInfo info;
  info.name = info.machine = "bench";
  info.password = std::move(password);
  info.ssh_port = ssh_port;
  auto conn = connector.connect("bench", info, std::move(handler));
  if (!conn) {
    std::cerr << conn.error().chain() << "\n";
    return 1;
  }
  std::uint16_t port = 0;
  for (std::uint16_t p = 22022; p < 22100 && port == 0; ++p)
    if ((*conn)->listen(p)) port = p;
  if (port == 0) {
    std::cerr << "the machine listens on no port\n";
    return 1;
  }
  std::ofstream(dir + "/known_hosts") << "[127.0.0.1]:" << port << " " << host.public_line << "\n";
  std::ofstream(dir + "/port") << port << "\n";
  while ((*conn)->serve_for(std::chrono::seconds(1))) {
  }
  std::cerr << "the connection to the machine ended\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool machine = argc == 5 && std::string(argv[2]) == "--machine";
  if (argc != 2 && !machine) {
    std::cerr << "usage: hostx_serve <dir> [--machine <ssh_port> <password>]\n";
    return 2;
  }
  std::string dir = argv[1];
  auto host = pexil::hostx::generate_ed25519();
  auto client = pexil::hostx::generate_ed25519();
  if (!host || !client) return 1;
  {
    std::ofstream(dir + "/client_key") << client->private_key;
    ::chmod((dir + "/client_key").c_str(), 0600);
  }
  pexil::hostx::HostExecHandler h;
  h.vm_name = "bench";
  h.work_dir = dir;
  h.client_key = client->public_line;
  if (machine) return serve_machine(dir, static_cast<std::uint16_t>(std::stoi(argv[3])), argv[4], *host, h);
  pexil::hostx::ServerConfig cfg{host->private_key};
  pexil::test::LoopbackServer srv(cfg, h);
  std::ofstream(dir + "/known_hosts") << "[127.0.0.1]:" << srv.port() << " " << host->public_line << "\n";
  std::ofstream(dir + "/port") << srv.port() << "\n";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  std::_Exit(0);
}
