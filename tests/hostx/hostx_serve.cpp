// Runs the bridge's SSH server on a loopback port for benchmarks and trials by hand:
//   hostx_serve <dir>   writes <dir>/client_key, <dir>/known_hosts and <dir>/port, serves from <dir>.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>

#include "loopback_server.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: hostx_serve <dir>\n";
    return 2;
  }
  std::string dir = argv[1];
  auto host = pexil::hostexec::generate_ed25519();
  auto client = pexil::hostexec::generate_ed25519();
  if (!host || !client) return 1;
  {
    std::ofstream(dir + "/client_key") << client->private_key;
    ::chmod((dir + "/client_key").c_str(), 0600);
  }
  pexil::hostexec::ServerConfig cfg{host->private_key};
  pexil::hostexec::HostExecHandler h;
  h.vm_name = "bench";
  h.work_dir = dir;
  h.client_key = client->public_line;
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
