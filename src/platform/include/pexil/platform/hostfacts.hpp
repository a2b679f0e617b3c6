#pragma once
// What this computer says about itself before a machine is made on it: each fact read by a
// small reader from the system's own files under `root` ("/" on a real computer; tests hand
// a fixture tree of the same shape).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pexil::platform {

// The folder this computer's system files are read under: "/", or the folder the setting
// PEXIL_HOST_ROOT names (the simulated world and tests point it at a tree of the same shape).
std::filesystem::path host_root();

struct OsRelease {
  std::string name;         // NAME
  std::string version;      // VERSION_ID
  std::string pretty_name;  // PRETTY_NAME
  // The name to show: PRETTY_NAME, else NAME and VERSION_ID, else "Linux".
  std::string display() const;
};
// <root>/etc/os-release, else <root>/usr/lib/os-release, with the shell quoting of its
// values taken off; none when neither can be read.
std::optional<OsRelease> read_os_release(const std::filesystem::path& root);

struct CpuFacts {
  std::uint32_t logical = 0;  // processors the kernel lists
  bool vmx = false;           // Intel VT-x usable (the kernel hides the flag when the firmware turned it off)
  bool svm = false;           // AMD-V usable
  bool hypervisor = false;    // this system itself runs in a virtual machine
  bool virtualization() const { return vmx || svm; }
};
// <root>/proc/cpuinfo: the first processor's flags and the number of processors; none when it
// cannot be read or lists no processor.
std::optional<CpuFacts> read_cpu(const std::filesystem::path& root);

// MemTotal of <root>/proc/meminfo, in bytes.
std::optional<std::uint64_t> read_mem_total(const std::filesystem::path& root);

// Bytes an unprivileged user may still write on the file system that holds `dir` (its
// nearest existing ancestor when `dir` is not made yet).
std::optional<std::uint64_t> free_space(const std::filesystem::path& dir);
// The same on the computer `root` describes. A fixture tree states its disk's free bytes in
// <root>/.free-bytes (a file system's figures are no file to copy); without that file, or
// with root "/", the folder's own file system is measured.
std::optional<std::uint64_t> free_space(const std::filesystem::path& dir, const std::filesystem::path& root);

// VirtualBox's kernel driver is loaded: <root>/dev/vboxdrv exists.
bool vbox_driver_present(const std::filesystem::path& root);

// This system as the service's lists name a computer it runs on: the device a machine
// registers is "<label> / <machine name>" (a Windows build says "Windows PC").
std::string os_label();
// This system's short name in a diagnostics event (a Windows build says "windows").
std::string os_name();
// The processors this computer has, as read_cpu finds them under host_root(); 0 when the
// kernel's list cannot be read.
std::uint32_t processor_count();

// The KVM module that holds the processor's virtualization, so that VirtualBox cannot use
// it: "kvm_intel" or "kvm_amd" when it is loaded (<root>/proc/modules) and either in use by
// a virtual machine (a use count above 0) or told to take the processor when loaded
// (<root>/sys/module/kvm/parameters/enable_virt_at_load is "Y"); none otherwise.
std::optional<std::string> kvm_holding_virtualization(const std::filesystem::path& root);

}  // namespace pexil::platform
