#pragma once
// What VBoxManage prints, read: the pure steps behind the Hypervisor's verbs (the fuzzers and
// tests call them on their own).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexil::virtualbox {

// Lines split at "\n", one "\r" before it removed.
std::vector<std::string_view> output_lines(std::string_view out);
// The machine name of a `"name" {uuid}` line of "list vms" or "list runningvms".
std::optional<std::string> parse_quoted(std::string_view line);
std::vector<std::string> parse_running_vms(std::string_view out);
// "Value: x" of "guestproperty get"; none for no value (an empty one reads the same).
std::optional<std::string> parse_guest_property(std::string_view out);
// "Value: x" of "getextradata"; none for "No value set!".
std::optional<std::string> parse_extra_data(std::string_view out);
// Every property of "guestproperty enumerate" (either of its output formats).
std::map<std::string, std::string> parse_guest_properties(std::string_view out);

// showvminfo --machinereadable: the first line starting with `prefix`, its value with
// leading and trailing quotes stripped.
std::optional<std::string> machine_readable_value(std::string_view out, std::string_view prefix);
std::optional<std::uint32_t> parse_u32_key(std::string_view out, std::string_view prefix);
std::optional<std::uint32_t> parse_u32(std::string_view text);
// The guest's width from the VideoMode line.
std::optional<std::int32_t> parse_video_mode_width(std::string_view showvminfo);
// What occupies port 1, device 0 of `controller`; none when it is empty.
std::optional<std::string> parse_data_slot(std::string_view showvminfo, std::string_view controller);
// A machine shared folder: its name and the host folder (empty when VirtualBox shows none).
struct SharedFolder {
  std::string name;
  std::string host_path;
  bool operator==(const SharedFolder&) const = default;
};
// The machine's shared folders, in order.
std::vector<SharedFolder> parse_shared_folders(std::string_view showvminfo);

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
// A machine folder name the clean-up may remove: "PEXIL-…" naming no other folder.
bool machine_folder_name_ok(std::string_view machine);

// The execution engine a machine's log (VBox.log) shows: "NEM", "VT-x", "AMD-V" or "unknown".
std::string engine_in_log(std::string_view log);

}  // namespace pexil::virtualbox
