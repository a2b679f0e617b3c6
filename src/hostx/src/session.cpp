// The per-machine bridge session: its registry, vms.txt, the session task and the launcher key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pexil/api/session.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/hostx/commands.hpp"
#include "pexil/hostx/config_texts.hpp"
#include "pexil/hostx/hostexec.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/hostx/startup.hpp"
#include "pexil/hostx/threads.hpp"
#include "pexil/hostx/vm_ssh.hpp"
#include "pexil/platform/launch.hpp"
#include "pexil/platform/sysproxy.hpp"
#include "pexil/virtualbox/vboxmanage.hpp"

namespace pexil::hostx {

namespace {

std::mutex g_sessions_mu;
// Never destroyed, like the other records below: a straggler of the exit still finds them.
std::map<std::string, HostxSession, std::less<>>& sessions() {
  static auto* m = new std::map<std::string, HostxSession, std::less<>>();
  return *m;
}
std::mutex g_running_mu;
std::set<std::string, std::less<>>& running() {
  static auto* s = new std::set<std::string, std::less<>>();
  return *s;
}

std::mutex g_check_mu;
std::function<bool(const std::string&)> g_running_check;

std::string clean_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(name[i + 1]) >= 0x80) {
      out += ' ';  // U+0080..U+009F
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

Timing& timing() {
  static Timing t;
  return t;
}

void set_status(std::string_view id, std::string_view status, std::string_view why) {
  {
    std::lock_guard lk(g_sessions_mu);
    if (quitting()) return;
    auto& r = sessions()[std::string(id)];
    r.status = status;
    r.why = why;
    r.mount.clear();
    r.port = 0;
    r.active.reset();
  }
  write_vm_list();
}

void set_ready(std::string_view id, std::uint16_t port, std::string mount, Counter active) {
  {
    std::lock_guard lk(g_sessions_mu);
    if (quitting()) return;
    auto& r = sessions()[std::string(id)];
    r.status = "ok";
    r.why.clear();
    r.mount = std::move(mount);
    r.port = port;
    r.active = std::move(active);
  }
  write_vm_list();
}

std::optional<HostxSession> session_of(std::string_view id) {
  std::lock_guard lk(g_sessions_mu);
  auto it = sessions().find(id);
  if (it == sessions().end()) return std::nullopt;
  return it->second;
}

void forget_sessions() {
  {
    std::lock_guard lk(g_sessions_mu);
    sessions().clear();
  }
  write_vm_list();
}

bool task_running(std::string_view id) {
  std::lock_guard lk(g_running_mu);
  return running().contains(id);
}

std::optional<std::tuple<std::string, std::uint16_t, std::string>> vm_list_line(const VmEntry& vm) {
  auto it = sessions().find(vm.id);
  if (it == sessions().end()) return std::nullopt;
  return std::make_tuple(vm.name, vm.ssh_port, it->second.status);
}

std::string vm_list_text() {
  auto state = commands::load_state();
  std::vector<std::tuple<std::string, std::uint16_t, std::string>> lines;
  {
    std::lock_guard lk(g_sessions_mu);
    for (const auto& vm : state.vms)
      if (vm.hostx.enabled)
        if (auto l = vm_list_line(vm)) lines.push_back(std::move(*l));
  }
  std::string text;
  for (const auto& [name, port, status] : lines) text += fmt::format("{}\t{}\t{}\n", clean_name(name), port, status);
  return text;
}

namespace {
// Writes `text` unless the file holds it already; a temporary file of its own for every
// rewrite, then a rename. Failures are retried by the next call.
void replace_if_changed(const std::filesystem::path& path, const std::string& text) {
  auto old = fs::read_file(path);
  if (old && *old == text) return;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  (void)fs::write_atomic(path, text);
}

// The launchers check each machine's host key against the one the bridge pinned, so the
// launcher's own ssh never accepts an unknown key.
std::string launcher_known_hosts() {
  std::string text;
  for (const auto& vm : commands::load_state().vms)
    if (vm.ssh_port != 0)
      if (auto k = pinned_host_key(vm.id)) text += fmt::format("[127.0.0.1]:{} {}\n", vm.ssh_port, *k);
  return text;
}
}  // namespace

void write_vm_list() {
  // The keys first: a launcher that finds a machine ready finds its key too.
  replace_if_changed(hostx::hostx_dir() / "known_hosts", launcher_known_hosts());
  replace_if_changed(hostx::hostx_dir() / "vms.txt", vm_list_text());
}

std::string vm_password(const State& state, std::string_view id) {
  auto cred = api::read_credential(fmt::format("credential:{}:{}", state.email, id));
  if (cred && keys::is_uuid_v4(*cred)) return commands::vm_ssh_password(*cred);
  return {};
}

std::optional<VmConnInfo> vm_connection_info(std::string_view id) {
  auto state = commands::load_state();
  const auto* vm = commands::find_vm(state.vms, id);
  if (!vm) return std::nullopt;
  VmConnInfo i;
  i.password = vm_password(state, id);
  i.machine = vm->machine;
  i.name = vm->name;
  i.dir = vm->hostx.dir;
  i.cmd = vm->hostx.cmd;
  i.enabled = vm->hostx.enabled;
  i.share_dir = vm->share_dir;
  i.ssh_port = vm->ssh_port;
  return i;
}

void set_running_check(std::function<bool(const std::string&)> check) {
  std::lock_guard lk(g_check_mu);
  g_running_check = std::move(check);
}

rt::Task<bool> vm_is_running(std::string machine) {
  std::function<bool(const std::string&)> check;
  {
    std::lock_guard lk(g_check_mu);
    check = g_running_check;
  }
  if (check) co_return check(machine);
  auto path = virtualbox::vboxmanage_path();
  if (!path) co_return false;
  auto listed = co_await virtualbox::running_vms(*path);
  if (!listed) co_return false;
  for (const auto& n : *listed)
    if (n == machine) co_return true;
  co_return false;
}

std::optional<std::string> parse_mount_line(std::string_view output, std::string_view prefix) {
  for (std::string_view rest = output;;) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    if (nl == std::string_view::npos) return std::nullopt;
    rest = rest.substr(nl + 1);
  }
}

void ensure_session(std::string_view id) {
  if (quitting()) return;
  auto state = commands::load_state();
  const auto* vm = commands::find_vm(state.vms, id);
  if (!vm) return;
  if (!vm->hostx.enabled) {
    std::lock_guard lk(g_sessions_mu);
    if (!sessions().contains(id)) return;
  }
  {
    std::lock_guard lk(g_running_mu);
    if (!running().insert(std::string(id)).second) return;
  }
  rt::spawn(run_session(std::string(id)));
}

rt::Task<void> run_session(std::string id) {
  std::string last_error;
  for (;;) {
    if (quitting()) co_return;  // the exit ends the bridge; nothing more is recorded
    auto info = vm_connection_info(id);
    if (info && info->enabled) {
      bool up = false;
      if (info->ssh_port != 0 && !info->password.empty()) {
        auto machine = info->machine;
        up = co_await vm_is_running(std::move(machine));
      }
      if (up) {
        auto job = [id, i = *info] { return install_in_vm(id, i); };
        auto r = co_await on_thread(std::move(job));
        if (!r) {
          auto text = r.error().chain();
          set_status(id, "error", text);
          if (text != last_error) {
            logbuf::warn("hostx", fmt::format("{}：本机执行：{}", info->name, text));
            last_error = text;
          }
        } else {
          last_error.clear();
        }
        co_await sleep_for(timing().error_pause);
      } else {
        set_status(id, "waiting", "虚拟机没在运行");
        co_await sleep_for(timing().waiting_pause);
      }
      continue;
    }
    if (info && !info->enabled && info->ssh_port != 0 && !info->password.empty()) {
      auto machine = info->machine;
      if (co_await vm_is_running(std::move(machine))) {
        auto job = [id, i = *info] {
          teardown_in_vm(id, i);
          return 0;
        };
        (void)co_await on_thread(std::move(job));
      }
    }
    // End: unless the bridge was enabled again meanwhile, the task and its record go.
    {
      std::lock_guard lk(g_running_mu);
      auto again = vm_connection_info(id);
      if (again && again->enabled) continue;
      running().erase(id);
      std::lock_guard lk2(g_sessions_mu);
      sessions().erase(id);
    }
    write_vm_list();
    co_return;
  }
}

}  // namespace pexil::hostx

namespace pexil::hostx {

std::filesystem::path hostx_dir() { return commands::data_dir() / "hostx"; }
std::filesystem::path bin_dir() { return commands::data_dir() / "bin"; }

namespace {
std::mutex g_key_mu;  // two first calls at once must not hand out different keys

// Every command name is the same small script: it runs the launcher script of the host-bridge
// folder with all its arguments.
std::string launcher_file() {
  return "#!/bin/sh\n# PEXIL: open Claude Code from the VM in the current folder (files and commands stay on this "
         "computer)\nexec " +
         text::shell_quote((hostx_dir() / "pexil-claude").string()) + " \"$@\"\n";
}

// Scripts the user runs, in folders of the user's own.
constexpr auto kScriptMode = std::filesystem::perms::owner_all;
}  // namespace

Result<std::string> ensure_vm_key() {
  std::lock_guard lk(g_key_mu);
  auto priv = hostx_dir() / "vm_key";
  auto pub = hostx_dir() / "vm_key.pub";
  std::error_code ec;
  if (std::filesystem::exists(priv, ec)) {
    if (auto t = fs::read_file(pub); t && text::valid_utf8(*t) && t->starts_with("ssh-ed25519 "))
      return std::string(text::trim_unicode(*t));
  }
  std::filesystem::create_directories(hostx_dir(), ec);
  if (ec) return fail(ec.message());
  auto pair = PEXIL_TRY(hostx::generate_ed25519());
  auto line = pair.public_line + " pexil-host";
  std::filesystem::remove(priv, ec);
  // Readable by this user only from the moment it exists.
  UniqueFd fd(::open(priv.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(fmt::format("写 {}: {}", priv.string(), std::strerror(errno)));
  bool ok = ::write(fd.get(), pair.private_key.data(), pair.private_key.size()) ==
            static_cast<ssize_t>(pair.private_key.size());
  ok = fd.close() == 0 && ok;
  if (!ok) return fail("写 " + priv.string());
  PEXIL_TRY(fs::write_atomic(pub, line + "\n"));
  return line;
}

Status write_if_changed(const std::filesystem::path& p, std::string_view content, std::filesystem::perms mode) {
  if (auto old = fs::read_file(p); !old || *old != content)
    if (auto w = fs::write_atomic(p, content); !w) return fail(Error("写 " + p.string(), w.error()));
  std::error_code ec;
  if ((std::filesystem::status(p, ec).permissions() & std::filesystem::perms::all) != mode)
    std::filesystem::permissions(p, mode, ec);
  if (ec) return fail(Error("写 " + p.string(), Error(ec.message())));
  return {};
}

void install() {
  auto names = configured_names();
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : " / ") + n;
  auto run = [&]() -> Status {
    PEXIL_TRY(fs::create_dirs(bin_dir()));
    std::set<std::filesystem::path> keep;
    for (const auto& n : names) keep.insert(cmd_path(n));
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(bin_dir(), ec))
      if (e.is_regular_file(ec) && !keep.contains(e.path())) std::filesystem::remove(e.path(), ec);
    PEXIL_TRY(fs::create_dirs(hostx_dir()));
    PEXIL_TRY(ensure_vm_key());
    logbuf::info("hostx", fmt::format("宿主命令：{}（{}）", joined, bin_dir().string()));
    const auto launcher = launcher_file();
    for (const auto& n : names) PEXIL_TRY(write_if_changed(cmd_path(n), launcher, kScriptMode));
    PEXIL_TRY(write_if_changed(hostx_dir() / "pexil-claude", hostx::vm_template("pexil-claude"), kScriptMode));
    if (auto on_path = platform::add_to_session_path(bin_dir()); !on_path)
      return fail(fmt::format("改会话的 PATH 失败：{}", on_path.error().chain()));
    return {};
  };
  if (auto r = run(); !r) logbuf::warn("hostx", fmt::format("安装宿主命令 {} 失败：{}", joined, r.error().chain()));
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { install(); });
}

}  // namespace pexil::hostx
