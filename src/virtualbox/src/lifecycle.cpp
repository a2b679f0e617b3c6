/*
 * Shuts machines down, changes their disks, snapshots and shared folders, and deletes them with
 * their files. The functions share no state: each takes the path of VBoxManage and the machine's
 * name and starts the commands it needs. What they know of a machine comes mostly from its
 * machine-readable description, which parsers working on plain text take apart. One ownership test
 * decides which disks belong to a machine, and both detaching foreign media and the forced
 * deletion rely on it, so a change to it changes which files are deleted.
 */
#include "pexil/virtualbox/lifecycle.hpp"

#include <chrono>

#include "pexil/base/clock.hpp"
#include "pexil/base/text.hpp"
#include "pexil/virtualbox/disks.hpp"
#include "pexil/virtualbox/vboxmanage.hpp"

namespace pexil::virtualbox {

using namespace std::chrono_literals;

namespace {

rt::Task<Result<std::string>> machine_data(stdfs::path path, std::string machine) {
  std::vector<std::string> args{"showvminfo", std::move(machine), "--machinereadable"};
  co_return co_await run_vboxmanage(std::move(path), std::move(args));
}

// Takes off all quotes at both ends, paired or not. The result points into the caller's text and
// must not outlive it.
std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

// Backslashes as separators, "." and ".." resolved, letter case folded: how Windows
// compares two paths.
std::string path_key(std::string_view p) {
  // Works on the text alone: the disk is not read and links are not followed.
  // "C:\\VMs\\..\\Disks\\" with doubled backslashes becomes "C:/VMs/../Disks/", then "C:/Disks/",
  // and ends as "c:/disks".
  std::string s(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  // A doubled backslash (as machine-readable output escapes it) is one separator.
  std::string out;
  for (char c : s)
    if (!(c == '/' && !out.empty() && out.back() == '/')) out.push_back(c);
  auto norm = stdfs::path(out).lexically_normal().string();
  while (norm.size() > 1 && norm.back() == '/') norm.pop_back();
  // Only ASCII letters are folded; other letters must match exactly.
  return text::to_lower_ascii(norm);
}

// The length test keeps substr from starting before the text, and lowering the case lets ".ISO"
// match too.
bool ends_with_iso(std::string_view v) {
  return v.size() >= 4 && text::to_lower_ascii(v.substr(v.size() - 4)) == ".iso";
}

void remove_all_quiet(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
}

}  // namespace

// ---- shut-down ----

bool machine_up(std::string_view state) {
  return state == "running" || state == "paused" || state == kStuckState;
}

// Asks twice, polls, then cuts the power. Arguments are passed on as copies, because path and
// machine are needed again until the last state check.
rt::Task<Status> shutdown_vm(stdfs::path path, std::string machine) {
  PEXIL_CO_AWAIT(auto state, read_vm_state(path, machine));
  if (!machine_up(state)) co_return Status{};
  // A stuck guest reacts to nothing: its power is cut at once.
  if (state != kStuckState) {
    if (state == "paused") {
      // A paused guest hears neither request; resumed, it can shut down cleanly.
      std::vector<std::string> resume{"controlvm", machine, "resume"};
      // Failures of this and the next two commands are ignored: whatever they did, the polling and
      // in the end the poweroff still follow.
      auto resumed = co_await run_vboxmanage(path, std::move(resume));
      (void)resumed;
    }
    // TRANSIENT lets the request vanish with the power, so the next boot does not find it.
    std::vector<std::string> ask{"guestproperty", "set", machine, std::string(kShutdownKey), "1", "--flags", "TRANSIENT"};
    auto asked = co_await run_vboxmanage(path, std::move(ask));
    (void)asked;
    std::vector<std::string> button{"controlvm", machine, "acpipowerbutton"};
    auto pressed = co_await run_vboxmanage(path, std::move(button));
    (void)pressed;
    for (int round = 0; round < kShutdownPolls; ++round) {
      co_await sleep_for(2s);
      auto now = co_await read_vm_state(path, machine);
      if (now && !machine_up(*now)) co_return Status{};
    }
  }
  std::vector<std::string> off{"controlvm", machine, "poweroff"};
  auto cut = co_await run_vboxmanage(path, std::move(off));
  // Gives VirtualBox a moment to finish the power-off before the caller goes on or the state is
  // read again.
  co_await sleep_for(2s);
  if (cut) co_return Status{};
  // A poweroff that failed because the guest had just gone down by itself still counts as success.
  auto after = co_await read_vm_state(path, machine);
  if (after && !machine_up(*after)) co_return Status{};
  co_return std::unexpected(std::move(cut).error());
}

// ---- the data slot ----

rt::Task<Status> detach_disk(stdfs::path path, std::string machine) {
  PEXIL_CO_AWAIT(auto ctl, storage_controller(path, machine));
  // Port 1, device 0 is the data slot, the same one parse_data_slot reads. The medium "none"
  // empties the slot and leaves the disk's file alone.
  std::vector<std::string> args{"storageattach", machine, "--storagectl", ctl, "--port", "1", "--device", "0",
                                "--medium", "none"};
  co_return co_await run_vboxmanage_discard(std::move(path), std::move(args));
}

std::optional<std::string> parse_data_slot(std::string_view out, std::string_view controller) {
  // For controller "SATA" the key is "SATA-1-0" in quotes with the equals sign, so a line for
  // "SATA-ImageUUID-1-0" does not match.
  const std::string key = "\"" + std::string(controller) + "-1-0\"=";
  for (auto line : output_lines(out)) {
    if (line.substr(0, key.size()) != key) continue;
    auto v = strip_quotes(line.substr(key.size()));
    // An empty slot and a missing line both give nullopt.
    if (v.empty() || v == "none") return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

rt::Task<Result<std::optional<std::string>>> data_disk_medium(stdfs::path path, std::string machine) {
  PEXIL_CO_AWAIT(auto ctl, storage_controller(path, machine));
  // The last command may take path and machine by move; the controller lookup before it needed
  // copies.
  PEXIL_CO_AWAIT(auto out, machine_data(std::move(path), std::move(machine)));
  co_return parse_data_slot(out, ctl);
}

rt::Task<Status> restore_snapshot(stdfs::path path, std::string machine, std::string snapshot) {
  // The machine must not be running, and changes made since its last snapshot are lost.
  std::vector<std::string> args{"snapshot", std::move(machine), "restore", std::move(snapshot)};
  co_return co_await run_vboxmanage_discard(std::move(path), std::move(args));
}

// ---- shared folders ----

std::vector<std::string> share_mapping_names(std::string_view out) {
  constexpr std::string_view kKey = "SharedFolderNameMachineMapping";
  std::vector<std::string> names;
  for (auto line : output_lines(out)) {
    // A running number follows the key, as in SharedFolderNameMachineMapping1="docs", so only the
    // beginning is compared.
    if (line.substr(0, kKey.size()) != kKey) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    names.emplace_back(strip_quotes(line.substr(eq + 1)));
  }
  return names;
}

// The name and the path stand on separate lines joined by a number, so it takes two passes. For
// "docs" the first finds SharedFolderNameMachineMapping2 and keeps "2"; the second reads
// SharedFolderPathMachineMapping2.
std::optional<std::string> shared_folder_host_path(std::string_view out, std::string_view name) {
  constexpr std::string_view kName = "SharedFolderNameMachineMapping";
  std::optional<std::string_view> number;
  for (auto line : output_lines(out)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    if (key.size() < kName.size() || key.substr(0, kName.size()) != kName) continue;
    if (strip_quotes(line.substr(eq + 1)) == name) {
      number = key.substr(kName.size());
      break;
    }
  }
  if (!number) return std::nullopt;
  // The equals sign belongs to the key, or number 1 would also match the line of number 10.
  const std::string key = "SharedFolderPathMachineMapping" + std::string(*number) + "=";
  for (auto line : output_lines(out)) {
    if (line.substr(0, key.size()) != key) continue;
    auto v = strip_quotes(line.substr(key.size()));
    std::string host;
    for (std::size_t i = 0; i < v.size(); ++i) {
      host.push_back(v[i]);
      // The output doubles backslashes; the second of each pair is skipped, so a doubled "C:\\a"
      // comes back with one.
      if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '\\') ++i;
    }
    return host;
  }
  return std::nullopt;
}

rt::Task<Status> attach_share(stdfs::path path, std::string machine, std::string host_folder) {
  // With automount the Guest Additions mount the folder inside the guest, at the place kShareMount
  // names.
  std::vector<std::string> args{"sharedfolder",       "add",
                                std::move(machine),   "--name",
                                std::string(kShareName), "--hostpath",
                                std::move(host_folder), "--automount",
                                "--auto-mount-point", std::string(kShareMount)};
  co_return co_await run_vboxmanage_discard(std::move(path), std::move(args));
}

rt::Task<Status> remove_shared_folder(stdfs::path path, std::string machine, std::string name) {
  // Removes only the mapping; the folder on the host and its files stay.
  std::vector<std::string> args{"sharedfolder", "remove", std::move(machine), "--name", std::move(name)};
  co_return co_await run_vboxmanage_discard(std::move(path), std::move(args));
}

// ---- media and the forced clean-up ----

MachineMedia parse_machine_media(std::string_view out) {
  MachineMedia r;
  for (auto line : output_lines(out)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    // Trimmed before the quotes go, since a blank after the closing quote would keep it from being
    // stripped.
    auto value = strip_quotes(text::trim(line.substr(eq + 1)));
    if (key == "CfgFile") {
      r.cfg_file = std::string(value);
      continue;
    }
    // Slot lines have a quoted key, as in "SATA-0-0"="/vms/a/a.vdi"; plain settings do not.
    if (key.empty() || key.front() != '"') continue;
    auto inner = strip_quotes(key);
    const auto first = inner.find('-');
    const auto last = inner.rfind('-');
    // Exactly two dashes are wanted, between controller, port and device. One dash makes first
    // equal last, and "SATA-ImageUUID-0-0" has a third between them; both are skipped.
    if (first == std::string_view::npos || first == last || inner.find('-', first + 1) != last) continue;
    // "emptydrive" is an optical drive with no disc in it.
    if (value.empty() || value == "none" || value == "emptydrive") continue;
    r.media.push_back({std::string(inner.substr(0, first)), std::string(inner.substr(first + 1, last - first - 1)),
                       std::string(inner.substr(last + 1)), std::string(value)});
  }
  return r;
}

// An empty path equals nothing, not even another empty one, so an unknown path does not match by
// accident.
bool same_path(std::string_view a, std::string_view b) { return !a.empty() && path_key(a) == path_key(b); }

bool path_inside(std::string_view file, std::string_view folder) {
  if (file.empty() || folder.empty()) return false;
  const auto f = path_key(file), d = path_key(folder);
  // The slash after the folder's name matters: with folder "/vms/a", "/vms/a/x.vdi" is inside, but
  // "/vms/ab/x.vdi" has a "b" at that place and is not. The size test comes first, so the index
  // stays in range.
  return f.size() > d.size() + 1 && f.compare(0, d.size(), d) == 0 && f[d.size()] == '/';
}

bool owned_medium(std::string_view medium, std::string_view cfg_file, std::string_view data_disk) {
  // Disc images are not owned even inside the machine's own folder, so the test comes before the
  // others. The data disk is owned wherever it lies.
  if (medium.empty() || ends_with_iso(medium)) return false;
  if (!data_disk.empty() && same_path(medium, data_disk)) return true;
  // Without a settings file the machine's folder is unknown, and nothing but the data disk counts
  // as owned.
  if (cfg_file.empty()) return false;
  auto folder = stdfs::path(path_key(cfg_file)).parent_path().string();
  // A settings file right below the root would make the root the machine's folder, so "/" is
  // refused.
  return !folder.empty() && folder != "/" && path_inside(medium, folder);
}

rt::Task<Result<std::vector<std::string>>> detach_foreign_media(stdfs::path path, std::string machine,
                                                                std::string data_disk) {
  PEXIL_CO_AWAIT(auto out, machine_data(path, machine));
  const auto info = parse_machine_media(out);
  std::vector<std::string> detached;
  for (const auto& m : info.media) {
    if (owned_medium(m.medium, info.cfg_file, data_disk)) continue;
    std::vector<std::string> args{"storageattach", machine, "--storagectl", m.controller, "--port", m.port,
                                  "--device", m.device, "--medium", "none"};
    // The first failure ends the loop with an error. Media detached before it stay detached, and
    // the list of them is not returned.
    PEXIL_CO_AWAIT(std::ignore, run_vboxmanage_discard(path, std::move(args)));
    detached.push_back(m.medium);
  }
  co_return detached;
}

rt::Task<Status> force_delete_vm(stdfs::path path, std::string machine, std::string data_disk) {
  // Read before the machine is unregistered, because afterwards VirtualBox no longer knows it. If
  // this fails the list is empty: the machine is still unregistered, but no file is deleted.
  auto out = co_await machine_data(path, machine);
  const auto info = parse_machine_media(out ? std::string_view(*out) : std::string_view());
  std::vector<std::string> unreg{"unregistervm", machine};
  // Must succeed before files are touched: VirtualBox refuses to close a medium that a registered
  // machine still uses, and a failure here leaves the disks as they were.
  PEXIL_CO_AWAIT(std::ignore, run_vboxmanage_discard(path, std::move(unreg)));
  for (const auto& m : info.media) {
    // Only what belongs to this machine goes; a user's disk or disc image stays where it is.
    if (!owned_medium(m.medium, info.cfg_file, data_disk)) continue;
    // VirtualBox is asked first, so its own list of media forgets the disk as well. The plain
    // removal below then takes a file it left behind and ignores one already gone.
    std::vector<std::string> close{"closemedium", "disk", m.medium, "--delete"};
    auto closed = co_await run_vboxmanage(path, std::move(close));
    (void)closed;
    auto rm = [file = stdfs::path(m.medium)] {
      std::error_code ec;
      stdfs::remove(file, ec);
    };
    co_await rt::blocking(std::move(rm));
  }
  const auto folder = stdfs::path(info.cfg_file).parent_path();
  const auto leaf = folder.filename().string();
  // The whole folder goes only if its own name starts with "PEXIL-": "/vms/PEXIL-a/PEXIL-a.vbox"
  // removes "/vms/PEXIL-a", while "/home/vm/x.vbox" leaves "/home/vm" in place.
  if (!info.cfg_file.empty() && !folder.empty() && leaf.rfind("PEXIL-", 0) == 0) {
    auto rm = [folder] { remove_all_quiet(folder); };
    co_await rt::blocking(std::move(rm));
  }
  co_return Status{};
}

bool machine_folder_name_ok(std::string_view machine) {
  // The name is joined to a base folder and the result deleted with all its content, so separators
  // and ".." are refused; what passes stays a direct child of the base.
  return machine.size() >= 6 && machine.substr(0, 6) == "PEXIL-" && machine.find('/') == std::string_view::npos &&
         machine.find('\\') == std::string_view::npos && machine.find("..") == std::string_view::npos;
}

// Tries the machine's folder under the data folder's machines and under VirtualBox's default
// folder. A name that fails the check ends it quietly, and if the command fails only the first
// place is tried.
rt::Task<void> remove_machine_folder(stdfs::path path, std::string machine) {
  if (!machine_folder_name_ok(machine)) co_return;
  std::vector<stdfs::path> bases;
  if (auto dir = vms_dir()) bases.push_back(*dir);
  std::vector<std::string> args{"list", "systemproperties"};
  auto out = co_await run_vboxmanage(std::move(path), std::move(args));
  if (out) {
    constexpr std::string_view kKey = "Default machine folder:";
    for (auto line : output_lines(*out)) {
      if (line.substr(0, kKey.size()) != kKey) continue;
      // The value is padded with blanks after the colon, so it is trimmed before use.
      auto v = text::trim(line.substr(kKey.size()));
      if (!v.empty()) bases.emplace_back(std::string(v));
      break;
    }
  }
  for (const auto& base : bases) {
    auto rm = [dir = base / machine] {
      std::error_code ec;
      // symlink_status does not follow links: a link with the machine's name is left alone, and so
      // is a folder that does not exist.
      if (stdfs::is_directory(stdfs::symlink_status(dir, ec))) remove_all_quiet(dir);
    };
    co_await rt::blocking(std::move(rm));
  }
}

}  // namespace pexil::virtualbox
