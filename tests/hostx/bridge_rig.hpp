#pragma once
// The host bridge against a real machine: Debian's OpenSSH sshd run by sim/machine/sshd-rig on
// a loopback port, with vmuser's own home (a folder of this computer's, so a test reads what
// the machine wrote), the bridge handed that machine in a test's own data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "../support/off_runtime.hpp"
#include "../support/saved_env.hpp"
#include "../support/sshd_rig.hpp"
#include "../support/temp_dir.hpp"
#include "handed.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/hostx/paths.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/platform/credentials.hpp"

namespace pexil::test {

class BridgeOnRig : public ::testing::Test {
 protected:
  static constexpr const char* kId = "0a1b2c3d";
  static constexpr const char* kCredential = "2f1c7a56-9b3e-4d21-a8f0-5c6e7d8f9a0b";

  void SetUp() override {
    pexil::rt::start();
    // The host commands' scripts in a runtime folder of this test's own: a client starting
    // elsewhere on this computer clears the shared one of its leftovers.
    const auto run = data_.path() / "run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    pexil::platform::set_credential_store(&store_);
    ASSERT_TRUE(store_.write("PEXIL", std::string("credential:me@example.com:") + kId, kCredential));
    work_ = data_.path() / "work dir";
    fs::create_directories(work_);
    share_ = data_.path() / "share";
    fs::create_directories(share_);
    rig_ = std::make_unique<Rig>(free_port(), pexil::app::vm_ssh_password(kCredential));
    rig_->start();
    save([](pexil::app::VmEntry&) {});
    handed_ = std::make_unique<pexil::test::HandedHostX>(data_.store(), "PEXIL-0a1b2c3d");
  }
  void TearDown() override {
    // Disabling ends the task; wait for it before the machine and the folders go.
    save([](pexil::app::VmEntry& v) { v.hostx.enabled = false; });
    EXPECT_TRUE(eventually([this] { return !hx().task_running(kId); }));
    handed_.reset();
    rig_.reset();
    pexil::platform::set_credential_store(nullptr);
    // The credential store and the state were used off the runtime's threads only.
    EXPECT_EQ(off_runtime_.seen(), std::vector<std::string>{});
  }
  void save(const std::function<void(pexil::app::VmEntry&)>& edit) {
    pexil::app::State s;
    s.email = "me@example.com";
    pexil::app::VmEntry v;
    v.id = kId;
    v.name = "测试\t机";
    v.machine = "PEXIL-0a1b2c3d";
    v.ssh_port = static_cast<std::uint16_t>(rig_->port());
    v.share_dir = share_.string();
    v.hostx.enabled = true;
    v.hostx.dir = work_.string();
    v.hostx.cmd = "printargs --first";
    edit(v);
    last_ = v;
    s.vms.push_back(v);
    ASSERT_TRUE(pexil::test::put_state(data_.store(), s));
  }
  bool ready() const {
    auto s = hx().session_of(kId);
    return s && s->status == "ok";
  }
  fs::path home() const { return rig_->home(); }
  fs::path launcher_key() const { return pexil::hostx::hostx_dir() / "vm_key"; }
  pexil::hostx::HostX& hx() const { return handed_->hostx; }

  pexil::test::SavedEnv env_{"XDG_RUNTIME_DIR"};
  pexil::test::OffRuntimeWatch off_runtime_;
  pexil::test::DataDir data_;
  pexil::platform::MemoryCredentialStore store_;
  fs::path work_, share_;
  std::unique_ptr<Rig> rig_;
  std::unique_ptr<pexil::test::HandedHostX> handed_;
  pexil::app::VmEntry last_;
};

}  // namespace pexil::test
