// The bridge's object: each machine's session (its record, vms.txt, its task), the start and
// the quit, and the launchers with their key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "pexil/api/session.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/app/store.hpp"
#include "pexil/base/stop.hpp"
#include "pexil/hostx/config_texts.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/platform/env.hpp"
#include "pexil/platform/sysproxy.hpp"

namespace pexil::hostx {

namespace {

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

// Writes `text` unless the file holds it already; a temporary file of its own for every
// rewrite, then a rename. A failure is returned; the next call tries again.
Status replace_if_changed(const std::filesystem::path& path, const std::string& text) {
  auto old = fs::read_file(path);
  if (old && *old == text) return {};
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (auto w = fs::write_atomic(path, text); !w) return fail(Error("写 " + path.string(), w.error()));
  return {};
}

}  // namespace

HostX::HostX(app::Store& store, const virtualbox::Hypervisor& vbox, Timing timing, RunningCheck running)
    : store_(store), connector_(vbox, timing, std::move(running)) {}

HostX::~HostX() {
  // The quit without its records' rewrite: what the store says is the exit's (stop()).
  const auto& threads = connector_.threads();
  if (!threads.quitting()) {
    threads.begin_quit();
    (void)threads.wait(std::chrono::seconds(4));
  }
  // A session task ends at its next step once the quit is set; a runtime that has stopped
  // runs none of them again.
  std::unique_lock lk(tasks_mu_);
  while (tasks_ > 0 && !rt::stopping()) tasks_cv_.wait_for(lk, std::chrono::milliseconds(100));
}

void HostX::start() {
  // The host bridge's leftovers from the last run, in this user's own runtime folder (the
  // shared temporary folder may hold another user's, or a planted link).
  if (auto run = platform::runtime_dir()) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(*run) / "pexil-hostx", ec);
  }
  write_vm_list();
  install_launchers_once();
  for (const auto& vm : store_.state().vms)
    if (vm.hostx.enabled) ensure_session(vm.id);
}

bool HostX::quit(std::chrono::milliseconds limit) {
  const auto& threads = connector_.threads();
  threads.begin_quit();
  forget_sessions();
  return threads.wait(limit);
}

void HostX::stop() {
  if (!quit(std::chrono::seconds(4)))
    log::warn("hostx", fmt::format("退出时本机执行还有 {} 个后台线程没结束", live_threads()));
}

void HostX::set_status(std::string_view id, std::string_view status, std::string_view why) {
  {
    std::lock_guard lk(sessions_mu_);
    if (connector_.quitting()) return;
    auto& r = sessions_[std::string(id)];
    r.status = status;
    r.why = why;
    r.mount.clear();
    r.port = 0;
    r.active.reset();
    ++r.reported;
  }
  write_vm_list();
}

std::optional<Status> HostX::set_ready(std::string_view id, std::uint16_t port, std::string mount, Counter active) {
  {
    std::lock_guard lk(sessions_mu_);
    if (connector_.quitting()) return std::nullopt;
    auto& r = sessions_[std::string(id)];
    r.status = "ok";
    r.why.clear();
    r.mount = std::move(mount);
    r.port = port;
    r.active = std::move(active);
    ++r.reported;
  }
  return write_vm_list();
}

std::optional<HostxSession> HostX::session_of(std::string_view id) const {
  std::lock_guard lk(sessions_mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void HostX::forget_sessions() {
  {
    std::lock_guard lk(sessions_mu_);
    sessions_.clear();
  }
  write_vm_list();
}

namespace {

Error not_ready(std::string_view why) {
  return Error(Error::coded("HX_NOT_READY", "本机执行还没就绪").text(), Error(std::string(why)));
}

}  // namespace

rt::Task<Status> HostX::wait_ready(std::string id, std::chrono::milliseconds limit) {
  ++ready_waiters_;
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { --n; }
  } leave{ready_waiters_};
  Clock& c = clock();
  const auto until = c.now() + limit;
  // The count of reports when the wait began: a failure reported since then is this
  // machine's answer now, not one left from before its start.
  std::optional<std::uint64_t> began;
  for (;;) {
    if (connector_.quitting()) co_return fail(not_ready("客户端正在退出"));
    const auto state = store_.state();
    const auto* vm = app::find_vm(state.vms, id);
    if (!vm) co_return fail("找不到这台虚拟机");
    if (!vm->hostx.enabled) co_return fail(not_ready("这台虚拟机的本机执行没有开启"));
    auto rec = session_of(id);
    if (rec && rec->status == "ok") co_return Status{};
    const auto reported = rec ? rec->reported : 0;
    if (!began) began = reported;
    else if (rec && rec->status == "error" && reported > *began) co_return fail(not_ready(rec->why));
    const auto left = until - c.now();
    if (left <= std::chrono::nanoseconds::zero())
      co_return fail(not_ready(rec ? std::string_view(rec->why) : std::string_view("正在连接虚拟机")));
    // Looked at every little while: the record changes on the session's own thread.
    co_await c.sleep(std::min<std::chrono::nanoseconds>(left, kStopPoll));
  }
}

bool HostX::task_running(std::string_view id) const {
  std::lock_guard lk(running_mu_);
  return running_.contains(id);
}

std::string HostX::vm_list_text() const {
  auto state = store_.state();
  std::vector<std::tuple<std::string, std::uint16_t, std::string>> lines;
  {
    std::lock_guard lk(sessions_mu_);
    for (const auto& vm : state.vms)
      if (auto it = sessions_.find(vm.id); vm.hostx.enabled && it != sessions_.end())
        lines.emplace_back(vm.name, vm.ssh_port, it->second.status);
  }
  std::string text;
  for (const auto& [name, port, status] : lines) text += fmt::format("{}\t{}\t{}\n", clean_name(name), port, status);
  return text;
}

// The launchers check each machine's host key against the one the bridge pinned, so the
// launcher's own ssh never accepts an unknown key.
std::string HostX::launcher_known_hosts() const {
  std::string text;
  for (const auto& vm : store_.state().vms)
    if (vm.ssh_port != 0)
      if (auto k = pinned_host_key(vm.id)) text += fmt::format("[127.0.0.1]:{} {}\n", vm.ssh_port, *k);
  return text;
}

Status HostX::write_vm_list() const {
  // The keys first: a launcher that finds a machine ready finds its key too.
  auto keys = replace_if_changed(hostx_dir() / "known_hosts", launcher_known_hosts());
  auto list = replace_if_changed(hostx_dir() / "vms.txt", vm_list_text());
  Status st = !keys ? keys : list;
  if (!st) log::warn("hostx", "本机执行的虚拟机列表没写上（宿主命令看到的还是上一次的）：" + st.error().chain());
  return st;
}

std::string vm_password(const app::State& state, std::string_view id) {
  auto cred = api::read_credential(fmt::format("credential:{}:{}", state.email, id));
  if (cred && app::is_uuid_v4(*cred)) return app::vm_ssh_password(*cred);
  return {};
}

std::optional<VmConnInfo> HostX::vm_connection_info(std::string_view id) const {
  auto state = store_.state();
  const auto* vm = app::find_vm(state.vms, id);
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

std::shared_ptr<ConnGate> HostX::gate(std::string_view machine_id) {
  std::lock_guard lk(gates_mu_);
  auto it = gates_.find(machine_id);
  if (it == gates_.end()) it = gates_.emplace(std::string(machine_id), std::make_shared<ConnGate>()).first;
  return it->second;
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

void HostX::ensure_session(std::string_view id) {
  if (connector_.quitting()) return;
  auto state = store_.state();
  const auto* vm = app::find_vm(state.vms, id);
  if (!vm) return;
  if (!vm->hostx.enabled) {
    std::lock_guard lk(sessions_mu_);
    if (!sessions_.contains(id)) return;
  }
  {
    std::lock_guard lk(running_mu_);
    if (!running_.insert(std::string(id)).second) return;
  }
  {
    std::lock_guard lk(tasks_mu_);
    ++tasks_;
  }
  rt::spawn(run_session(std::string(id)));
}

rt::Task<void> HostX::run_session(std::string id) {
  // However the task ends, its count goes.
  struct Counted {
    HostX& x;
    ~Counted() {
      std::lock_guard lk(x.tasks_mu_);
      --x.tasks_;
      x.tasks_cv_.notify_all();
    }
  } counted{*this};
  const Stop quit{&connector_.threads().quit_flag()};
  std::string last_error;
  for (;;) {
    if (quit) co_return;  // the exit ends the bridge; nothing more is recorded
    // Read before the round looks whether the machine runs: a start that ends after that
    // look cuts the round's pause short.
    const auto starts = connector_.starts_ended(id);
    // The password comes from the credential store: blocking, off the runtime's threads.
    auto read = [this, id] { return vm_connection_info(id); };
    auto info = co_await rt::blocking(std::move(read));
    if (quit) co_return;
    if (info && info->enabled) {
      bool up = false;
      if (info->ssh_port != 0 && !info->password.empty()) {
        auto machine = info->machine;
        up = co_await connector_.vm_is_running(std::move(machine));
      }
      if (quit) co_return;
      if (up) {
        auto job = [this, id, i = *info] { return install_in_vm(id, i); };
        auto r = co_await on_own_thread(connector_.threads(), std::move(job));
        if (!r) co_return;  // the client quit before the generation began
        if (!*r && r->error().code() == kStartingCode) {
          // The boot has yet to hand the machine its password: the login waited for it.
          set_status(id, "waiting", r->error().text());
        } else if (!*r) {
          auto text = r->error().chain();
          set_status(id, "error", text);
          if (text != last_error && !quit) {
            log::warn("hostx", fmt::format("{}：本机执行：{}", info->name, r->error().logged()));
            last_error = text;
          }
        } else {
          last_error.clear();
        }
        co_await connector_.pause(id, connector_.timing().error_pause, starts, true);
      } else {
        set_status(id, "waiting", Error::coded("VM_NOT_RUNNING", "虚拟机没在运行").text());
        co_await connector_.pause(id, connector_.timing().waiting_pause, starts, true);
      }
      continue;
    }
    // The teardown's line says the bridge is off: it waits until the record is gone.
    auto told = std::make_shared<log::Pending>();
    if (info && !info->enabled && info->ssh_port != 0 && !info->password.empty()) {
      auto machine = info->machine;
      if (co_await connector_.vm_is_running(std::move(machine))) {
        auto job = [this, id, i = *info, told] {
          teardown_in_vm(id, i, *told);
          return 0;
        };
        (void)co_await on_own_thread(connector_.threads(), std::move(job));
      }
    }
    if (quit) co_return;
    // End: unless the bridge was enabled again meanwhile, the task and its record go.
    bool again = false;
    {
      std::lock_guard lk(running_mu_);
      const auto now = store_.state();
      if (const auto* vm = app::find_vm(now.vms, id); vm && vm->hostx.enabled) {
        again = true;
      } else {
        running_.erase(id);
        std::lock_guard lk2(sessions_mu_);
        sessions_.erase(id);
      }
    }
    if (again) {
      told->write();  // the teardown was done; the next round sets the bridge up again
      continue;
    }
    write_vm_list();
    told->write();
    co_return;
  }
}

std::filesystem::path hostx_dir() { return app::data_dir() / "hostx"; }
std::filesystem::path bin_dir() { return app::data_dir() / "bin"; }

namespace {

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

Result<std::string> HostX::ensure_vm_key() {
  std::lock_guard lk(key_mu_);
  auto priv = hostx_dir() / "vm_key";
  auto pub = hostx_dir() / "vm_key.pub";
  std::error_code ec;
  if (std::filesystem::exists(priv, ec)) {
    if (auto t = fs::read_file(pub); t && text::valid_utf8(*t) && t->starts_with("ssh-ed25519 "))
      return std::string(text::trim_unicode(*t));
  }
  std::filesystem::create_directories(hostx_dir(), ec);
  if (ec) return fail(ec.message());
  auto pair = PEXIL_TRY(generate_ed25519());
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

void HostX::install_launchers() {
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
    const auto launcher = launcher_file();
    for (const auto& n : names) PEXIL_TRY(write_if_changed(cmd_path(n), launcher, kScriptMode));
    PEXIL_TRY(write_if_changed(hostx_dir() / "pexil-claude", vm_template("pexil-claude"), kScriptMode));
    if (auto on_path = platform::add_to_session_path(bin_dir()); !on_path)
      return fail(fmt::format("改会话的 PATH 失败：{}", on_path.error().chain()));
    // Said once the commands it names are in place and on the session's path.
    log::info("hostx", fmt::format("宿主命令：{}（{}）", joined, bin_dir().string()));
    return {};
  };
  if (auto r = run(); !r) log::warn("hostx", fmt::format("安装宿主命令 {} 失败：{}", joined, r.error().chain()));
}

void HostX::install_launchers_once() {
  std::call_once(launchers_once_, [this] { install_launchers(); });
}

}  // namespace pexil::hostx
