// The Hypervisor's snapshots, media and shared folders, and taking a machine out of
// VirtualBox. None of these log or report progress; their callers do.
#include <chrono>

#include "pexil/base/clock.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "vboxmanage_run.hpp"

namespace pexil::virtualbox {

namespace {

// An existing directory is no error for create_directories, so repeated disks in one folder pass.
// The error_code overload turns a failure into a returned Status instead of an exception.
Status make_dirs(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error(proc::os_error_text(ec.value())));
  return {};
}

// Best effort: a deletion that stops halfway leaves the rest behind, and the caller does not learn
// of it.
void remove_all_quiet(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
}

}  // namespace

// Index 0 is the machine's first controller. The data disk's attach, detach and lookup all resolve
// its name through here, so they address the same slot.
rt::Task<Result<std::string>> Hypervisor::storage_controller(std::string machine) const {
  PEXIL_CO_AWAIT(auto out, machine_info(std::move(machine)));
  auto v = machine_readable_value(out, "storagecontrollername0=");
  if (!v) co_return fail("读不到虚拟机的磁盘控制器");
  co_return std::move(*v);
}

// ---- snapshots ----

rt::Task<Status> Hypervisor::take_snapshot(std::string machine, std::string name) const {
  std::vector<std::string> args{"snapshot", std::move(machine), "take", std::move(name)};
  co_return co_await run_discard(std::move(args));
}

rt::Task<Status> Hypervisor::restore_snapshot(std::string machine, std::string name) const {
  std::vector<std::string> args{"snapshot", std::move(machine), "restore", std::move(name)};
  co_return co_await run_discard(std::move(args));
}

// ---- media ----

rt::Task<Status> Hypervisor::create_disk(stdfs::path file, std::uint32_t size_mb) const {
  auto job = [dir = file.parent_path()] { return make_dirs(dir); };
  PEXIL_CO_AWAIT(std::ignore, rt::blocking(std::move(job)));
  // VBoxManage takes --size in megabytes, so 20480 gives a 20 GiB disk. "Standard" is the
  // dynamically allocated variant: the file starts small and grows as the guest writes.
  std::vector<std::string> args{"createmedium", "disk", "--filename", file.string(), "--size",
                                std::to_string(size_mb), "--variant", "Standard"};
  co_return co_await run_discard(std::move(args));
}

// Puts the disk in the data slot: port 1, device 0 of the first controller. The port count is set
// to 2 first because port 1 has to exist before anything can be attached to it. "writethrough"
// keeps the disk out of snapshots, so restore_snapshot rolls back the machine without rolling back
// the data on this disk.
rt::Task<Status> Hypervisor::attach_disk(std::string machine, stdfs::path file) const {
  PEXIL_CO_AWAIT(auto ctl, storage_controller(machine));
  std::vector<std::string> ports{"storagectl", machine, "--name", ctl, "--portcount", "2"};
  PEXIL_CO_AWAIT(std::ignore, run_discard(std::move(ports)));
  std::vector<std::string> attach{"storageattach", machine,       "--storagectl", ctl,    "--port",
                                  "1",             "--device",    "0",            "--type", "hdd",
                                  "--medium",      file.string(), "--mtype",      "writethrough"};
  co_return co_await run_discard(std::move(attach));
}

// Only empties the slot; the disk stays registered and its file stays on the host until
// delete_disk is called.
rt::Task<Status> Hypervisor::detach_disk(std::string machine) const {
  PEXIL_CO_AWAIT(auto ctl, storage_controller(machine));
  std::vector<std::string> args{"storageattach", std::move(machine), "--storagectl", ctl, "--port", "1", "--device", "0",
                                "--medium", "none"};
  co_return co_await run_discard(std::move(args));
}

// A failed query comes back as an error, so an empty optional means that the slot was read and is
// empty.
rt::Task<Result<std::optional<std::string>>> Hypervisor::data_disk(std::string machine) const {
  PEXIL_CO_AWAIT(auto ctl, storage_controller(machine));
  PEXIL_CO_AWAIT(auto out, machine_info(std::move(machine)));
  co_return parse_data_slot(out, ctl);
}

// Whether "list hdds" names the file among VirtualBox's registered disks (letter case
// ignored, as Windows paths compare). None when the listing cannot be had.
rt::Task<std::optional<bool>> Hypervisor::registered_medium(stdfs::path file) const {
  std::vector<std::string> args{"list", "hdds"};
  auto out = co_await run(std::move(args));
  if (!out) co_return std::nullopt;
  std::error_code ec;
  auto abs = stdfs::absolute(file, ec);
  // Both sides are normalised before comparing, so "/data/x/../D.vdi" matches "/data/d.vdi". Two
  // files differing only in case count as one here, which errs towards "registered" and so makes
  // delete_disk keep the file.
  const std::string want = text::to_lower_ascii((ec ? file : abs).lexically_normal().string());
  constexpr std::string_view kLocation = "Location:";
  for (auto line : output_lines(*out)) {
    if (line.substr(0, kLocation.size()) != kLocation) continue;
    auto loc = text::trim_unicode(line.substr(kLocation.size()));
    if (text::to_lower_ascii(stdfs::path(std::string(loc)).lexically_normal().string()) == want) co_return true;
  }
  co_return false;
}

// Lets VirtualBox close and delete the disk, and falls back to removing the file itself only if
// that fails. A disk whose file is already gone counts as deleted.
rt::Task<Status> Hypervisor::delete_disk(stdfs::path file) const {
  std::vector<std::string> args{"closemedium", "disk", file.string(), "--delete"};
  auto closed = co_await run(std::move(args));
  if (closed) co_return Status{};
  auto exists = [file] {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is missing still counts as
    // present.
    auto st = stdfs::symlink_status(file, ec);
    return !ec && stdfs::exists(st);
  };
  const bool present = co_await rt::blocking(exists);
  if (!present) co_return Status{};
  // VirtualBox refused to close it. Remove the file only when VirtualBox does not hold the
  // disk at all; a disk still registered (attached to a machine, say) keeps its file.
  auto registered = co_await registered_medium(file);
  // An unreadable listing is treated like a registered disk: the file is kept and the error from
  // closemedium is returned.
  if (!registered || *registered) co_return std::unexpected(std::move(closed).error());
  auto remove = [file = std::move(file)]() -> Status {
    std::error_code ec;
    // remove returns false without an error when the file has vanished in the meantime; that is
    // success too.
    if (!stdfs::remove(file, ec) && ec) return std::unexpected(Error(proc::os_error_text(ec.value())));
    return {};
  };
  co_return co_await rt::blocking(std::move(remove));
}

// The slots are read once, then emptied one by one. The first failure ends the loop with an error,
// and slots emptied before it stay empty.
rt::Task<Result<std::vector<std::string>>> Hypervisor::detach_foreign_media(std::string machine,
                                                                          std::string data_disk) const {
  PEXIL_CO_AWAIT(auto out, machine_info(machine));
  const auto info = parse_machine_media(out);
  std::vector<std::string> detached;
  for (const auto& m : info.media) {
    if (owned_medium(m.medium, info.cfg_file, data_disk)) continue;
    std::vector<std::string> args{"storageattach", machine, "--storagectl", m.controller, "--port", m.port,
                                  "--device", m.device, "--medium", "none"};
    PEXIL_CO_AWAIT(std::ignore, run_discard(std::move(args)));
    detached.push_back(m.medium);
  }
  co_return detached;
}

// ---- shared folders ----

rt::Task<Result<std::vector<SharedFolder>>> Hypervisor::shared_folders(std::string machine) const {
  PEXIL_CO_AWAIT(auto out, machine_info(std::move(machine)));
  co_return parse_shared_folders(out);
}

rt::Task<Status> Hypervisor::add_shared_folder(std::string machine, std::string name, std::string host_folder,
                                               std::string mount_point) const {
  std::vector<std::string> args{"sharedfolder", "add", std::move(machine), "--name", std::move(name),
                                "--hostpath", std::move(host_folder), "--automount", "--auto-mount-point",
                                std::move(mount_point)};
  co_return co_await run_discard(std::move(args));
}

rt::Task<Status> Hypervisor::remove_shared_folder(std::string machine, std::string name) const {
  std::vector<std::string> args{"sharedfolder", "remove", std::move(machine), "--name", std::move(name)};
  co_return co_await run_discard(std::move(args));
}

// ---- taking a machine out ----

rt::Task<Status> Hypervisor::unregister(std::string machine) const {
  using namespace std::chrono_literals;
  // Up to five attempts with 3 seconds between them, so at most 12 seconds of pauses. A failed
  // command may still have taken the machine out, hence the look at the registration after each
  // pause; if that look itself fails, the next attempt goes ahead. Since --delete also removes
  // attached disks, detach_foreign_media has to come first.
  Error last;
  for (int attempt = 1;; ++attempt) {
    std::vector<std::string> args{"unregistervm", machine, "--delete"};
    auto r = co_await run(std::move(args));
    if (r) co_return Status{};
    last = std::move(r).error();
    if (attempt == 5) co_return std::unexpected(std::move(last));
    co_await sleep_for(3s);
    auto still = co_await registered(machine);
    if (still && !*still) co_return Status{};
  }
}

rt::Task<Status> Hypervisor::force_delete(std::string machine, std::string data_disk) const {
  // Read before unregistering, because afterwards VirtualBox no longer knows the machine by name.
  // If the read fails, the empty text yields no media and no settings path, so the machine is
  // unregistered but no files are deleted.
  auto out = co_await machine_info(machine);
  const auto info = parse_machine_media(out ? std::string_view(*out) : std::string_view());
  // Without --delete VirtualBox removes no files itself, leaving the choice to the ownership check
  // below. This also releases the media, which cannot be closed while attached. If it fails,
  // nothing is deleted.
  std::vector<std::string> unreg{"unregistervm", machine};
  PEXIL_CO_AWAIT(std::ignore, run_discard(std::move(unreg)));
  for (const auto& m : info.media) {
    // Only what belongs to this machine goes; a user's disk or disc image stays where it is.
    if (!owned_medium(m.medium, info.cfg_file, data_disk)) continue;
    std::vector<std::string> close{"closemedium", "disk", m.medium, "--delete"};
    auto closed = co_await run(std::move(close));
    (void)closed;
    // Runs whether or not closemedium succeeded; after a success the file is already gone and this
    // does nothing.
    auto rm = [file = stdfs::path(m.medium)] {
      std::error_code ec;
      stdfs::remove(file, ec);
    };
    co_await rt::blocking(std::move(rm));
  }
  const auto folder = stdfs::path(info.cfg_file).parent_path();
  const auto leaf = folder.filename().string();
  // "/vms/PEXIL-7/PEXIL-7.vbox" has the leaf "PEXIL-7", so that folder goes with everything left
  // in it; "/home/u/box/a.vbox" has the leaf "box" and its folder stays.
  if (!info.cfg_file.empty() && !folder.empty() && leaf.rfind("PEXIL-", 0) == 0) {
    auto rm = [folder] { remove_all_quiet(folder); };
    co_await rt::blocking(std::move(rm));
  }
  co_return Status{};
}

rt::Task<void> Hypervisor::remove_machine_folder(std::string machine) const {
  // Has to come before any path is built: joining an absolute name would replace the base folder,
  // and ".." would climb out of it.
  if (!machine_folder_name_ok(machine)) co_return;
  std::vector<stdfs::path> bases;
  if (auto dir = app::vms_dir()) bases.push_back(*dir);
  std::vector<std::string> args{"list", "systemproperties"};
  auto out = co_await run(std::move(args));
  if (out) {
    constexpr std::string_view kKey = "Default machine folder:";
    for (auto line : output_lines(*out)) {
      if (line.substr(0, kKey.size()) != kKey) continue;
      // Only the ends are trimmed, so a folder such as "/home/u/VirtualBox VMs" keeps its inner
      // space.
      auto v = text::trim(line.substr(kKey.size()));
      if (!v.empty()) bases.emplace_back(std::string(v));
      break;
    }
  }
  for (const auto& base : bases) {
    auto rm = [dir = base / machine] {
      std::error_code ec;
      // A symbolic link to a directory is not a directory to symlink_status, so it is left alone,
      // as is a missing folder.
      if (stdfs::is_directory(stdfs::symlink_status(dir, ec))) remove_all_quiet(dir);
    };
    co_await rt::blocking(std::move(rm));
  }
}

}  // namespace pexil::virtualbox
