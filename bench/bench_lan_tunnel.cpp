// The LAN tunnel against OpenSSH's own remote forward (`ssh -R`) on the same sshd
// (sim/machine/sshd-rig): a program "inside the machine" sends N MiB to its vm_port and reads
// the echo back while sending; throughput is N / time, per run, in turns (their order swapped
// each round). Prints each round with its ratio, the medians and tunnel / ssh -R, and the median,
// lowest and highest of the rounds' ratios. A round whose echo comes back short is reported and
// gives no figure (exit status 1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/loopback.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/hostx/vm_ssh.hpp"
#include "pexil/net/lantunnel.hpp"
#include "pexil/platform/credentials.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "rounds.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using Clock = steady_clock;

namespace {

// The stored credential's name, the machine entry and tunnels.start() all use this id, so they
// have to agree.
constexpr const char* kId = "bench0001";
// Goes both into the rig's login password and into the credential store, so that the two ends work
// from one value.
constexpr const char* kCredential = "7d2c9a10-4b3e-4f21-98f0-1c6e7d8f9a0b";

// sin_port stays 0, so the kernel picks an unused port and getsockname reads it back. The socket
// is closed before returning: the port is left for another program to bind, not reserved.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One attempt, without retry. The caller owns the returned descriptor; -1 means that nothing
// accepted.
int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

// Probes with real connections, 20 ms apart, so the listener sees one that opens and closes
// without data. True says only that the port accepts, not that the service behind it answers.
bool wait_listening(std::uint16_t port, seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    int fd = dial(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// The LAN service: echoes every connection.
void echo_server(int lfd) {
  for (;;) {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    // Each connection gets its own thread, so one that is still open doesn't hold up the next
    // accept.
    std::thread([c] {
      std::vector<char> buf(1 << 16);
      for (;;) {
        ssize_t n = ::read(c, buf.data(), buf.size());
        if (n <= 0) break;
        // write may take only part of the block: with 65536 bytes read and 40000 taken, the next
        // write starts at 40000 with 25536 left.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(c, buf.data() + off, static_cast<std::size_t>(n - off));
          if (w <= 0) break;
          off += w;
        }
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }).detach();
  }
}

// MiB/s of `mib` sent and echoed back at once through `port`.
pexil::bench::Figure echo_rate(std::uint16_t port, std::size_t mib) {
  int fd = dial(port);
  if (fd < 0) {
    std::fprintf(stderr, "no connection to port %u\n", port);
    return std::nullopt;
  }
  const std::size_t total = mib << 20;
  auto t0 = Clock::now();
  // Sending needs its own thread because the echo comes back meanwhile. If one thread sent
  // everything before reading, the buffers both ways would fill and each end would block in write.
  // The half-close afterwards tells the echo side that no more comes, which lets it close and end
  // the read loop below.
  std::thread writer([fd, total] {
    std::vector<char> buf(1 << 16, 'x');
    for (std::size_t off = 0; off < total;) {
      ssize_t w = ::write(fd, buf.data(), std::min(buf.size(), total - off));
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::vector<char> buf(1 << 16);
  std::size_t got = 0;
  // Reads to the end of the stream instead of stopping at `total`, so surplus bytes fail the
  // comparison below just as missing ones do.
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  ::close(fd);
  // The time runs from after the connect until the last echoed byte is in and the writer has
  // joined. The rate counts the payload once: 256 MiB echoed in 2 s gives 128 MiB/s, though 512
  // MiB crossed the path.
  double secs = duration<double>(Clock::now() - t0).count();
  if (got != total) {
    std::fprintf(stderr, "short echo: %zu of %zu bytes\n", got, total);
    return std::nullopt;
  }
  return static_cast<double>(mib) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/pexil-lanbench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  ::setenv("PEXIL_DATA_DIR", (root / "data").c_str(), 1);
  fs::create_directories(root / "data/logs");
  fs::path rig_dir = root / "machine";
  fs::create_directories(rig_dir);

  // The machine.
  const std::string password = pexil::app::vm_ssh_password(kCredential);
  const std::uint16_t ssh_port = free_port();
  pexil::proc::Spec rs{std::string(PEXIL_SOURCE_DIR) + "/sim/machine/sshd-rig"};
  rs.args = {rig_dir.string(), std::to_string(ssh_port), password};
  auto rig = pexil::proc::Child::start(rs, {});
  if (!rig || !wait_listening(ssh_port, seconds(30))) {
    std::fprintf(stderr, "the test machine did not start\n");
    return 1;
  }
  // ssh -R logs in with a key of its own.
  fs::path key = root / "id";
  pexil::proc::Spec kg{"ssh-keygen"};
  kg.args = {"-q", "-t", "ed25519", "-N", "", "-f", key.string()};
  // run() has to finish before the public key is copied below.
  if (!pexil::proc::run(kg)) return 1;
  fs::create_directories(rig_dir / "home/.ssh");
  {
    // sshd reads authorized_keys at each login, so the file can be written while the rig is
    // already running. The block closes both streams before ssh starts.
    std::ifstream pub(key.string() + ".pub");
    std::ofstream(rig_dir / "home/.ssh/authorized_keys") << pub.rdbuf();
  }

  // The LAN service.
  int lfd = pexil::test::loopback_listener();
  const std::uint16_t service_port = pexil::test::port_of(lfd);
  std::thread(echo_server, lfd).detach();

  // The tunnel.
  pexil::rt::start();
  // The store is registered by pointer and has to outlive its users; it does, as main leaves
  // through _Exit.
  pexil::platform::MemoryCredentialStore creds;
  pexil::platform::set_credential_store(&creds);
  (void)creds.write("PEXIL", std::string("credential:bench@example.com:") + kId, kCredential);
  const std::uint16_t tunnel_port = free_port();
  pexil::app::Store store(pexil::app::state_path());
  {
    pexil::app::State s;
    s.email = "bench@example.com";
    pexil::app::VmEntry v;
    v.id = kId;
    v.name = "bench";
    v.machine = "PEXIL-bench";
    v.ssh_port = ssh_port;
    // service_port is where the echo service listens, tunnel_port the one that opens on the
    // machine's side and is dialled by the bench.
    v.lan.push_back(pexil::app::LanService{"b1", "echo", "127.0.0.1", service_port, tunnel_port, true});
    s.vms.push_back(v);
    // Replaces the whole stored state. Capturing s by reference holds because block_on waits for
    // the update before s goes out of scope.
    auto put = [&s](pexil::app::State& cur) -> pexil::Status {
      cur = s;
      return {};
    };
    if (!pexil::rt::block_on(store.update(put))) return 1;
  }
  // The machine runs.
  pexil::virtualbox::Hypervisor vbox;
  // The rig is a plain process and no virtual machine, so the callback answers true for whatever
  // id it is given.
  pexil::hostx::Connector connector(vbox, {}, [](const std::string&) { return true; });
  pexil::net::LanTunnels tunnels(store, connector);
  // Gets only the id, so the entry with its ports has to be in the store by now. The port may open
  // later, hence the wait further down.
  tunnels.start(kId);

  // OpenSSH's remote forward to the same service.
  const std::uint16_t ssh_r_port = free_port();
  pexil::proc::Spec ss{"ssh"};
  // The empty config and IdentitiesOnly keep the user's own ssh settings and keys out of the run.
  // BatchMode fails instead of prompting, and ExitOnForwardFailure ends ssh when the port can't be
  // bound, rather than leaving it connected without a forward.
  ss.args = {"-F", "/dev/null", "-N", "-i", key.string(), "-p", std::to_string(ssh_port), "-o", "IdentitiesOnly=yes",
             "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
             "-o", "LogLevel=ERROR", "-o", "ExitOnForwardFailure=yes", "-R",
             "127.0.0.1:" + std::to_string(ssh_r_port) + ":127.0.0.1:" + std::to_string(service_port),
             "vmuser@127.0.0.1"};
  auto ssh_r = pexil::proc::Child::start(ss, {});
  // Both ports open on this host's loopback, since the rig runs here, so the bench can dial them
  // as a program inside the machine would.
  if (!ssh_r || !wait_listening(tunnel_port, seconds(60)) || !wait_listening(ssh_r_port, seconds(60))) {
    std::fprintf(stderr, "a forward did not come up\n");
    return 1;
  }

  (void)echo_rate(tunnel_port, 16);  // warm both up
  (void)echo_rate(ssh_r_port, 16);
  std::printf("echo of %zu MiB each way, %d rounds; load average at start %s\n", mib, rounds,
              pexil::bench::load_text().c_str());
  // Both sides send the same amount to the same echo service, so only the path between differs.
  auto r = pexil::bench::run_rounds(
      rounds, {{"tunnel", [&] { return echo_rate(tunnel_port, mib); }}, {"ssh -R", [&] { return echo_rate(ssh_r_port, mib); }}},
      pexil::bench::Better::Higher, "%.1f MiB/s");
  const bool whole = pexil::bench::report(r, "%.1f MiB/s", {0.9});
  std::printf("load average at end %s\n", pexil::bench::load_text().c_str());

  // Both process trees are stopped and reaped before their folder is removed, so that neither
  // still uses files in it.
  ssh_r->kill_tree();
  (void)ssh_r->wait();
  rig->kill_tree();
  (void)rig->wait();
  std::error_code ec;
  fs::remove_all(root, ec);
  // _Exit doesn't flush stdio, so without this the results could be lost when the output goes to a
  // file or pipe.
  std::fflush(stdout);
  std::_Exit(whole ? 0 : 1);  // the tunnel's session and threads end with the process
}
