// The precheck's readers against fixture trees shaped like a computer's system files
// (tests/platform/hosts/<case>), and the free space of a small file system of the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <optional>
#include <string>

#include "pexil/base/process.hpp"
#include "pexil/platform/hostfacts.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pexil::platform;

fs::path host(const char* name) { return fs::path(PEXIL_SOURCE_DIR) / "tests/platform/hosts" / name; }

TEST(HostFacts, FixtureComputers) {
  struct Case {
    const char* tree;
    std::string os, name, version;
    std::uint32_t cores;
    bool vmx, svm, hypervisor;
    std::uint64_t mem_kib;
    bool driver;
    std::optional<std::string> kvm;
  };
  const std::string debian = "Debian GNU/Linux 12 (bookworm)";
  for (const auto& c : std::vector<Case>{
           // VT-x and the driver; KVM loaded but idle does not hold the processor.
           {"vtx-vboxdrv", debian, "Debian GNU/Linux", "12", 8, true, false, false, 16318652, true, std::nullopt},
           // Virtualization turned off in the firmware: the kernel lists neither flag.
           {"no-virt", "Ubuntu 24.04.1 LTS", "Ubuntu", "24.04", 4, false, false, false, 6081536, true, std::nullopt},
           // A machine of KVM runs: the module is in use.
           {"kvm-in-use", debian, "Debian GNU/Linux", "12", 16, false, true, false, 32780288, true, "kvm_amd"},
           // KVM told to take VT-x when loaded holds it with nothing running.
           {"kvm-at-load", debian, "Debian GNU/Linux", "12", 8, true, false, false, 16318652, true, "kvm_intel"},
           // The package without its kernel driver.
           {"no-driver", debian, "Debian GNU/Linux", "12", 8, true, false, false, 16318652, false, std::nullopt},
           // A virtual machine with nested VT-x; os-release only under /usr/lib, quoted.
           {"guest", "Fedora Linux 41 \"Workstation\" $edition", "Fedora Linux", "41", 2, true, false, true, 8152036,
            true, std::nullopt},
       }) {
    SCOPED_TRACE(c.tree);
    const auto root = host(c.tree);
    auto os = read_os_release(root);
    ASSERT_TRUE(os);
    EXPECT_EQ(os->display(), c.os);
    EXPECT_EQ(os->name, c.name);
    EXPECT_EQ(os->version, c.version);
    auto cpu = read_cpu(root);
    ASSERT_TRUE(cpu);
    EXPECT_EQ(cpu->logical, c.cores);
    EXPECT_EQ(cpu->vmx, c.vmx);
    EXPECT_EQ(cpu->svm, c.svm);
    EXPECT_EQ(cpu->virtualization(), c.vmx || c.svm);
    EXPECT_EQ(cpu->hypervisor, c.hypervisor);
    EXPECT_EQ(read_mem_total(root), c.mem_kib * 1024);
    EXPECT_EQ(vbox_driver_present(root), c.driver);
    EXPECT_EQ(kvm_holding_virtualization(root), c.kvm);
  }
}

TEST(HostFacts, MissingAndOddFiles) {
  const fs::path empty = fs::temp_directory_path() / ("pexil-hosts-" + std::to_string(::getpid()));
  fs::create_directories(empty / "proc");
  fs::create_directories(empty / "etc");
  EXPECT_FALSE(read_os_release(empty));
  EXPECT_FALSE(read_cpu(empty));
  EXPECT_FALSE(read_mem_total(empty));
  EXPECT_FALSE(vbox_driver_present(empty));
  EXPECT_FALSE(kvm_holding_virtualization(empty));
  auto put = [&](const char* rel, const std::string& text) { std::ofstream(empty / rel) << text; };
  // No processor line, a memory figure in another unit, a use count that is not a number.
  put("proc/cpuinfo", "flags\t: vmx\n");
  put("proc/meminfo", "MemTotal: 16 GB\n");
  put("proc/modules", "kvm_intel 380928 - - Live 0x0\n");
  EXPECT_FALSE(read_cpu(empty));
  EXPECT_FALSE(read_mem_total(empty));
  EXPECT_FALSE(kvm_holding_virtualization(empty));
  // An os-release without a pretty name shows its name and version; without either, "Linux".
  put("etc/os-release", "# comment\nNAME=Arch\\ Linux\nVERSION_ID=\"rolling\"\n");
  EXPECT_EQ(read_os_release(empty)->display(), "Arch\\ Linux rolling");
  put("etc/os-release", "ID=x\n");
  EXPECT_EQ(read_os_release(empty)->display(), "Linux");
  // A fixture computer states its disk's free bytes; without the file, or on "/", the folder's
  // file system is measured.
  EXPECT_GT(free_space(empty, empty).value_or(0), 16u * 1024 * 1024);
  put(".free-bytes", "1234\n");
  EXPECT_EQ(free_space(empty, empty), 1234u);
  EXPECT_GT(free_space(empty, "/").value_or(0), 16u * 1024 * 1024);
  fs::remove_all(empty);
}

// A small file system of the test's own, mounted in a private mount namespace: the reader
// reports its free space, also for a folder not made yet (the nearest existing one counts).
TEST(HostFacts, FreeSpaceOfTheFileSystemThatHoldsTheFolder) {
  const bool strict = std::getenv("PEXIL_TESTS_STRICT") != nullptr;
  const fs::path dir = fs::temp_directory_path() / ("pexil-lowdisk-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto probe = fs::path(PEXIL_BINARY_DIR) / "tests/platform/host_facts_probe";
  const std::string script =
      "mount -t tmpfs -o size=4m tmpfs \"$1\" || exit 90; head -c 3145728 /dev/zero >\"$1/fill\" || exit 91; "
      "exec \"$2\" \"$1/machines/not-made\"";
  auto r = pexil::proc::run({.program = "unshare",
                             .args = {"-rm", "--propagation", "private", "sh", "-c", script, "sh", dir.string(),
                                      probe.string()}});
  fs::remove_all(dir);
  ASSERT_TRUE(r) << r.error().chain();
  if (r->exit_code == 90 || r->err.starts_with("unshare:")) {
    if (strict) FAIL() << "no private mount here: " << r->err;
    GTEST_SKIP() << "no private mount here: " << r->err;
  }
  ASSERT_EQ(r->exit_code, 0) << r->err;
  const auto free = std::stoull(r->out);
  EXPECT_GT(free, 0u);
  EXPECT_LE(free, 1024u * 1024u);
  // And on this computer's own temporary folder, far more than that.
  EXPECT_GT(free_space(fs::temp_directory_path()).value_or(0), 16u * 1024 * 1024);
}

}  // namespace
