// The Hypervisor's machines, power, settings, guest properties and port forwards.
#include "pexil/virtualbox/hypervisor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include <asio/experimental/awaitable_operators.hpp>

#include "pexil/base/clock.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/hostfacts.hpp"
#include "pexil/platform/vbox_programs.hpp"
#include "vboxmanage_run.hpp"

namespace pexil::virtualbox {

using namespace std::chrono_literals;

// Paused and stuck count as up because such a machine has not ended, so shutdown still has work to
// do on it. Any other word, such as "poweroff" or "saved", reads as down.
bool machine_up(std::string_view state) {
  return state == "running" || state == "paused" || state == kStuckState;
}

// Nothing is kept in the object: the lookup is done again on each call, so a VirtualBox installed
// in the meantime can be found by the next command.
std::optional<stdfs::path> Hypervisor::location() const {
  return platform::find_vbox_program("VBoxManage", platform::host_root());
}

// The commands of this class go through here, apart from open_window. With no VBoxManage on the
// host it ends with the code NEED_VIRTUALBOX before a process is started, and callers can test for
// that code.
rt::Task<Result<std::string>> Hypervisor::run(std::vector<std::string> args) const {
  auto path = location();
  if (!path) co_return fail_coded("NEED_VIRTUALBOX", "未检测到 VirtualBox");
  co_return co_await run_vboxmanage(std::move(*path), std::move(args));
}

// Drops the output but not the error: a failed run leaves the coroutine at the await, so the empty
// Status is reached on success alone.
rt::Task<Status> Hypervisor::run_discard(std::vector<std::string> args) const {
  PEXIL_CO_AWAIT(std::ignore, run(std::move(args)));
  co_return Status{};
}

// The machine-readable form prints key=value lines, which state, cpus, memory, guest_width and
// engine each search for their own key. Each of them runs the command afresh, so two answers may
// come from different moments.
rt::Task<Result<std::string>> Hypervisor::machine_info(std::string machine) const {
  std::vector<std::string> args{"showvminfo", std::move(machine), "--machinereadable"};
  co_return co_await run(std::move(args));
}

// ---- machines ----

rt::Task<Result<std::string>> Hypervisor::version() const {
  std::vector<std::string> args{"--version"};
  PEXIL_CO_AWAIT(auto out, run(std::move(args)));
  // The vendor's wrapper prints its warning about a missing kernel driver ahead of the
  // version, which is the last line.
  const auto trimmed = text::trim_unicode(out);
  // Trimming comes first because the output ends in a newline, and rfind would otherwise find that
  // one and leave an empty string. With "WARNING: x\n7.2.0r1\n" the trimmed text splits at the one
  // newline left and gives "7.2.0r1"; a single line has none and is taken whole.
  const auto nl = trimmed.rfind('\n');
  co_return std::string(text::trim_unicode(nl == std::string_view::npos ? trimmed : trimmed.substr(nl + 1)));
}

rt::Task<Result<std::vector<std::string>>> Hypervisor::running() const {
  std::vector<std::string> args{"list", "runningvms"};
  PEXIL_CO_AWAIT(auto out, run(std::move(args)));
  co_return parse_running_vms(out);
}

// A command that fails is returned as an error and not as false, so the caller can tell "not
// registered" from "could not ask". Names must match exactly, letter case included.
rt::Task<Result<bool>> Hypervisor::registered(std::string machine) const {
  std::vector<std::string> args{"list", "vms"};
  PEXIL_CO_AWAIT(auto out, run(std::move(args)));
  for (auto line : output_lines(out))
    if (parse_quoted(line) == machine) co_return true;
  co_return false;
}

rt::Task<Listing> Hypervisor::listing() const {
  using namespace asio::experimental::awaitable_operators;
  Listing l;
  std::vector<std::string> running_args{"list", "runningvms"};
  std::vector<std::string> registered_args{"list", "vms"};
  // Both commands run at the same time and the await ends when both have answered. A failed Result
  // is an ordinary value here, not an exception, so one failure does not cancel the other command.
  auto both = run(std::move(running_args)) && run(std::move(registered_args));
  auto [run_out, reg_out] = co_await std::move(both);
  // There is no error to return: a list whose command failed keeps the value Listing gave it, and
  // the other one is still filled in.
  if (run_out) l.running = parse_running_vms(*run_out);
  if (reg_out) l.registered = parse_running_vms(*reg_out);
  co_return l;
}

// One "list runningvms" answers for all entries, where asking for each machine's state would start
// a process per entry. If it fails the count is 0.
rt::Task<std::size_t> Hypervisor::count_running(std::vector<app::VmEntry> vms) const {
  auto r = co_await running();
  if (!r) co_return std::size_t{0};
  const std::vector<std::string> names = std::move(*r);
  co_return static_cast<std::size_t>(std::ranges::count_if(
      vms, [&](const app::VmEntry& v) { return std::ranges::find(names, v.machine) != names.end(); }));
}

rt::Task<Result<std::string>> Hypervisor::state(std::string machine) const {
  PEXIL_CO_AWAIT(auto out, machine_info(std::move(machine)));
  auto v = machine_readable_value(out, "VMState=");
  // Output without a VMState line is an error, so shutdown does not mistake an unknown state for a
  // machine that is down.
  if (!v) co_return fail("无法读取虚拟机状态");
  co_return std::move(*v);
}

rt::Task<std::optional<std::uint32_t>> Hypervisor::cpus(std::string machine) const {
  auto out = co_await machine_info(std::move(machine));
  // The error is dropped on purpose of the return type: the caller sees nullopt when the machine
  // cannot be asked. memory and guest_width do the same.
  if (!out) co_return std::nullopt;
  co_return parse_u32_key(*out, "cpus=");
}

rt::Task<std::optional<std::uint32_t>> Hypervisor::memory(std::string machine) const {
  auto out = co_await machine_info(std::move(machine));
  if (!out) co_return std::nullopt;
  co_return parse_u32_key(*out, "memory=");
}

rt::Task<std::optional<std::int32_t>> Hypervisor::guest_width(std::string machine) const {
  auto out = co_await machine_info(std::move(machine));
  if (!out) co_return std::nullopt;
  co_return parse_video_mode_width(*out);
}

// Finds the log through the settings file: CfgFile "/vms/a/a.vbox" leads to
// "/vms/a/Logs/VBox.log". Each step that fails, from the command to reading the log, gives "-".
rt::Task<std::string> Hypervisor::engine(std::string machine) const {
  auto out = co_await machine_info(std::move(machine));
  if (!out) co_return "-";
  auto cfg = machine_readable_value(*out, "CfgFile=");
  if (!cfg) co_return "-";
  const stdfs::path settings(*cfg);
  if (!settings.has_parent_path()) co_return "-";
  auto job = [log = settings.parent_path() / "Logs" / "VBox.log"] { return fs::read_file(log); };
  // Reading the file blocks, so it is handed to rt::blocking and does not hold up the other
  // coroutines. The job owns its copy of the path.
  auto text = co_await rt::blocking(std::move(job));
  if (!text) co_return "-";
  co_return engine_in_log(text::to_utf8_lossy(*text));
}

namespace {

// Where clones and imports go: the data folder's "vms" folder, or VirtualBox's own machine
// folder for the default data folder.
void place_in_data_folder(std::vector<std::string>& args) {
  if (auto dir = app::vms_dir()) {
    args.push_back("--basefolder");
    args.push_back(dir->string());
  }
}

}  // namespace

// Mode "machine" copies the current state without the snapshots, and --register makes the clone
// known to VirtualBox, so later commands can find it by name.
rt::Task<Status> Hypervisor::clone(std::string source, std::string name) const {
  std::vector<std::string> args{"clonevm", std::move(source), "--name", std::move(name), "--register", "--mode",
                                "machine"};
  place_in_data_folder(args);
  co_return co_await run_discard(std::move(args));
}

rt::Task<Status> Hypervisor::import_appliance(stdfs::path file, std::string name, std::uint32_t cpus,
                                              std::uint32_t memory_mb) const {
  // "--vsys 0" picks the first virtual system in the appliance, and the options after it apply to
  // that one. The base folder appended below belongs to it too, so it has to come after --vsys.
  std::vector<std::string> args = {"import",   file.string(),         "--vsys",   "0",
                                   "--vmname", std::move(name),       "--cpus",   std::to_string(cpus),
                                   "--memory", std::to_string(memory_mb)};
  place_in_data_folder(args);
  co_return co_await run_discard(std::move(args));
}

// Throws the saved state away, so the next start boots the guest afresh, and whatever lived only
// in its memory is lost.
rt::Task<Status> Hypervisor::discard_state(std::string machine) const {
  std::vector<std::string> args{"discardstate", std::move(machine)};
  co_return co_await run_discard(std::move(args));
}

// ---- power ----

rt::Task<Status> Hypervisor::start(std::string machine, bool window) const {
  std::vector<std::string> args{"startvm", std::move(machine), "--type", window ? "gui" : "headless"};
  co_return co_await run_discard(std::move(args));
}

// Starts the VirtualBoxVM program that lies beside VBoxManage and does not wait for it. Nothing is
// reported back: without VirtualBox it returns quietly, and a failed spawn is ignored.
void Hypervisor::open_window(const std::string& machine) const {
  auto tool = location();
  if (!tool) return;
  proc::Spec s;
  s.program = (tool->parent_path() / "VirtualBoxVM").string();
  s.args = {"--startvm", machine};
  auto r = proc::spawn_detached(s);
  (void)r;
}

// Works like the reset button of a real computer: the guest gets no chance to close its files.
rt::Task<Status> Hypervisor::reset(std::string machine) const {
  std::vector<std::string> args{"controlvm", std::move(machine), "reset"};
  co_return co_await run_discard(std::move(args));
}

// Asks the guest to shut down, polls until it is down, and cuts the power if it does not react. A
// machine that is already down counts as success. The polling can take kShutdownPolls times two
// seconds, plus the time of the commands.
rt::Task<Status> Hypervisor::shutdown(std::string machine) const {
  PEXIL_CO_AWAIT(auto now_state, state(machine));
  if (!machine_up(now_state)) co_return Status{};
  // A stuck guest reacts to nothing: its power is cut at once.
  if (now_state != kStuckState) {
    if (now_state == "paused") {
      // A paused guest hears neither request; resumed, it can shut down cleanly.
      std::vector<std::string> resume{"controlvm", machine, "resume"};
      auto resumed = co_await run(std::move(resume));
      (void)resumed;
    }
    // TRANSIENT makes VirtualBox drop the property once the machine is off; without it the next
    // boot would find the old request and could shut down again. The result is ignored, because
    // the power button and the polling follow anyway.
    std::vector<std::string> ask{"guestproperty", "set", machine, std::string(kShutdownKey), "1", "--flags", "TRANSIENT"};
    auto asked = co_await run(std::move(ask));
    (void)asked;
    // A second way to ask, for a guest in which nothing reads the property.
    std::vector<std::string> button{"controlvm", machine, "acpipowerbutton"};
    auto pressed = co_await run(std::move(button));
    (void)pressed;
    for (int round = 0; round < kShutdownPolls; ++round) {
      co_await sleep_for(2s);
      // A state that cannot be read is not taken as down; the loop just tries again in the next
      // round.
      auto now = co_await state(machine);
      if (now && !machine_up(*now)) co_return Status{};
    }
  }
  // Reached at once for a stuck guest, otherwise only after all polls have found the machine up or
  // unreadable.
  std::vector<std::string> off{"controlvm", machine, "poweroff"};
  auto cut = co_await run(std::move(off));
  co_await sleep_for(2s);
  if (cut) co_return Status{};
  // The guest may have gone down by itself between the last poll and the poweroff, which then
  // fails. So the state decides, and the poweroff's error is returned only if the machine is still
  // up or cannot be read.
  auto after = co_await state(machine);
  if (after && !machine_up(*after)) co_return Status{};
  co_return std::unexpected(std::move(cut).error());
}

rt::Task<Status> Hypervisor::video_mode_hint(std::string machine, std::uint32_t width, std::uint32_t height) const {
  // The last argument is the colour depth in bits. controlvm talks to a running machine, and the
  // guest needs the Guest Additions to follow the hint.
  std::vector<std::string> args{"controlvm", std::move(machine), "setvideomodehint", std::to_string(width),
                                std::to_string(height), "32"};
  co_return co_await run_discard(std::move(args));
}

// ---- settings ----

rt::Task<Status> Hypervisor::modify(std::string machine, MachineSettings s) const {
  // All changes go into one modifyvm call. A flag that is false or a value that is not set adds no
  // option, so that setting stays as it is and is not switched off.
  std::vector<std::string> args{"modifyvm", std::move(machine)};
  auto add = [&args](std::string_view option, std::string value) {
    args.emplace_back(option);
    args.push_back(std::move(value));
  };
  if (s.nat_adapter) add("--nic1", "nat");
  if (s.clipboard_both_ways) add("--clipboard-mode", "bidirectional");
  if (s.no_drag_and_drop) add("--draganddrop", "disabled");
  // Lets the guest reach services that listen only on the host's loopback address. The 1 at the
  // end is the adapter number, the same adapter that --nic1 sets to NAT.
  if (s.reach_host_loopback) add("--nat-localhostreachable1", "on");
  if (s.cpus) add("--cpus", std::to_string(*s.cpus));
  if (s.memory_mb) add("--memory", std::to_string(*s.memory_mb));
  co_return co_await run_discard(std::move(args));
}

// Two layers of answer: the Result fails when the command does, while the optional inside is what
// parse_extra_data makes of the output. VBoxManage also succeeds for a key that has no value.
rt::Task<Result<std::optional<std::string>>> Hypervisor::extra_data(std::string machine, std::string key) const {
  std::vector<std::string> args{"getextradata", std::move(machine), std::move(key)};
  PEXIL_CO_AWAIT(auto out, run(std::move(args)));
  co_return parse_extra_data(out);
}

rt::Task<Status> Hypervisor::set_extra_data(std::string machine, std::string key, std::string value) const {
  std::vector<std::string> args{"setextradata", std::move(machine), std::move(key), std::move(value)};
  co_return co_await run_discard(std::move(args));
}

rt::Task<Status> Hypervisor::clear_extra_data(std::string machine, std::string key) const {
  // Called without a value, setextradata deletes the key.
  std::vector<std::string> args{"setextradata", std::move(machine), std::move(key)};
  co_return co_await run_discard(std::move(args));
}

// ---- guest properties ----

rt::Task<std::optional<std::string>> Hypervisor::guest_property(std::string machine, std::string key) const {
  std::vector<std::string> args{"guestproperty", "get", std::move(machine), std::move(key)};
  auto out = co_await run(std::move(args));
  // For the caller a failed command looks like a property that is not set.
  if (!out) co_return std::nullopt;
  co_return parse_guest_property(*out);
}

rt::Task<Status> Hypervisor::set_guest_property(std::string machine, std::string key, std::string value,
                                                PropertyFlags flags) const {
  std::vector<std::string> args{"guestproperty", "set", std::move(machine), std::move(key), std::move(value)};
  if (flags != PropertyFlags::none) {
    args.push_back("--flags");
    // TRANSIENT properties vanish when the machine goes off; RDONLYGUEST ones can be read but not
    // changed by the guest. Any flag other than none and transient ends up as RDONLYGUEST, so a
    // new one needs its own case here.
    args.push_back(flags == PropertyFlags::transient ? "TRANSIENT" : "RDONLYGUEST");
  }
  co_return co_await run_discard(std::move(args));
}

rt::Task<Status> Hypervisor::unset_guest_property(std::string machine, std::string key) const {
  std::vector<std::string> args{"guestproperty", "unset", std::move(machine), std::move(key)};
  co_return co_await run_discard(std::move(args));
}

rt::Task<Result<std::map<std::string, std::string>>> Hypervisor::guest_properties(std::string machine,
                                                                                   std::string pattern) const {
  std::vector<std::string> args{"guestproperty", "enumerate", std::move(machine), "--patterns", std::move(pattern)};
  PEXIL_CO_AWAIT(const auto listed, run(std::move(args)));
  co_return parse_guest_properties(listed);
}

// ---- port forwards ----

rt::Task<Status> Hypervisor::add_port_forward(std::string machine, PortForward f) const {
  std::vector<std::string> args{"modifyvm", std::move(machine), "--natpf1",
                                fmt::format("{},tcp,{},{},,{}", f.name, f.host_ip, f.host_port, f.guest_port)};
  co_return co_await run_discard(std::move(args));
}

rt::Task<Status> Hypervisor::remove_port_forward(std::string machine, std::string name) const {
  // The name is the one given to add_port_forward. Both use modifyvm, which changes the stored
  // settings and is refused while the machine runs.
  std::vector<std::string> args{"modifyvm", std::move(machine), "--natpf1", "delete", std::move(name)};
  co_return co_await run_discard(std::move(args));
}

}  // namespace pexil::virtualbox
