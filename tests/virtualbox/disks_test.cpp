#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "pexil/base/clock.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "../support/vbox_sim.hpp"

using namespace pexil;
using namespace pexil::test;
namespace vb = pexil::virtualbox;
using namespace std::chrono_literals;

namespace {

class Disks : public SimTest {
 protected:
  vb::Hypervisor vbox;
};

// Runs a task on the runtime while a manual clock stands in for time; every time a
// sleeper shows up, time moves by `step`. Returns the result and the number of steps.
template <class T>
std::pair<T, int> with_manual_clock(rt::Task<T> task, std::chrono::nanoseconds step) {
  ManualClock clk;
  set_clock(&clk);
  auto fut = asio::co_spawn(rt::executor(), std::move(task), asio::use_future);
  int steps = 0;
  while (fut.wait_for(5ms) != std::future_status::ready) {
    if (clk.sleepers() > 0) {
      clk.advance(step);
      ++steps;
    }
  }
  set_clock(nullptr);
  return {fut.get(), steps};
}

}  // namespace

TEST_F(Disks, CloneCommandFollowsTheDataDirectory) {
  ctl({"add-machine", "PEXIL-Template", "--disk"});
  // Data directory set through the environment: clones go to its "vms" folder.
  ASSERT_TRUE(rt::block_on(vbox.clone("PEXIL-Template", "PEXIL-0000abcd")));
  auto calls = vbox_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"clonevm", "PEXIL-Template", "--name", "PEXIL-0000abcd",
                                                    "--register", "--mode", "machine", "--basefolder",
                                                    (data / "vms").string()}));
  EXPECT_NE(sim_machine(sim_store(), "PEXIL-0000abcd"), nullptr);

  // The default data directory: VirtualBox's own machine folder, seven arguments.
  set_env("LOCALAPPDATA", (root_dir() / "local").string());
  set_env("PEXIL_DATA_DIR", app::default_data_dir().string());
  auto r = rt::block_on(vbox.clone("PEXIL-Template", "PEXIL-0000abce"));
  set_env("PEXIL_DATA_DIR", data.string());
  unset_env("LOCALAPPDATA");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(vbox_calls().back(), (std::vector<std::string>{"clonevm", "PEXIL-Template", "--name", "PEXIL-0000abce",
                                                           "--register", "--mode", "machine"}));
}

TEST_F(Disks, DataDiskIsCreatedAttachedAndSnapshotted) {
  ctl({"add-machine", "PEXIL-Template", "--disk"});
  ASSERT_TRUE(rt::block_on(vbox.clone("PEXIL-Template", "PEXIL-1234abcd")));
  const auto disk = app::data_disk_path("1234abcd");
  EXPECT_EQ(disk, data / "disks" / "1234abcd-data.vdi");
  ASSERT_FALSE(stdfs::exists(data / "disks"));
  auto made = rt::block_on(vbox.create_disk(disk, 51200));
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_TRUE(stdfs::is_regular_file(disk));
  EXPECT_EQ(vbox_calls().back(), (std::vector<std::string>{"createmedium", "disk", "--filename", disk.string(),
                                                           "--size", "51200", "--variant", "Standard"}));
  clear_calls();
  auto att = rt::block_on(vbox.attach_disk("PEXIL-1234abcd", disk));
  ASSERT_TRUE(att) << att.error().chain();
  auto calls = vbox_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"showvminfo", "PEXIL-1234abcd", "--machinereadable"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"storagectl", "PEXIL-1234abcd", "--name", "SATA", "--portcount", "2"}));
  EXPECT_EQ(calls[2], (std::vector<std::string>{"storageattach", "PEXIL-1234abcd", "--storagectl", "SATA", "--port",
                                                "1", "--device", "0", "--type", "hdd", "--medium", disk.string(),
                                                "--mtype", "writethrough"}));
  ASSERT_TRUE(rt::block_on(vbox.take_snapshot("PEXIL-1234abcd", "factory")));
  auto store = sim_store();
  const auto* m = sim_machine(store, "PEXIL-1234abcd");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ((*m)["controllers"][0]["attachments"]["1-0"]["medium"], disk.string());
  EXPECT_EQ((*m)["controllers"][0]["attachments"]["1-0"]["mtype"], "writethrough");
  EXPECT_EQ((*m)["snapshots"][0]["name"], "factory");

  // A second attach sets the port count again, even though it is already 2.
  clear_calls();
  ASSERT_TRUE(rt::block_on(vbox.attach_disk("PEXIL-1234abcd", disk)));
  EXPECT_EQ(count_calls({"storagectl", "PEXIL-1234abcd", "--name", "SATA", "--portcount", "2"}), 1u);

  // A creation failure passes VirtualBox's text on.
  auto again = rt::block_on(vbox.create_disk(disk, 51200));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text().rfind("VBoxManage createmedium 失败：", 0), 0u);
}

TEST_F(Disks, UnregisterRetriesThreeSecondsApart) {
  ctl({"add-machine", "PEXIL-gone"});
  // The run fails although VirtualBox has removed the machine: one wait, then success.
  add_fault({{"args", {"unregistervm"}}, {"exit", 1}, {"stderr", "busy"}, {"times", 1}, {"apply", true}});
  auto [ok, waits] = with_manual_clock(vbox.unregister("PEXIL-gone"), 3s);
  EXPECT_TRUE(ok);
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(count_calls({"unregistervm"}), 1u);

  // Five failures: four waits and the fifth run's error.
  clear_calls();
  ctl({"add-machine", "PEXIL-stuck"});
  for (int i = 1; i <= 5; ++i)
    add_fault({{"args", {"unregistervm"}}, {"exit", 1}, {"stderr", "locked " + std::to_string(i)}, {"times", 1}});
  auto [res, waits2] = with_manual_clock(vbox.unregister("PEXIL-stuck"), 3s);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "VBoxManage unregistervm 失败：locked 5");
  EXPECT_EQ(waits2, 4);
  EXPECT_EQ(count_calls({"unregistervm", "PEXIL-stuck", "--delete"}), 5u);
  EXPECT_EQ(count_calls({"list", "vms"}), 4u);
}

TEST_F(Disks, DeleteMediumFallsBackToTheFile) {
  const auto disks = data / "disks";
  stdfs::create_directories(disks);
  // Known to VirtualBox: closed and deleted by it.
  ASSERT_TRUE(rt::block_on(vbox.create_disk(disks / "a-data.vdi", 100)));
  ASSERT_TRUE(rt::block_on(vbox.delete_disk(disks / "a-data.vdi")));
  EXPECT_FALSE(stdfs::exists(disks / "a-data.vdi"));
  // Unknown to VirtualBox: closemedium fails, the file is removed directly.
  std::ofstream(disks / "b-data.vdi") << "x";
  ASSERT_TRUE(rt::block_on(vbox.delete_disk(disks / "b-data.vdi")));
  EXPECT_FALSE(stdfs::exists(disks / "b-data.vdi"));
  EXPECT_EQ(count_calls({"closemedium", "disk", (disks / "b-data.vdi").string(), "--delete"}), 1u);
  // Already gone: success.
  EXPECT_TRUE(rt::block_on(vbox.delete_disk(disks / "c-data.vdi")));
}

TEST_F(Disks, DeleteMediumKeepsAFileVirtualBoxStillHolds) {
  // An attached data disk: VirtualBox refuses to close it, and the file must survive.
  ctl({"add-machine", "PEXIL-Template", "--disk"});
  ASSERT_TRUE(rt::block_on(vbox.clone("PEXIL-Template", "PEXIL-1234abcd")));
  const auto disk = app::data_disk_path("1234abcd");
  ASSERT_TRUE(rt::block_on(vbox.create_disk(disk, 100)));
  ASSERT_TRUE(rt::block_on(vbox.attach_disk("PEXIL-1234abcd", disk)));
  auto r = rt::block_on(vbox.delete_disk(disk));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("VBoxManage closemedium 失败：", 0), 0u) << r.error().text();
  EXPECT_NE(r.error().text().find("still attached"), std::string::npos) << r.error().text();
  EXPECT_TRUE(stdfs::is_regular_file(disk));

  // VirtualBox refuses for another reason and its disk list cannot be read: not proven
  // unregistered, so the file stays.
  const auto loose = data / "disks" / "loose-data.vdi";
  std::ofstream(loose) << "x";
  add_fault({{"args", {"list", "hdds"}}, {"exit", 1}, {"stderr", "no list"}, {"times", 1}});
  auto unproven = rt::block_on(vbox.delete_disk(loose));
  ASSERT_FALSE(unproven);
  EXPECT_EQ(unproven.error().text().rfind("VBoxManage closemedium 失败：", 0), 0u) << unproven.error().text();
  EXPECT_TRUE(stdfs::exists(loose));
  // With the list readable and the file not in it, the file goes.
  ASSERT_TRUE(rt::block_on(vbox.delete_disk(loose)));
  EXPECT_FALSE(stdfs::exists(loose));
}
