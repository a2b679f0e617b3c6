/*
 * Calls VirtualBox commands by name through a registry filled by HandedVirtualBox, against a
 * simulated host and a saved machine list, and checks their replies, their error text and the
 * operation lock.
 */
#include <gtest/gtest.h>

#include "../support/fake_handle.hpp"
#include "pexil/app/app_state.hpp"
#include "../support/command.hpp"
#include "pexil/base/json.hpp"
#include "../support/vbox_sim.hpp"
#include "handed.hpp"

using namespace pexil;
using namespace pexil::test;
using pexil::test::FakeHandle;

namespace {
class Commands : public SimTest {};
}  // namespace

TEST_F(Commands, RegisteredBodiesAnswerThroughTheRegistry) {
  // No installer is passed, so the one whose manifest and download both fail is used; the login
  // error expected below shows that installing stops before reaching it.
  HandedVirtualBox handed(store(), api());
  const cmd::Registry& registry = handed.registry;
  for (const char* name : {"install_virtualbox", "rename_vm", "select_vm", "vm_resources", "set_vm_resources",
                           "precheck"}) {
    const auto* b = registry.find(name);
    // Stops the test here, since the next line dereferences the pointer.
    ASSERT_NE(b, nullptr) << name;
    EXPECT_TRUE(b->async) << name;
  }
  ASSERT_NE(registry.find("default_vm_name"), nullptr);
  EXPECT_TRUE(registry.find("default_vm_name")->sync);

  app::AppState state;
  FakeHandle handle;
  app::State s;
  // The name with number 1 is taken, so the default name asked for below comes out with number 2.
  s.vms.push_back(entry("aaaa0001", "虚拟机 1", "PEXIL-aaaa0001"));
  save(s);
  auto name = run_command(registry, state, handle, "default_vm_name");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "虚拟机 2");

  auto rn = run_command(registry, state, handle, "rename_vm", json::Value{{"id", "aaaa0001"}, {"name", "x"}});
  ASSERT_TRUE(rn);
  EXPECT_EQ(*rn, "x");

  // Installing needs a login first; the guard is free again afterwards.
  auto inst = run_command(registry, state, handle, "install_virtualbox");
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().wire(), "UNAUTHORIZED|未登录");
  EXPECT_FALSE(state.op_lock.is_locked());

  // The precheck's failure reaches the page as its message chain.
  stdfs::rename(host_dir() / "proc/cpuinfo", host_dir() / "cpuinfo");
  auto pre = run_command(registry, state, handle, "precheck");
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error().wire(), "读不到处理器的信息：" + (host_dir() / "proc/cpuinfo").string());
  // With the file back, the same registry and state must succeed, so the earlier failure cannot
  // have stuck.
  stdfs::rename(host_dir() / "cpuinfo", host_dir() / "proc/cpuinfo");
  pre = run_command(registry, state, handle, "precheck");
  ASSERT_TRUE(pre);
  EXPECT_EQ((*pre)["checks"].size(), 5u);
}
