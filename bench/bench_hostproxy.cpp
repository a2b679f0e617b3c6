// The host proxy's core with the system proxy on against tinyproxy on the same loopback path:
// one 1 GiB stream through each (HTTP CONNECT to a loopback sink), in MiB/s, and the ratio.
// The desktop's proxy settings and the session environment are a private keyfile and folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/net/handed.hpp"
#include "../tests/support/backbone.hpp"
#include "../tests/support/fake_handle.hpp"
#include "../tests/support/loopback.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/hostproxy/hostproxy.hpp"
#include "pexil/hostproxy/settings.hpp"
#include "pexil/platform/sysproxy.hpp"

using namespace std::chrono;

namespace {

constexpr std::size_t kBytes = std::size_t{1} << 30;

// The sink: reads the whole transfer, then answers one byte. It counts the bytes instead of
// waiting for the end of the stream: a proxy may close both ways on a half-close (tinyproxy
// does), and the answer must still get back.
void serve(int lfd) {
  for (;;) {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    std::thread([c] {
      std::vector<char> buf(1 << 16);
      std::size_t got = 0;
      ssize_t n;
      while (got < kBytes && (n = ::read(c, buf.data(), buf.size())) > 0) got += static_cast<std::size_t>(n);
      if (got >= kBytes) (void)!::write(c, "k", 1);
      ::close(c);
    }).detach();
  }
}

// One CONNECT through the proxy, kBytes sent, the sink's answer awaited; MiB/s or -1.
double through(std::uint16_t proxy, std::uint16_t sink) {
  if (!pexil::test::wait_port(proxy)) return -1;
  int fd = pexil::test::dial(proxy);
  if (fd < 0) return -1;
  const std::string req = "CONNECT 127.0.0.1:" + std::to_string(sink) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head.push_back(c);
  if (head.find(" 200") == std::string::npos) {
    std::fprintf(stderr, "proxy refused: %s\n", head.c_str());
    ::close(fd);
    return -1;
  }
  std::vector<char> block(1 << 16, 'x');
  const auto t0 = steady_clock::now();
  for (std::size_t sent = 0; sent < kBytes;) {
    ssize_t n = ::write(fd, block.data(), std::min(block.size(), kBytes - sent));
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    sent += static_cast<std::size_t>(n);
  }
  const bool acked = ::read(fd, &c, 1) == 1;
  const double s = duration<double>(steady_clock::now() - t0).count();
  ::close(fd);
  return acked ? static_cast<double>(kBytes) / (1 << 20) / s : -1;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/pexil-hp-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(tmpl);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("PEXIL_DATA_DIR", (root / "data").c_str(), 1);
  std::filesystem::create_directories(root / "data" / "logs");
  pexil::rt::start();

  std::uint16_t sink = 0;
  int lfd = pexil::test::loopback_socket(0, true);
  sink = pexil::test::port_of(lfd);
  std::thread(serve, lfd).detach();

  // The host proxy's core with one node; the sink is a private address, so it goes direct.
  pexil::test::Backbone backbone;
  pexil::test::FakeHandle shell;
  pexil::app::AppState app;
  pexil::test::HandedNet routes(backbone.store, backbone.api, app);
  pexil::hostproxy::HostProxy hp(shell, backbone.store, backbone.api, routes.net);
  pexil::hostproxy::HostProxyState state;
  state.allowed = true;
  pexil::api::AirportNode node;
  node.id = 1;
  node.name = "bench";
  node.outbound = {{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", 9}};
  state.nodes.push_back(node);
  const auto core = std::filesystem::path(PEXIL_SOURCE_DIR) / "sim" / "bin" / "pexil-core";
  auto started = pexil::rt::block_on(hp.start_proxy(core, state, pexil::hostproxy::StartBy::User));
  if (!started) {
    std::fprintf(stderr, "host proxy: %s\n", started.error().chain().c_str());
    return 1;
  }
  auto desk = pexil::platform::read_desktop_proxy();
  if (!desk || desk->mode != "manual" || desk->http.host != "127.0.0.1") {
    std::fprintf(stderr, "the system proxy is not on\n");
    return 1;
  }
  const double ours = through(desk->http.port, sink);
  pexil::rt::block_on(hp.stop(false));

  // tinyproxy on loopback, the tool a user of this platform would run.
  const std::uint16_t tp_port = pexil::test::free_port();
  const auto conf = root / "tinyproxy.conf";
  std::ofstream(conf) << "Port " << tp_port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nMaxClients 8\nLogLevel Error\n";
  pexil::proc::Spec spec;
  spec.program = "tinyproxy";
  spec.args = {"-d", "-c", conf.string()};
  auto tp = pexil::proc::Child::start(spec, {});
  if (!tp) {
    std::fprintf(stderr, "tinyproxy: %s\n", tp.error().chain().c_str());
    return 1;
  }
  const double theirs = through(tp_port, sink);
  tp->kill_tree();
  (void)tp->wait();

  std::printf("1 GiB through one HTTP CONNECT on loopback (MiB/s)\n");
  std::printf("  host proxy core (system proxy on): %.1f\n", ours);
  std::printf("  tinyproxy:                         %.1f\n", theirs);
  if (ours > 0 && theirs > 0) std::printf("  ratio host proxy / tinyproxy:      %.2f\n", ours / theirs);
  (void)pexil::rt::stop(seconds(10));
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return ours > 0 && theirs > 0 ? 0 : 1;
}
