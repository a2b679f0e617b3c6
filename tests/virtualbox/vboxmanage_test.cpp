/*
 * Tests the layer that finds VBoxManage, runs it and turns its text output into values. The
 * parsing tests feed literal output to the parse functions. The runner tests send the same kinds
 * of question through Hypervisor to the simulated tool, with injected faults standing for bad
 * exits, incomplete output and a hang. A query either returns a value, returns an empty optional
 * where absence is an ordinary answer, or fails with a text that names the verb.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "pexil/base/runtime.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/virtualbox/parse.hpp"
#include "vboxmanage_run.hpp"
#include "../support/vbox_sim.hpp"

using namespace pexil;
using namespace pexil::test;
namespace vb = pexil::virtualbox;

namespace {

// The stream is a temporary, so the file is written and closed before chmod runs. Missing parent
// folders are created, and old content is replaced.
void write_file(const stdfs::path& p, const std::string& text, bool exec = false) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
  if (exec) ::chmod(p.c_str(), 0755);
}

class PathSearch : public SimTest {
 protected:
  // Made once per test and kept while the surroundings change, so location() has to search again
  // at each call.
  vb::Hypervisor vbox;
};
class Runner : public SimTest {
 protected:
  vb::Hypervisor vbox;
};

}  // namespace

// VBoxManage where the vendor's package puts it on the computer the client reads, unless the
// search path or, before it, the setting's folder has one.
TEST_F(PathSearch, TheSettingThenTheSearchPathThenTheVendorsFolders) {
  // Starts with no tool anywhere, then adds places from the lowest rank to the highest. The
  // earlier ones stay, so each step shows the new place winning over them.
  no_virtualbox();
  EXPECT_EQ(vbox.location(), std::nullopt);
  const auto vendor = host_dir() / "usr/lib/virtualbox/VBoxManage";
  // The literal is split because E is a hex digit: written in one piece, the escape would swallow
  // it.
  write_file(vendor, "\x7f" "ELF", true);
  EXPECT_EQ(vbox.location(), vendor);
  // Put in front of the old search path, which stays usable behind it.
  set_env("PATH", vbox_bin().string() + ":" + std::getenv("PATH"));
  EXPECT_EQ(vbox.location(), vbox_bin() / "VBoxManage");
  const auto mine = root_dir() / "mine";
  write_file(mine / "VBoxManage", "\x7f" "ELF", true);
  // The setting holds the folder; the tool's file name is added by the search.
  set_env("PEXIL_MSI_INSTALL_PATH", mine.string());
  EXPECT_EQ(vbox.location(), mine / "VBoxManage");
}

TEST(Parsing, OutputLinesAndQuotedNames) {
  EXPECT_EQ(vb::parse_running_vms("\"PEXIL-a b\" {1234}\r\n\"中文 机器\" {5}\r\n"),
            (std::vector<std::string>{"PEXIL-a b", "中文 机器"}));
  // A name without its closing quote runs to the end of the line, and a line that does not open
  // with a quote is skipped.
  EXPECT_EQ(vb::parse_running_vms("\"unclosed name\n no quote\n"), (std::vector<std::string>{"unclosed name"}));
  EXPECT_TRUE(vb::parse_running_vms("").empty());
  // The text has to begin with the quote; a quoted part further in does not count.
  EXPECT_EQ(vb::parse_quoted("x\"y\""), std::nullopt);
  // A name may hold quotes and braces of its own; the uuid part ends it.
  EXPECT_EQ(vb::parse_running_vms("\"say \"hi\" {x}\" {1234-5}\n\"plain\"\n"),
            (std::vector<std::string>{"say \"hi\" {x}", "plain"}));
}

TEST(Parsing, GuestPropertyValues) {
  struct {
    const char* out;
    std::optional<std::string> want;
  } cases[] = {
      {"Value: up\n", "up"},
      {"Value: two words  \r\n", "two words"},
      {"Value: \n", std::nullopt},  // an empty value reads like no value
      {"Value:    \n", std::nullopt},
      {"No value set!\n", std::nullopt},
      {"", std::nullopt},
  };
  // Trailing blanks and the line ending are cut, inner blanks stay. Nothing left after cutting
  // gives an empty optional, not an empty string.
  for (const auto& c : cases) EXPECT_EQ(vb::parse_guest_property(c.out), c.want) << c.out;
}

TEST(Parsing, SharedFolders) {
  struct {
    const char* out;
    std::vector<vb::SharedFolder> want;
  } cases[] = {
      // Doubled backslashes count as one.
      {"SharedFolderNameMachineMapping1=\"other\"\nSharedFolderPathMachineMapping1=\"C:\\\\x\"\n"
       "SharedFolderNameMachineMapping2=\"pexil-share\"\nSharedFolderPathMachineMapping2=\"C:\\\\Users\\\\me\\\\S\"\n",
       {{"other", "C:\\x"}, {"pexil-share", "C:\\Users\\me\\S"}}},
      // A bare name, one without a path, and a line without a value.
      {"SharedFolderNameMachineMapping1=\"pexil-share\"\r\nSharedFolderPathMachineMapping1=\"/x\"\n"
       "SharedFolderNameMachineMapping2=other\nSharedFolderNameMachineMapping3\n",
       {{"pexil-share", "/x"}, {"other", ""}}},
      {"", {}},
  };
  // Name and path are joined by the number in their keys. A folder without a path line is kept
  // with an empty path, while a key without a value yields no folder.
  for (const auto& c : cases) EXPECT_EQ(vb::parse_shared_folders(c.out), c.want) << c.out;
}

TEST(Parsing, MachineReadableNumbers) {
  // The first line has the key but no number, so the search goes on to the next line with the same
  // key.
  EXPECT_EQ(vb::parse_u32_key("cpus=abc\ncpus=4\n", "cpus="), 4u);
  EXPECT_EQ(vb::parse_u32_key("memory=+2048\r\n", "memory="), 2048u);
  // One above the largest 32-bit value is rejected rather than wrapped to 0; the largest value
  // itself passes below.
  EXPECT_EQ(vb::parse_u32_key("memory=4294967296\nmemory=\n", "memory="), std::nullopt);
  EXPECT_EQ(vb::parse_u32_key("memory=4294967295\n", "memory="), 4294967295u);
  EXPECT_EQ(vb::parse_u32_key("cpus=+\n", "cpus="), std::nullopt);
  EXPECT_EQ(vb::machine_readable_value("name=\"x\"\nVMState=\"running\"\n", "VMState="), "running");
  struct {
    const char* out;
    std::string want;
  } values[] = {
      {"name=\"a \\\"b\\\" c\"\n", "a \"b\" c"},      // escaped quotes inside
      {"name=\"ends in quote\\\"\"\n", "ends in quote\""},  // not stripped with the closing one
      {"name=\"back\\\\slash\"\n", "back\\slash"},
      {"name=\"\"\n", ""},
      {"name=bare\n", "bare"},
  };
  // The outer quotes go first, one from each end, and the escapes are undone after that. For a
  // name ending in an escaped quote, stripping more than one would lose a character of the name.
  for (const auto& c : values) EXPECT_EQ(vb::machine_readable_value(c.out, "name="), c.want) << c.out;
}

TEST_F(Runner, QueriesAgainstTheSimulatedTool) {
  ctl({"add-machine", "PEXIL-机器 一", "--state", "running", "--cpus", "3", "--memory", "3072", "--prop",
       "/pexil/status/hostname=host name"});
  EXPECT_EQ(rt::block_on(vbox.version()), "7.2.20r175154");
  EXPECT_EQ(rt::block_on(vbox.running()), (std::vector<std::string>{"PEXIL-机器 一"}));
  EXPECT_EQ(rt::block_on(vbox.state("PEXIL-机器 一")), "running");
  EXPECT_EQ(rt::block_on(vbox.cpus("PEXIL-机器 一")), 3u);
  EXPECT_EQ(rt::block_on(vbox.memory("PEXIL-机器 一")), 3072u);
  EXPECT_EQ(rt::block_on(vbox.guest_property("PEXIL-机器 一", "/pexil/status/hostname")), "host name");
  // An unset property and an unknown machine both read as no value, whereas state() reports an
  // unknown machine as an error.
  EXPECT_EQ(rt::block_on(vbox.guest_property("PEXIL-机器 一", "/pexil/none")), std::nullopt);
  EXPECT_EQ(rt::block_on(vbox.guest_property("gone", "/pexil/status/hostname")), std::nullopt);
  EXPECT_EQ(rt::block_on(vbox.cpus("gone")), std::nullopt);
  // The name with a blank and Chinese characters reached the tool as one argument.
  EXPECT_EQ(count_calls({"showvminfo", "PEXIL-机器 一", "--machinereadable"}), 3u);

  auto missing = rt::block_on(vbox.state("gone"));
  ASSERT_FALSE(missing);
  // Compares the beginning alone, leaving the rest of the tool's message free.
  EXPECT_EQ(missing.error().text().rfind("VBoxManage showvminfo 失败：VBoxManage: error: Could not find", 0), 0u);

  ctl({"add-machine", "off-one"});
  // The false argument asks for a start without a window, seen in the headless type below.
  ASSERT_TRUE(rt::block_on(vbox.start("off-one", false)));
  EXPECT_EQ(count_calls({"startvm", "off-one", "--type", "headless"}), 1u);
  EXPECT_EQ(rt::block_on(vbox.state("off-one")), "running");
  EXPECT_EQ(rt::block_on(vbox.registered("off-one")), true);
  EXPECT_EQ(rt::block_on(vbox.registered("off")), false);  // a prefix is not the name
  // Counts the entries given, not the running machines: the first machine runs as well but is not
  // in this list.
  EXPECT_EQ(rt::block_on(vbox.count_running({app::VmEntry{.machine = "off-one"}, app::VmEntry{.machine = "off"}})), 1u);
}

TEST_F(Runner, FailureTexts) {
  // With nothing on the error stream the message ends after the colon, but the exit code still
  // makes it a failure.
  add_fault({{"args", {"list"}}, {"exit", 1}, {"stderr", ""}});
  auto r = rt::block_on(vbox.running());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "VBoxManage list 失败：");

  ctl({"add-machine", "m"});
  // The tool reports success, yet the state line is absent; that must be an error, not an empty
  // state.
  add_fault({{"args", {"showvminfo"}}, {"stdout", "name=\"m\"\n"}, {"exit", 0}});
  auto st = rt::block_on(vbox.state("m"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "无法读取虚拟机状态");
  // Output with a state but no disk controller, enough for state() and too little for data_disk().
  add_fault({{"args", {"showvminfo"}}, {"stdout", "VMState=\"poweroff\"\n"}, {"exit", 0}});
  auto slot = rt::block_on(vbox.data_disk("m"));
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error().text(), "读不到虚拟机的磁盘控制器");

  // The vendor's wrapper warns of a missing driver ahead of the version.
  add_fault({{"args", {"--version"}},
             {"stdout", "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
                        "         available for the current kernel.\n\n7.2.20r175154\r\n"},
             {"exit", 0}});
  // The warning, the blank line and the carriage return must all be gone, leaving the bare
  // version.
  EXPECT_EQ(rt::block_on(vbox.version()), "7.2.20r175154");

  // Calls the runner directly with a path that does not exist, so the system's own reason has to
  // reach the error text.
  auto none = rt::block_on(vb::run_vboxmanage(root_dir() / "no-such-tool", {"list", "vms"}));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("No such file or directory"), std::string::npos);

  // Without VirtualBox every verb says so, coded.
  no_virtualbox();
  auto gone = rt::block_on(vbox.running());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "NEED_VIRTUALBOX");
}

TEST_F(Runner, HungRunIsStoppedAtItsTimeLimit) {
  using namespace std::chrono_literals;
  // The limit follows the verb: short queries get 20 seconds, while cloning may copy whole disks
  // and gets an hour.
  EXPECT_EQ(vb::time_limit_for({"list", "runningvms"}), 20s);
  EXPECT_EQ(vb::time_limit_for({"guestproperty", "enumerate"}), 20s);
  EXPECT_EQ(vb::time_limit_for({"modifyvm"}), 60s);
  EXPECT_EQ(vb::time_limit_for({"startvm"}), 120s);
  EXPECT_EQ(vb::time_limit_for({"clonevm"}), 60min);
  EXPECT_EQ(vb::time_limit_for({"unregistervm"}), 10min);

  auto path = *vbox.location();
  add_fault({{"args", {"list", "vms"}}, {"hang", true}});
  auto t0 = std::chrono::steady_clock::now();
  // The third argument replaces the verb's own limit of 20 seconds. Ending within 5 seconds
  // therefore shows that the 300 ms were used, with room left for a slow computer.
  auto r = rt::block_on(vb::run_vboxmanage(path, {"list", "vms"}, 300ms));
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(r.error().text().rfind("VBoxManage list 失败：", 0), 0u);
}
