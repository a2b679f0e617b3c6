// The client quits while the bridge works: one machine's generation serves a host command
// that is still running, another's is stuck in its login to a machine that never answers.
// The quit ends both, the host command and every thread of the bridge, and afterwards
// nothing of the bridge runs or records anything. A process of its own: the quit is for good.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "../support/loopback.hpp"
#include "../support/sshd_rig.hpp"
#include "../support/temp_dir.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/runtime.hpp"
#include "handed.hpp"
#include "pexil/platform/credentials.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kServed = "0a1b2c3d";
constexpr const char* kStuck = "1b2c3d4e";
constexpr const char* kQuitCredential = "2f1c7a56-9b3e-4d21-a8f0-5c6e7d8f9a0b";

using pexil::test::eventually;
using pexil::test::free_port;
using pexil::test::slurp;

// Accepts connections (the kernel does, through the backlog) and never says a word.
struct SilentListener {
  SilentListener() {
    fd = pexil::test::loopback_listener(8);
    port = pexil::test::port_of(fd);
  }
  ~SilentListener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

TEST(BridgeQuit, EndsServingAndConnectingGenerationsTheirHostCommandsAndEveryThread) {
  pexil::test::DataDir data;
  pexil::rt::start();
  pexil::platform::MemoryCredentialStore store;
  pexil::platform::set_credential_store(&store);
  for (const char* id : {kServed, kStuck})
    ASSERT_TRUE(store.write("PEXIL", std::string("credential:me@example.com:") + id, kQuitCredential));
  auto work = data.path() / "work";
  fs::create_directories(work);
  pexil::test::Rig rig(free_port(), pexil::app::vm_ssh_password(kQuitCredential));
  rig.start();
  SilentListener silent;

  auto timing = pexil::test::quick_timing();
  timing.connect_limit = 600s;  // only the quit can end the stuck login within the test
  pexil::app::State s;
  s.email = "me@example.com";
  for (const auto& [id, port] : {std::pair{kServed, rig.port()}, std::pair{kStuck, int{silent.port}}}) {
    pexil::app::VmEntry v;
    v.id = id;
    v.name = std::string("m-") + id;
    v.machine = std::string("PEXIL-") + id;
    v.ssh_port = static_cast<std::uint16_t>(port);
    v.hostx.enabled = true;
    v.hostx.dir = work.string();
    s.vms.push_back(v);
  }
  ASSERT_TRUE(pexil::test::put_state(data.store(), s));
  // Every machine runs.
  pexil::virtualbox::Hypervisor vbox;
  pexil::hostx::HostX bridge(data.store(), vbox, timing, [](const std::string&) { return true; });

  bridge.ensure_session(kServed);
  bridge.ensure_session(kStuck);
  ASSERT_TRUE(eventually([&] {
    auto r = bridge.session_of(kServed);
    return r && r->status == "ok";
  })) << bridge.session_of(kServed).value_or(pexil::hostx::HostxSession{}).why;
  auto key = pexil::hostx::hostx_dir() / "vm_key";
  rig.trust_host_key();

  // A host command from the machine that would run for minutes.
  auto pid_file = work / "pid";
  pexil::proc::Output long_run;
  std::thread machine([&] { long_run = rig.login(key, {".local/bin/hostx 'echo $$ >pid; exec sleep 300'"}); });
  ASSERT_TRUE(eventually([&] { return !slurp(pid_file).empty(); }));
  pid_t host_pid = std::stoi(slurp(pid_file));
  // The stuck machine's generation is in its login; the served one has its connection and
  // the server session of the command.
  ASSERT_TRUE(eventually([&] { return bridge.live_threads() >= 3; })) << bridge.live_threads();
  ASSERT_EQ(::kill(host_pid, 0), 0);

  ASSERT_TRUE(bridge.quit(30s)) << bridge.live_threads() << " threads left";
  EXPECT_EQ(bridge.live_threads(), 0);
  // The host command went with its session (it was the server's child, reaped there).
  EXPECT_NE(::kill(host_pid, 0), 0);
  machine.join();
  EXPECT_NE(long_run.exit_code, 0);
  EXPECT_EQ(long_run.out.find("never"), std::string::npos);
  // The launchers find no ready machine; no session is on record.
  EXPECT_EQ(slurp(pexil::hostx::hostx_dir() / "vms.txt"), "");
  EXPECT_FALSE(bridge.session_of(kServed));
  EXPECT_FALSE(bridge.session_of(kStuck));
  // The machine no longer reaches the host: the remote forward went with the connection.
  auto after = rig.login(key, {".local/bin/hostx 'echo still-here'"});
  EXPECT_NE(after.exit_code, 0);
  EXPECT_EQ(after.out.find("still-here"), std::string::npos);
  // Nothing starts any more, and the runtime ends as the client's exit ends it.
  bridge.ensure_session(kServed);
  bridge.ensure_session(kStuck);
  EXPECT_TRUE(pexil::rt::stop(5s));
  EXPECT_EQ(bridge.live_threads(), 0);
  EXPECT_EQ(slurp(pexil::hostx::hostx_dir() / "vms.txt"), "");
  rig.stop();
  pexil::platform::set_credential_store(nullptr);
}

}  // namespace
