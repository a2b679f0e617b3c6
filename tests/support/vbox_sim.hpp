#pragma once
// Test helpers around the simulated VirtualBox and computer (sim/), for any test that
// drives machines: link ../support/vbox_sim_main.cpp as the test's main (OWN_MAIN).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backbone.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/process.hpp"

namespace pexil::test {

namespace stdfs = std::filesystem;

inline stdfs::path source_dir() { return stdfs::path(PEXIL_SOURCE_DIR); }
inline stdfs::path sim_bin() { return source_dir() / "sim" / "bin"; }
// The simulated VirtualBox's programs (VBoxManage, VirtualBoxVM, vboxsim_ctl), built
// from vbox_sim_client.c: each call is served by the simulator vbox_sim_main.cpp starts.
inline stdfs::path vbox_bin() { return stdfs::path(PEXIL_BINARY_DIR) / "sim-bin"; }
inline stdfs::path root_dir() { return stdfs::path(std::getenv("PEXIL_TEST_ROOT")); }
inline stdfs::path vbox_dir() { return root_dir() / "sim-vbox"; }
// The computer the client reads its facts from (PEXIL_HOST_ROOT): a tree of system files.
inline stdfs::path host_dir() { return root_dir() / "host"; }

inline void set_env(const char* k, const std::string& v) { ::setenv(k, v.c_str(), 1); }
inline void unset_env(const char* k) { ::unsetenv(k); }

struct Host {
  std::uint32_t cores = 8;
  double mem_gib = 16;
  std::string flags = "fpu vmx sse2";  // the processor's: vmx/svm usable, hypervisor when a guest
  bool driver = true;                   // VirtualBox's kernel driver is loaded
  std::string kvm_in_use;               // "kvm_intel" or "kvm_amd" runs a machine
  double free_gib = 120.5;              // of the data directory's disk
};

// Writes the computer's files: os-release, cpuinfo, meminfo, modules, the driver's device and
// the disk's free bytes.
inline void sim_host(const Host& h = {}) {
  const auto root = host_dir();
  stdfs::remove_all(root / "proc");
  stdfs::remove_all(root / "dev");
  for (const char* d : {"etc", "proc", "dev"}) stdfs::create_directories(root / d);
  std::ofstream(root / "etc/os-release") << "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                                            "VERSION_ID=\"12\"\nID=debian\n";
  {
    std::ofstream f(root / "proc/cpuinfo");
    for (std::uint32_t i = 0; i < h.cores; ++i)
      f << "processor\t: " << i << "\nmodel name\t: Test CPU\nflags\t\t: " << h.flags << "\n\n";
  }
  std::ofstream(root / "proc/meminfo") << "MemTotal:       " << static_cast<std::uint64_t>(h.mem_gib * 1024 * 1024)
                                       << " kB\nMemFree:        1024 kB\n";
  std::ofstream(root / "proc/modules") << "vboxdrv 696320 2 vboxnetadp,vboxnetflt, Live 0x0000000000000000 (OE)\n"
                                       << (h.kvm_in_use.empty() ? "" : h.kvm_in_use + " 380928 1 - Live 0x0\n")
                                       << "kvm 1142784 1 " << (h.kvm_in_use.empty() ? "-" : h.kvm_in_use + ",")
                                       << " Live 0x0\n";
  if (h.driver) std::ofstream(root / "dev/vboxdrv") << "";
  std::ofstream(root / ".free-bytes") << static_cast<std::uint64_t>(h.free_gib * 1024 * 1024 * 1024);
}

// VirtualBox nowhere on this computer: neither in the setting's folder nor on the search path
// (its stand-ins are left out; pkexec and apt-get stay).
inline void no_virtualbox() {
  ::unsetenv("PEXIL_MSI_INSTALL_PATH");
  const auto tools = root_dir() / "tools";
  stdfs::create_directories(tools);
  for (const char* t : {"pkexec", "apt-get", "xdg-open"})
    if (!stdfs::exists(tools / t)) stdfs::create_symlink(sim_bin() / t, tools / t);
  std::string path = tools.string();
  const std::string now = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::error_code ec;
  for (std::size_t at = 0; at <= now.size();) {
    auto end = now.find(':', at);
    if (end == std::string::npos) end = now.size();
    const std::string dir = now.substr(at, end - at);
    at = end + 1;
    if (dir.empty() || dir == tools.string() || stdfs::equivalent(dir, sim_bin(), ec)) continue;
    path += ":" + dir;
  }
  set_env("PATH", path);
}

// Runs sim/lib/vboxsim_ctl.py with the given arguments; fails the test on error.
inline void ctl(std::vector<std::string> args) {
  proc::Spec s;
  s.program = (vbox_bin() / "vboxsim_ctl").string();
  s.args = std::move(args);
  auto r = proc::run(s);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->exit_code, 0) << r->err;
}

inline void add_fault(const json::Value& rule) { ctl({"fault", json::dump(rule)}); }

// One run of the simulated VBoxManage, as a test sets its machines up: its output; the test
// fails when the run does.
inline std::string vboxmanage(std::vector<std::string> args) {
  proc::Spec s;
  s.program = (vbox_bin() / "VBoxManage").string();
  s.args = std::move(args);
  auto r = proc::run(s);
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().chain());
  return r ? r->out : std::string();
}

// The complete lines: a sim may be writing the last one right now.
inline std::vector<json::Value> read_jsonl(const stdfs::path& p) {
  std::vector<json::Value> out;
  std::ifstream f(p);
  std::string line;
  while (std::getline(f, line) && !f.eof())
    if (!line.empty()) out.push_back(json::Value::parse(line));
  return out;
}

// Argument lists of the VBoxManage runs so far (VirtualBoxVM runs are left out).
inline std::vector<std::vector<std::string>> vbox_calls() {
  std::vector<std::vector<std::string>> out;
  for (const auto& rec : read_jsonl(vbox_dir() / "calls.jsonl"))
    if (rec["prog"] == "VBoxManage") out.push_back(rec["args"].get<std::vector<std::string>>());
  return out;
}

inline std::size_t count_calls(const std::vector<std::string>& prefix) {
  std::size_t n = 0;
  for (const auto& c : vbox_calls())
    if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin())) ++n;
  return n;
}

inline void clear_calls() {
  std::error_code ec;
  stdfs::remove(vbox_dir() / "calls.jsonl", ec);
}

inline json::Value sim_store() { return json::Value::parse(*pexil::fs::read_file(vbox_dir() / "machines.json")); }

inline const json::Value* sim_machine(const json::Value& store, const std::string& name) {
  for (const auto& m : store["machines"])
    if (m["name"] == name) return &m;
  return nullptr;
}

// Fresh sims, a fresh data directory, a computer with VT-x, 16 GB and VirtualBox's driver,
// VBoxManage found through PEXIL_MSI_INSTALL_PATH.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    set_env("PATH", path);
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(root_dir(), ec)) stdfs::remove_all(e.path(), ec);
    data = root_dir() / "data";
    stdfs::create_directories(data);
    set_env("PEXIL_DATA_DIR", data.string());
    set_env("PEXIL_MSI_INSTALL_PATH", vbox_bin().string());
    set_env("PEXIL_HOST_ROOT", host_dir().string());
    sim_host();
    unset_env("PEXIL_RESOURCE_DIR");
    stdfs::create_directories(vbox_dir());
    ctl({"init", "--machine-folder", (root_dir() / "vbox-vms").string()});
    settle();
    backbone_ = std::make_unique<Backbone>();
  }
  void TearDown() override { settle(); }

  // The machine store of the fresh data folder and the service client, built at SetUp with
  // the default settings; a fixture that needs others calls use_settings before it builds
  // its subject.
  app::Store& store() { return backbone_->store; }
  api::Service& api() { return backbone_->api; }
  void use_settings(api::Settings s) {
    settle();
    backbone_ = std::make_unique<Backbone>(std::move(s));
  }

  // Work a command left running (a failure's diagnostics upload) holds the service client and
  // the store: it ends before they go. A watcher that never ends is given a few seconds.
  void settle() {
    rt::wait_spawned(std::chrono::seconds(5));
    backbone_.reset();
  }

  void save(const app::State& s) { ASSERT_TRUE(put_state(store(), s).has_value()); }

  static app::VmEntry entry(std::string id, std::string name, std::string machine) {
    app::VmEntry v;
    v.id = std::move(id);
    v.name = std::move(name);
    v.machine = std::move(machine);
    return v;
  }

  stdfs::path data;

 private:
  std::unique_ptr<Backbone> backbone_;
};

}  // namespace pexil::test
