#include "pexil/virtualbox/disks.hpp"

#include <fmt/format.h>

#include <chrono>

#include "pexil/app/state.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/virtualbox/vboxmanage.hpp"

namespace pexil::virtualbox {

std::string new_vm_id() {
  std::uint32_t v = 0;
  crypto::random_bytes(&v, sizeof v);
  return fmt::format("{:08x}", v);
}


stdfs::path data_disk_path(std::string_view id) {
  return app::data_dir() / "disks" / (std::string(id) + "-data.vdi");
}

std::optional<stdfs::path> vms_dir() {
  auto dir = app::data_dir();
  if (dir.lexically_normal() == app::default_data_dir().lexically_normal()) return std::nullopt;
  return dir / "vms";
}

namespace {

Status make_dirs(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error(proc::os_error_text(ec.value())));
  return {};
}

}  // namespace

rt::Task<Status> clone_vm(stdfs::path path, std::string source, std::string name) {
  std::vector<std::string> args{"clonevm", std::move(source), "--name", std::move(name), "--register", "--mode",
                                "machine"};
  if (auto dir = vms_dir()) {
    args.push_back("--basefolder");
    args.push_back(dir->string());
  }
  co_return co_await run_vboxmanage_discard(std::move(path), std::move(args));
}

rt::Task<Status> create_data_disk(stdfs::path path, stdfs::path file, std::uint32_t size_mb) {
  auto job = [dir = file.parent_path()] { return make_dirs(dir); };
  PEXIL_CO_AWAIT(std::ignore, rt::blocking(std::move(job)));
  std::vector<std::string> args{"createmedium", "disk", "--filename", file.string(), "--size",
                                std::to_string(size_mb), "--variant", "Standard"};
  co_return co_await run_vboxmanage_discard(std::move(path), std::move(args));
}

rt::Task<Status> attach_disk(stdfs::path path, std::string machine, stdfs::path file) {
  PEXIL_CO_AWAIT(auto ctl, storage_controller(path, machine));
  std::vector<std::string> ports{"storagectl", machine, "--name", ctl, "--portcount", "2"};
  PEXIL_CO_AWAIT(std::ignore, run_vboxmanage_discard(path, std::move(ports)));
  std::vector<std::string> attach{"storageattach", machine,       "--storagectl", ctl,    "--port",
                                  "1",             "--device",    "0",            "--type", "hdd",
                                  "--medium",      file.string(), "--mtype",      "writethrough"};
  co_return co_await run_vboxmanage_discard(std::move(path), std::move(attach));
}

rt::Task<Status> take_snapshot(stdfs::path path, std::string machine, std::string name) {
  std::vector<std::string> args{"snapshot", std::move(machine), "take", std::move(name)};
  co_return co_await run_vboxmanage_discard(std::move(path), std::move(args));
}

rt::Task<Status> unregister_vm(stdfs::path path, std::string machine) {
  using namespace std::chrono_literals;
  Error last;
  for (int run = 1;; ++run) {
    std::vector<std::string> args{"unregistervm", machine, "--delete"};
    auto r = co_await run_vboxmanage(path, std::move(args));
    if (r) co_return Status{};
    last = std::move(r).error();
    if (run == 5) co_return std::unexpected(std::move(last));
    co_await sleep_for(3s);
    auto still = co_await registered_vms(path, machine);
    if (still && !*still) co_return Status{};
  }
}

namespace {

// Whether "list hdds" names the file among VirtualBox's registered disks (letter case
// ignored, as Windows paths compare). None when the listing cannot be had.
rt::Task<std::optional<bool>> registered_medium(stdfs::path path, stdfs::path file) {
  std::vector<std::string> args{"list", "hdds"};
  auto out = co_await run_vboxmanage(std::move(path), std::move(args));
  if (!out) co_return std::nullopt;
  std::error_code ec;
  auto abs = stdfs::absolute(file, ec);
  const std::string want = text::to_lower_ascii((ec ? file : abs).lexically_normal().string());
  constexpr std::string_view kLocation = "Location:";
  for (auto line : output_lines(*out)) {
    if (line.substr(0, kLocation.size()) != kLocation) continue;
    auto loc = text::trim_unicode(line.substr(kLocation.size()));
    if (text::to_lower_ascii(stdfs::path(std::string(loc)).lexically_normal().string()) == want) co_return true;
  }
  co_return false;
}

}  // namespace

rt::Task<Status> delete_medium(stdfs::path path, stdfs::path file) {
  std::vector<std::string> args{"closemedium", "disk", file.string(), "--delete"};
  auto closed = co_await run_vboxmanage(path, std::move(args));
  if (closed) co_return Status{};
  auto exists = [file] {
    std::error_code ec;
    auto st = stdfs::symlink_status(file, ec);
    return !ec && stdfs::exists(st);
  };
  const bool present = co_await rt::blocking(exists);
  if (!present) co_return Status{};
  // VirtualBox refused to close it. Remove the file only when VirtualBox does not hold the
  // disk at all; a disk still registered (attached to a machine, say) keeps its file.
  auto registered = co_await registered_medium(std::move(path), file);
  if (!registered || *registered) co_return std::unexpected(std::move(closed).error());
  auto remove = [file = std::move(file)]() -> Status {
    std::error_code ec;
    if (!stdfs::remove(file, ec) && ec) return std::unexpected(Error(proc::os_error_text(ec.value())));
    return {};
  };
  co_return co_await rt::blocking(std::move(remove));
}

}  // namespace pexil::virtualbox
