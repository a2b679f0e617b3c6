#pragma once
// VirtualBox as the client drives it: where VBoxManage is, and a typed verb for each thing the
// client asks of it (machines, power, settings, guest properties, snapshots, media, shared
// folders, port forwards). Every VBoxManage command line and the reading of every answer are
// here. The composition root owns the one Hypervisor and hands it to the subsystems that
// drive machines.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/virtualbox/parse.hpp"

namespace pexil::virtualbox {

namespace stdfs = std::filesystem;

// The state VirtualBox reports for a machine stuck in a guru meditation.
inline constexpr std::string_view kStuckState = "gurumeditation";
// The machine holds its session, its disks and the network the client keeps for it:
// running, and also paused or stuck.
bool machine_up(std::string_view state);

// The guest property a machine's agent watches for a clean shut-down.
inline constexpr std::string_view kShutdownKey = "/pexil/ctl/shutdown";
inline constexpr int kShutdownPolls = 22;

// Both machine listings of one moment, read side by side; one that cannot be read is empty.
struct Listing {
  std::vector<std::string> running;
  std::vector<std::string> registered;
};

// The settings one modifyvm run changes; the options go in this order, those left empty out.
struct MachineSettings {
  bool nat_adapter = false;              // --nic1 nat
  bool clipboard_both_ways = false;      // --clipboard-mode bidirectional
  bool no_drag_and_drop = false;         // --draganddrop disabled
  bool reach_host_loopback = false;      // --nat-localhostreachable1 on (VirtualBox 7)
  std::optional<std::uint32_t> cpus;     // --cpus
  std::optional<std::uint32_t> memory_mb;  // --memory
};

// Who may change a guest property after the host writes it, and whether it outlives the run.
enum class PropertyFlags { none, transient, guest_read_only };

// A host port forwarded to the guest through the machine's first (NAT) adapter.
struct PortForward {
  std::string name;
  std::string host_ip;
  std::uint16_t host_port = 0;
  std::uint16_t guest_port = 0;
};

class Hypervisor {
 public:
  Hypervisor() = default;
  Hypervisor(const Hypervisor&) = delete;
  Hypervisor& operator=(const Hypervisor&) = delete;

  // VBoxManage on this computer (platform::find_vbox_program), searched afresh on every call:
  // VirtualBox may be installed or removed while the client runs. None when it is not there.
  // Each verb below looks for it when it runs and fails with "NEED_VIRTUALBOX|未检测到
  // VirtualBox" when it is missing; a VBoxManage run that fails gives "VBoxManage {verb}
  // 失败：{its error output}".
  std::optional<stdfs::path> location() const;
  bool installed() const { return location().has_value(); }

  // ---- machines ----
  // The last line of "--version", trimmed.
  rt::Task<Result<std::string>> version() const;
  rt::Task<Result<std::vector<std::string>>> running() const;
  // Whether VirtualBox has a machine of exactly this name.
  rt::Task<Result<bool>> registered(std::string machine) const;
  rt::Task<Listing> listing() const;
  // How many of `vms` (by their machine name) VirtualBox runs; a running list that cannot be
  // read counts none.
  rt::Task<std::size_t> count_running(std::vector<app::VmEntry> vms) const;
  // VMState: "running", "poweroff", "saved", ...
  rt::Task<Result<std::string>> state(std::string machine) const;
  rt::Task<std::optional<std::uint32_t>> cpus(std::string machine) const;
  rt::Task<std::optional<std::uint32_t>> memory(std::string machine) const;
  // The guest's screen width (VideoMode), none when unknown.
  rt::Task<std::optional<std::int32_t>> guest_width(std::string machine) const;
  // The execution engine of the machine's last run as its log names it: "VT-x", "AMD-V",
  // "NEM" or "unknown"; "-" when the log cannot be read.
  rt::Task<std::string> engine(std::string machine) const;
  // A registered copy of `source` named `name`, in the data folder's "vms" folder when the
  // data folder is not the default one.
  rt::Task<Status> clone(std::string source, std::string name) const;
  // The appliance `file` registered as `name` with the processors and memory given, placed
  // like a clone.
  rt::Task<Status> import_appliance(stdfs::path file, std::string name, std::uint32_t cpus,
                                    std::uint32_t memory_mb) const;
  // The machine's saved state dropped (its disks stay).
  rt::Task<Status> discard_state(std::string machine) const;
  // Unregisters the machine with its files: up to five runs 3 seconds apart (through the
  // clock); success as soon as the machine is no longer registered.
  rt::Task<Status> unregister(std::string machine) const;
  // Unregisters without --delete, then closes and deletes the machine's own media (see
  // owned_medium) and its settings folder (when named "PEXIL-…").
  rt::Task<Status> force_delete(std::string machine, std::string data_disk) const;
  // Removes a leftover "PEXIL-…" machine folder from the data folder's "vms" folder and
  // VirtualBox's default machine folder. Never fails.
  rt::Task<void> remove_machine_folder(std::string machine) const;

  // ---- power ----
  // Starts the machine in a window of its own, or headless.
  rt::Task<Status> start(std::string machine, bool window) const;
  // Brings up the running machine's window (VirtualBoxVM beside VBoxManage); not waited
  // for, and a failure to start it is ignored.
  void open_window(const std::string& machine) const;
  rt::Task<Status> reset(std::string machine) const;
  // Asks a machine that is up to shut down (agent property, power button; a paused one is
  // resumed first), polls its state every 2 seconds up to 22 times, then cuts the power; a
  // stuck one has its power cut at once. A machine that is not up is left alone; the first
  // state read's failure is returned.
  rt::Task<Status> shutdown(std::string machine) const;
  // Asks the guest for a screen of this size at 32 bits per pixel.
  rt::Task<Status> video_mode_hint(std::string machine, std::uint32_t width, std::uint32_t height) const;

  // ---- settings ----
  rt::Task<Status> modify(std::string machine, MachineSettings settings) const;
  // None when the key has no value.
  rt::Task<Result<std::optional<std::string>>> extra_data(std::string machine, std::string key) const;
  rt::Task<Status> set_extra_data(std::string machine, std::string key, std::string value) const;
  rt::Task<Status> clear_extra_data(std::string machine, std::string key) const;

  // ---- guest properties ----
  // None when it has no value (an empty one reads the same) or cannot be read.
  rt::Task<std::optional<std::string>> guest_property(std::string machine, std::string key) const;
  rt::Task<Status> set_guest_property(std::string machine, std::string key, std::string value,
                                      PropertyFlags flags = PropertyFlags::none) const;
  rt::Task<Status> unset_guest_property(std::string machine, std::string key) const;
  // Every property whose name matches `pattern` (VirtualBox's patterns), in one run.
  rt::Task<Result<std::map<std::string, std::string>>> guest_properties(std::string machine,
                                                                         std::string pattern) const;

  // ---- snapshots ----
  rt::Task<Status> take_snapshot(std::string machine, std::string name) const;
  rt::Task<Status> restore_snapshot(std::string machine, std::string name) const;

  // ---- media ----
  // A new dynamically growing disk image; its folder is made first.
  rt::Task<Status> create_disk(stdfs::path file, std::uint32_t size_mb) const;
  // The data slot (port 1, device 0 of the first storage controller) takes the disk,
  // written through.
  rt::Task<Status> attach_disk(std::string machine, stdfs::path file) const;
  // The data slot emptied.
  rt::Task<Status> detach_disk(std::string machine) const;
  // What occupies the data slot; none when it is empty.
  rt::Task<Result<std::optional<std::string>>> data_disk(std::string machine) const;
  // closemedium --delete. When VirtualBox refuses, the file is removed directly only if
  // "list hdds" shows the disk unregistered; otherwise VirtualBox's error is reported and
  // the file kept (a disk still attached to a machine is never deleted under it).
  rt::Task<Status> delete_disk(stdfs::path file) const;
  // Detaches every medium that the machine does not own (see owned_medium), so that
  // unregistering it with its files cannot take a user's disk along. Returns what it detached.
  rt::Task<Result<std::vector<std::string>>> detach_foreign_media(std::string machine, std::string data_disk) const;

  // ---- shared folders ----
  rt::Task<Result<std::vector<SharedFolder>>> shared_folders(std::string machine) const;
  // Mounted by the guest automatically at `mount_point`.
  rt::Task<Status> add_shared_folder(std::string machine, std::string name, std::string host_folder,
                                     std::string mount_point) const;
  rt::Task<Status> remove_shared_folder(std::string machine, std::string name) const;

  // ---- port forwards ----
  rt::Task<Status> add_port_forward(std::string machine, PortForward forward) const;
  rt::Task<Status> remove_port_forward(std::string machine, std::string name) const;

 private:
  // One VBoxManage run with the tool found now; its standard output.
  rt::Task<Result<std::string>> run(std::vector<std::string> args) const;
  rt::Task<Status> run_discard(std::vector<std::string> args) const;
  rt::Task<Result<std::string>> machine_info(std::string machine) const;
  rt::Task<Result<std::string>> storage_controller(std::string machine) const;
  rt::Task<std::optional<bool>> registered_medium(stdfs::path file) const;
};

}  // namespace pexil::virtualbox
