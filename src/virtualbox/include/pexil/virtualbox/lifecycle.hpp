#pragma once
// Taking a machine down and apart: the shut-down, the data slot, the factory snapshot,
// the shared folder's mapping, the forced clean-up and the machine folder's removal.
// None of these log; their callers do.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::virtualbox {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kShutdownKey = "/pexil/ctl/shutdown";
inline constexpr int kShutdownPolls = 22;
inline constexpr std::string_view kShareName = "pexil-share";
inline constexpr std::string_view kShareMount = "/home/vmuser/Shared";

// The state VirtualBox reports for a machine stuck in a guru meditation.
inline constexpr std::string_view kStuckState = "gurumeditation";
// The machine holds its session, its disks and the network the client keeps for it:
// running, and also paused or stuck.
bool machine_up(std::string_view state);

// Asks a machine that is up to shut down (agent property, power button; a paused one is
// resumed first), polls its state every 2 seconds up to 22 times, then cuts the power; a
// stuck one has its power cut at once. A machine that is not up is left alone; the first
// state read's failure is returned.
rt::Task<Status> shutdown_vm(stdfs::path path, std::string machine);

// Port 1, device 0 of the first storage controller emptied.
rt::Task<Status> detach_disk(stdfs::path path, std::string machine);
// What occupies the data slot; none when it is empty.
rt::Task<Result<std::optional<std::string>>> data_disk_medium(stdfs::path path, std::string machine);
std::optional<std::string> parse_data_slot(std::string_view showvminfo, std::string_view controller);

rt::Task<Status> restore_snapshot(stdfs::path path, std::string machine, std::string snapshot);

// The machine shared folders' names and the host path of one of them.
std::vector<std::string> share_mapping_names(std::string_view showvminfo);
std::optional<std::string> shared_folder_host_path(std::string_view showvminfo, std::string_view name);
// "pexil-share" for the host folder, mounted automatically at /home/vmuser/Shared.
rt::Task<Status> attach_share(stdfs::path path, std::string machine, std::string host_folder);
rt::Task<Status> remove_shared_folder(stdfs::path path, std::string machine, std::string name);

// One storage slot of the machine-readable machine data.
struct AttachedMedium {
  std::string controller;
  std::string port;
  std::string device;
  std::string medium;
};
// The settings file and the attached media (every slot whose value is a medium).
struct MachineMedia {
  std::string cfg_file;
  std::vector<AttachedMedium> media;
};
MachineMedia parse_machine_media(std::string_view showvminfo);
// Whether the forced clean-up may delete this medium: a hard-disk file inside the
// machine's own folder, or the machine's own data disk. Disc images and anything else
// (a user's disk elsewhere) are left. Letter case is ignored, as on Windows.
bool owned_medium(std::string_view medium, std::string_view cfg_file, std::string_view data_disk);
bool same_path(std::string_view a, std::string_view b);
bool path_inside(std::string_view file, std::string_view folder);

// Detaches every medium that the machine does not own (see owned_medium), so that
// unregistering it with its files cannot take a user's disk along. Returns what it detached.
rt::Task<Result<std::vector<std::string>>> detach_foreign_media(stdfs::path path, std::string machine,
                                                                std::string data_disk);

// Unregisters without --delete, then closes and deletes the machine's own media and its
// settings folder (when named "PEXIL-…").
rt::Task<Status> force_delete_vm(stdfs::path path, std::string machine, std::string data_disk);
// Removes a leftover "PEXIL-…" machine folder from the data directory's "vms" folder and
// VirtualBox's default machine folder. Never fails.
rt::Task<void> remove_machine_folder(stdfs::path path, std::string machine);
bool machine_folder_name_ok(std::string_view machine);

}  // namespace pexil::virtualbox
