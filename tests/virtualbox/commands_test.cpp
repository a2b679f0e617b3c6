#include <gtest/gtest.h>

#include "../support/fake_handle.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/command.hpp"
#include "pexil/base/json.hpp"
#include "pexil/virtualbox/commands.hpp"
#include "sim.hpp"

using namespace pexil;
using namespace pexil::test;
using pexil::testing::FakeHandle;

namespace {
class Commands : public SimTest {};
}  // namespace

TEST_F(Commands, RegisteredBodiesAnswerThroughTheRegistry) {
  virtualbox::register_commands();
  for (const char* name : {"install_virtualbox", "rename_vm", "select_vm", "vm_resources", "set_vm_resources",
                           "precheck", "list_vms"}) {
    const auto* b = cmd::find_body(name);
    ASSERT_NE(b, nullptr) << name;
    EXPECT_TRUE(b->async) << name;
  }
  ASSERT_NE(cmd::find_body("default_vm_name"), nullptr);
  EXPECT_TRUE(cmd::find_body("default_vm_name")->sync);

  AppState state;
  FakeHandle handle;
  cmd::Ctx ctx{state, handle};
  State s;
  s.vms.push_back(entry("aaaa0001", "虚拟机 1", "PEXIL-aaaa0001"));
  save(s);
  auto name = cmd::find_body("default_vm_name")->sync(ctx, cmd::Args());
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "虚拟机 2");

  auto list = rt::block_on(cmd::find_body("list_vms")->async(ctx, cmd::Args()));
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["vms"][0]["state"], "missing");

  auto rn = rt::block_on(cmd::find_body("rename_vm")->async(ctx, cmd::Args(json::Value{{"id", "aaaa0001"}, {"name", "x"}})));
  ASSERT_TRUE(rn);
  EXPECT_EQ(*rn, "x");

  // Installing needs a login first; the guard is free again afterwards.
  auto inst = rt::block_on(cmd::find_body("install_virtualbox")->async(ctx, cmd::Args()));
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().wire(), "UNAUTHORIZED|未登录");
  EXPECT_FALSE(state.op_lock.is_locked());

  // The precheck's failure reaches the page as its message chain.
  ps_fault({{"args", {"sysinfo"}}, {"exit", 1}, {"stderr", "probe failed"}, {"times", 1}});
  auto pre = rt::block_on(cmd::find_body("precheck")->async(ctx, cmd::Args()));
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error().wire(), "probe failed");
  pre = rt::block_on(cmd::find_body("precheck")->async(ctx, cmd::Args()));
  ASSERT_TRUE(pre);
  EXPECT_EQ((*pre)["checks"].size(), 5u);
}
