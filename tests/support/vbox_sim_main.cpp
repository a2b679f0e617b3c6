// The main of tests that run against the simulated VirtualBox (vbox_sim.hpp):
// every test runs against private folders (the data directory, the simulator's, the computer's), and
// one simulator process (sim/lib/vboxsim_server.py) serves every VBoxManage call of the run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pexil/base/runtime.hpp"
#include "select_sources.hpp"

extern char** environ;

namespace {

// The simulator, ended by closing its standard input (also when this process dies).
struct SimServer {
  pid_t pid = -1;
  int input = -1;

  bool start(const std::string& socket) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string script = std::string(PEXIL_SOURCE_DIR) + "/sim/lib/vboxsim_server.py";
    const char* argv[] = {"/usr/bin/python3", "-SB", script.c_str(), socket.c_str(), nullptr};
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    input = in[1];
    // It says "ready" once it listens; end of output first means it failed.
    std::string said;
    char c;
    while (rc == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') said += c;
    ::close(out[0]);
    return rc == 0 && said == "ready";
  }

  ~SimServer() {
    if (input >= 0) ::close(input);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/pexil-vbox-test-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (!dir) return 1;
  const std::string root = dir;
  ::setenv("PEXIL_TEST_ROOT", root.c_str(), 1);
  ::setenv("PEXIL_SIM_VBOX_DIR", (root + "/sim-vbox").c_str(), 1);
  ::setenv("PEXIL_DATA_DIR", (root + "/data").c_str(), 1);
  // The desktop's proxy settings (a GSettings keyfile) and the session environment of the
  // run's own: a host proxy resumed by a login never touches the tester's.
  ::setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  // The sims are Python: they write no compiled modules into the source tree.
  ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  // Beside the test root, which every test empties.
  char sock_tmpl[] = "/tmp/pexil-vbox-sim-XXXXXX";
  const char* sock_dir = ::mkdtemp(sock_tmpl);
  if (!sock_dir) return 1;
  const std::string socket = std::string(sock_dir) + "/s";
  int rc = 0;
  {
    SimServer server;
    if (!server.start(socket)) {
      std::fprintf(stderr, "the simulated VirtualBox (sim/lib/vboxsim_server.py) did not start\n");
      return 1;
    }
    ::setenv("PEXIL_SIM_VBOX_SERVER", socket.c_str(), 1);
    pexil::rt::start();
    ::testing::InitGoogleTest(&argc, argv);
    rc = pexil::test::select_sources(argc, argv) ? RUN_ALL_TESTS() : 1;
    // Tasks the client leaves running in the background (an upload, a watcher) end before the
    // process tears down the libraries they use, as they do when the client quits.
    if (!pexil::rt::stop(std::chrono::seconds(30))) rc = rc ? rc : 3;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::filesystem::remove_all(sock_dir, ec);
  return rc;
}
