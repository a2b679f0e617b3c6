#pragma once
// The test machine of the chat's benches: sim/machine/sshd-rig on a loopback port with the
// stand-in agent, a machine entry and device credential in a private data folder, the chat
// built on that folder's store with its commands in a registry of their own, and a key of its
// own for OpenSSH's client (`ssh vmuser@… <command>`) through the same sshd.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/backbone.hpp"
#include "../tests/support/sshd_rig.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/process.hpp"
#include "pexil/chat/chat.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/platform/credentials.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "rounds.hpp"

namespace pexil::bench {

namespace fs = std::filesystem;

class Machine {
 public:
  Machine(const char* id, const char* credential) : id_(id) {
    char tmpl[] = "/tmp/pexil-chatbench-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("PEXIL_DATA_DIR", (root_ / "data").c_str(), 1);
    fs::create_directories(root_ / "data/logs");
    rig_ = std::make_unique<test::Rig>(test::free_port(), app::vm_ssh_password(credential));
    rig_->start();
    rig_->install_chat(false);
    rig_->trust_host_key();
    key_ = root_ / "id";
    proc::Spec kg{"ssh-keygen"};
    kg.args = {"-q", "-t", "ed25519", "-N", "", "-f", key_.string()};
    ok_ = bool(proc::run(kg));
    fs::create_directories(rig_->home() / ".ssh");
    {
      std::ifstream pub(key_.string() + ".pub");
      std::ofstream(rig_->home() / ".ssh/authorized_keys") << pub.rdbuf();
    }
    rt::start();
    platform::set_credential_store(&store_);
    (void)store_.write("PEXIL", std::string("credential:bench@example.com:") + id, credential);
    app::State s;
    s.email = "bench@example.com";
    app::VmEntry v;
    v.id = id;
    v.name = "bench";
    v.machine = "PEXIL-bench";
    v.ssh_port = static_cast<std::uint16_t>(rig_->port());
    s.vms.push_back(v);
    backbone_ = std::make_unique<test::Backbone>();
    ok_ = ok_ && bool(test::put_state(backbone_->store, s));
    bridge_ = std::make_unique<hostx::HostX>(backbone_->store, vbox_);
    chat_ = std::make_unique<chat::Chat>(backbone_->store, backbone_->api, tray_, *bridge_, vbox_, fusion_);
    chat_->bind(registry_);
  }
  ~Machine() { end(); }
  // Stops the machine and removes its files (a bench that leaves by std::_Exit calls it).
  void end() {
    rig_.reset();  // stops sshd and removes the machine's folder
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  bool ok() const { return ok_; }
  test::Rig& rig() { return *rig_; }  // until end()
  chat::Chat& chat() { return *chat_; }
  const cmd::Registry& registry() const { return registry_; }

  // OpenSSH's client logging in as vmuser with the bench's key, running `remote`.
  proc::Spec ssh(const std::vector<std::string>& remote) const {
    proc::Spec s{"ssh"};
    s.args = {"-F", "/dev/null", "-T", "-i", key_.string(), "-p", std::to_string(rig_->port()), "-o",
              "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
              "UserKnownHostsFile=" + (rig_->dir() / "known_hosts").string(), "-o", "LogLevel=ERROR",
              "vmuser@127.0.0.1"};
    s.args.insert(s.args.end(), remote.begin(), remote.end());
    return s;
  }
  // Bytes of `ssh … <remote>`'s output, read as they come and dropped; none when its exit
  // status is not 0.
  std::optional<std::uint64_t> ssh_bytes(const std::vector<std::string>& remote) const {
    auto c = proc::Child::start(ssh(remote), {.out = proc::Stdio::Pipe});
    if (!c) return std::nullopt;
    int out = c->release_stdout();
    std::vector<char> buf(1 << 16);
    std::uint64_t n = 0;
    for (ssize_t got; (got = ::read(out, buf.data(), buf.size())) > 0;) n += static_cast<std::uint64_t>(got);
    ::close(out);
    auto st = c->wait();
    if (!st || !st->success()) return std::nullopt;
    return n;
  }

 private:
  std::string id_;
  fs::path root_, key_;
  std::unique_ptr<test::Rig> rig_;
  platform::MemoryCredentialStore store_;
  bool ok_ = false;
  // The benches' page has no tray.
  class NoTray : public chat::Attention {
   public:
    void badge(app::AppHandle&, std::uint32_t, const std::vector<std::pair<std::string, std::string>>&) override {}
    Status notify(app::AppHandle&, std::string_view, std::string_view, bool) override { return {}; }
  } tray_;
  virtualbox::Hypervisor vbox_;
  std::shared_ptr<vm::FusionClients> fusion_ = std::make_shared<vm::FusionClients>();
  std::unique_ptr<test::Backbone> backbone_;
  std::unique_ptr<hostx::HostX> bridge_;  // its sessions never start: the bench's machine has none
  std::unique_ptr<chat::Chat> chat_;
  cmd::Registry registry_;
};

}  // namespace pexil::bench
