// fusion_launch: from the button to the program's window on the host desktop.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cmath>
#include <fstream>
#include <set>
#include <utility>

#include "fusion_internal.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/store.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/env.hpp"
#include "pexil/platform/top_windows.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/vm/display.hpp"

namespace pexil::chat {

// Opens a program of a running virtual machine as a window on the host, through an Xpra session
// carried over SSH. The launch passes its checks of program, machine, host display and SSH in that
// order, then gets the helper script and the program ready in the machine, and has the script
// bring up a session on a machine port. A listener on a local port is forwarded there, and the
// host's Xpra client attaches to it. From then on the child process, listener, connection and
// password file belong to the spawned end task, while the launch polls log and desktop for a
// window. Launches share the cached component, the set of launches under way and the record of
// clients.
extern const std::string_view kFusionScript;

std::string_view fusion_script_text() { return kFusionScript; }

// The first 16 hex digits of the script's SHA-256, worked out once. A changed script gets another
// value, which is how the install command tells that the machine's copy is out of date.
const std::string& fusion_script_hash() {
  static const std::string h = crypto::sha256_hex(kFusionScript).substr(0, 16);
  return h;
}

// The script itself arrives on standard input. When the copy is current the command still drains
// that input, so the sender does not write into a closed pipe, and prints "same". Otherwise the
// hash file is moved into place after the script: a run cut short between the two moves leaves the
// hash not matching, and the next launch installs again.
std::string fusion_script_install_command() {
  const std::string& h = fusion_script_hash();
  // Temporary names of this run's own: two launches at once (two programs) each write their
  // whole copy and move it into place, never into the other's file.
  return "f=\"$HOME/.pexil/fusion/pexil-fusion\"; if [ -x \"$f\" ] && [ \"$(cat \"$f.sha\" 2>/dev/null)\" = " + h +
         " ]; then cat >/dev/null; echo same; else mkdir -p \"${f%/*}\" && chmod 700 \"${f%/*}\" && "
         "t=$(mktemp \"$f.XXXXXX\") && s=$(mktemp \"$f.sha.XXXXXX\") || exit 1; "
         "if cat >\"$t\" && chmod 755 \"$t\" && mv -f \"$t\" \"$f\" && echo " + h +
         " >\"$s\" && mv -f \"$s\" \"$f.sha\"; then echo installed; else rm -f \"$t\" \"$s\"; exit 1; fi; fi";
}

namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;

// The machine's `ensure` pauses up to 80 s by its own bounds (a session restart's 50 checks,
// 60 for the server to be live, 40 for a window, 20 for the port), each check a program of
// its own: its limit covers those pauses and 40 s of checks and the server's start. A shorter
// one cut launches short on a busy computer while the session was coming up.
constexpr auto kEnsureLimit = 120s;

// Options the installed client does not know are left out (an older Xpra refuses to start).
std::vector<std::string> known_options(const std::vector<std::string>& opts, std::string_view help) {
  // Options are looked up by the part before "=". The order of those kept is unchanged.
  std::vector<std::string> out;
  for (const auto& o : opts) {
    auto name = o.substr(0, o.find('='));
    bool known = false;
    // A hit counts when the name ends there, so a longer option does not vouch for a shorter one:
    // for "--title=x", a help text with "--title-icon" first goes on searching, and a later
    // "--title=" makes it known. The end of the text counts as a space.
    for (std::size_t at = help.find(name); at != std::string_view::npos; at = help.find(name, at + 1)) {
      char after = at + name.size() < help.size() ? help[at + name.size()] : ' ';
      if (after == '=' || after == ' ' || after == ',' || after == '\n') {
        known = true;
        break;
      }
    }
    if (known) out.push_back(o);
  }
  return out;
}

}  // namespace

// The lock is held across the waits, so two launches at once run xpra's queries one after the
// other and the second finds the answer stored. A failure stores nothing: once xpra is installed,
// the next launch succeeds without a restart.
rt::Task<Result<Chat::FusionComponent>> Chat::ready_component() {
  auto lock = co_await component_lock_.lock();
  if (component_) co_return *component_;
  auto exe = proc::which("xpra");
  if (!exe) co_return fail("这台电脑没有装融合模式组件（xpra），请先安装 xpra");
  proc::Spec s{exe->string(), {"--help"}};
  s.timeout = 20s;
  PEXIL_CO_AWAIT(auto help, proc::run_async(std::move(s)));
  proc::Spec v{exe->string(), {"--version"}};
  v.timeout = 20s;
  std::string version;
  // The version is for the log alone, so a failure here leaves it empty and does not stop the
  // launch.
  auto ver = co_await proc::run_async(std::move(v));
  if (auto* out = ver ? &*ver : nullptr) {
    // Takes the last word, or the whole text when it has no space: "xpra v6.1" gives "v6.1", and
    // the leading "v" is dropped below.
    auto t = text::trim(out->out);
    version = std::string(t.substr(t.rfind(' ') == std::string_view::npos ? 0 : t.rfind(' ') + 1));
  }
  if (version.starts_with("v")) version.erase(0, 1);
  // Both streams are kept, so known_options finds an option whichever of them the help was printed
  // to.
  component_ = FusionComponent{*exe, help.out + help.err};
  log::info("fusion", "融合模式组件已就绪：xpra " + version);
  co_return *component_;
}

namespace {

// The launches under way, by machine and program. Two pages of one client (the window and a
// browser on the headless host) can both press the button: while one launch of a program on
// a machine runs, another of the same is refused, so that neither ends the other's client,
// reads the other's log or rewrites the machine's files under it.
class LaunchSlot {
 public:
  using Key = std::pair<std::string, std::string>;
  using Busy = rt::Guarded<std::set<Key>>;
  // The insert both tests and claims under one lock, so of two callers with the same key exactly
  // one gets a slot.
  static std::optional<LaunchSlot> take(Busy& busy, Key key) {
    if (!busy.lock()->insert(key).second) return std::nullopt;
    return LaunchSlot(busy, std::move(key));
  }
  // Moving an optional leaves the source engaged, so the key is exchanged for nullopt. Without
  // that, the temporary that take() moves from would erase the key on its destruction and free the
  // slot at once.
  LaunchSlot(LaunchSlot&& o) noexcept : busy_(o.busy_), key_(std::exchange(o.key_, std::nullopt)) {}
  LaunchSlot& operator=(LaunchSlot&&) = delete;
  ~LaunchSlot() {
    if (key_) busy_.lock()->erase(*key_);
  }

 private:
  LaunchSlot(Busy& busy, Key key) : busy_(busy), key_(std::move(key)) {}
  Busy& busy_;
  std::optional<Key> key_;
};

// Text that is not valid UTF-8 fails as a whole. While the log is growing its end may be half a
// character; the waiting loop treats that as empty and reads again on its next round.
Result<std::string> read_text(const stdfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return fail("read");
  std::string s{std::istreambuf_iterator<char>(f), {}};
  if (!text::valid_utf8(s)) return fail("utf8");
  return s;
}

// Copies the client's output into its log file until the client closes it.
rt::Task<void> copy_to_log(int fd, stdfs::path log) {
  // The descriptor owns fd from here and closes it when the task ends.
  asio::posix::stream_descriptor d(co_await asio::this_coro::executor, fd);
  // Two of these tasks, for output and error, write to the same log; O_APPEND puts each write at
  // the end instead of over the other's. The file is not created here: the launch has to make it
  // first.
  UniqueFd out(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  std::vector<char> buf(8192);
  for (;;) {
    // Reading goes on even if the log could not be opened, since a full pipe would block the
    // client. The end of the stream arrives as an error, handled after any bytes that came with
    // it.
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
    if (n > 0 && out) (void)!::write(out.get(), buf.data(), n);
    if (ec) co_return;
  }
}

}  // namespace

// Success carries the text to show, also when the window has not appeared within the wait. `which`
// is held to two fixed words first, and so can go into shell commands and file names as it is.
rt::Task<Result<std::string>> Chat::launch_fusion(app::AppHandle& app, std::string id, std::string which) {
  // 1. program
  if (which != "terminal" && which != "claude") co_return fail("不认识的软件：" + which);
  const auto label = app_label(which);
  // Held in the coroutine until it returns, so whichever way the launch ends, the slot is given
  // back.
  auto slot = LaunchSlot::take(launching_, {id, which});
  if (!slot) co_return fail(fmt::format("{}正在打开，请稍候", label));
  // 2. machine record
  auto read_info = [state = store_.state(), id] { return vm_ssh_info(state, id); };
  auto info_r = co_await rt::blocking(std::move(read_info));
  if (!info_r) co_return std::unexpected(std::move(info_r).error());
  const VmSshInfo info = std::move(*info_r);
  // 3. running
  bool running = false;
  // No VirtualBox, or a listing that failed, leaves `running` false and is reported as a machine
  // that is not running.
  if (vbox_.installed()) {
    auto listed = co_await vbox_.running();
    if (listed)
      for (const auto& n : *listed) running = running || n == info.machine;
  }
  if (!running) co_return fail_coded("VM_NOT_RUNNING", "虚拟机没在运行，请先启动虚拟机");
  // 3a. a desktop on this computer for the window (the headless host may run without one):
  // said before anything starts in the machine for a window that could not show
  auto find_display = [] {
    // DISPLAY is fetched for the log line only; what decides is whether the window list opens or
    // WAYLAND_DISPLAY is set and not empty.
    const auto x = platform::getenv("DISPLAY");
    const auto wayland = platform::getenv_nonempty("WAYLAND_DISPLAY");
    return std::pair{platform::TopWindows::open() != nullptr || wayland.has_value(), x.value_or("")};
  };
  if (auto [shown, display] = co_await rt::blocking(std::move(find_display)); !shown) {
    log::info("fusion", fmt::format("这台电脑没有能打开的图形桌面（DISPLAY={}），融合模式的窗口没处显示", display));
    co_return fail_coded("NO_DISPLAY", "客户端所在的电脑没有能显示窗口的桌面，融合模式的窗口打不开");
  }
  // 4. SSH readiness
  if (info.ssh_port == 0 || info.password.empty())
    co_return fail("还连不上这台虚拟机，可能还没开好机或系统版本太旧，请稍后再试");
  fusion_progress(app, id, fmt::format("正在连接虚拟机，准备打开{}…", label));
  // 5. connection
  auto conn_id = id;
  auto conn_pw = info.password;
  PEXIL_CO_AWAIT(auto conn, connect_vm(connector_, std::move(conn_id), std::move(conn_pw), info.ssh_port));
  // 6. script
  std::string script = "pexil-fusion";
  {
    // The quotes belong to the value: the machine's shell expands $HOME in it and keeps the path
    // one word when it is put into the commands below.
    const std::string f = "\"$HOME/.pexil/fusion/pexil-fusion\"";
    const std::string& h = fusion_script_hash();
    std::string cmd = fusion_script_install_command();
    auto c = conn;
    std::optional<std::string> input(fusion_script_text());
    auto r = co_await run_in_vm(std::move(c), std::move(cmd), std::move(input), 20s);
    // Every answer of the machine read here is read whole, or not at all.
    if (r)
      if (auto whole = whole_output(*r, "安装 pexil-fusion"); !whole) r = std::unexpected(std::move(whole).error());
    // Neither failure stops the launch: `script` then still names the command to be found on the
    // machine's own PATH.
    if (!r) {
      log::warn("fusion", "融合脚本没能写进虚拟机：" + r.error().chain() + "，改用系统里的");
    } else if (r->status != 0) {
      log::warn("fusion", fmt::format("融合脚本没能写进虚拟机（{}）：{}，改用系统里的", r->status,
                                         last_lines(r->output, 2)));
    } else {
      script = f;
      if (r->output.find("installed") != std::string::npos)
        log::info("fusion", fmt::format("融合脚本已更新到虚拟机（{}）", h));
    }
  }
  // 7. check
  auto chk_conn = conn;
  // The echo runs when the command is missing and also when its check exits with an error, so
  // either one is seen below as "nofusion".
  auto chk_cmd = fmt::format("command -v {0} >/dev/null 2>&1 && {0} check || echo nofusion=1", script);
  PEXIL_CO_AWAIT(auto chk, run_in_vm(std::move(chk_conn), std::move(chk_cmd), std::nullopt, 20s));
  PEXIL_CO_TRY(whole_output(chk, script + " check"));
  auto entries = parse_check(chk.output);
  auto xpra = entries.find("xpra");
  if (entries.empty() || entries.contains("nofusion") || xpra == entries.end() || xpra->second.empty())
    co_return fail("这台虚拟机的系统还不支持融合模式，请先「更新系统」");
  // A missing key and an empty value both mean the program is not installed.
  auto have = entries.find(which);
  if (have == entries.end() || have->second.empty()) {
    // 8. install
    if (which != "claude") co_return fail(label + " 没有安装，也不能自动安装");
    fusion_progress(app, id, fmt::format("第一次用要先在虚拟机里安装 {}…", label));
    // Set 10 s back so that the first line is shown at once; later ones at least 3 s apart. It is
    // shared because copies of the callback must see the same time.
    auto last = std::make_shared<std::chrono::steady_clock::time_point>(clock().now() - 10s);
    auto on_line = [&app, id, label, last](std::string_view line) {
      auto now = clock().now();
      if (now - *last < 3s) return;
      *last = now;
      // Cuts to 80 characters, not bytes: 100 characters of three bytes each give 240 bytes, with
      // none split. A byte that does not decode counts as one character, which keeps the loop
      // moving.
      std::string cut;
      std::size_t n = 0;
      for (std::size_t i = 0; i < line.size() && n < 80; ++n) {
        char32_t cp = 0;
        auto k = text::decode_utf8(line, i, cp);
        if (k == 0) k = 1;
        cut.append(line.substr(i, k));
        i += k;
      }
      fusion_progress(app, id, fmt::format("正在安装 {}：{}", label, cut));
    };
    auto inst_conn = conn;
    // With -n, sudo fails instead of waiting for a password nobody can type. Errors are merged
    // into the output because the failure messages below are drawn from it.
    std::string inst_cmd = "sudo -n /usr/local/bin/apt install -y claude-desktop 2>&1";
    LineFn inst_lines = std::move(on_line);
    const std::string inst_name = inst_cmd;
    PEXIL_CO_AWAIT(auto inst, run_in_vm(std::move(inst_conn), std::move(inst_cmd), std::nullopt, 2400s,
                                        std::move(inst_lines)));
    PEXIL_CO_TRY(whole_output(inst, inst_name));
    // A tool the machine lacks is named, with what gives it one; else apt's own last lines.
    if (auto tool = inst.status == 127 ? missing_command(inst.output) : std::string(); !tool.empty())
      co_return fail(fmt::format("安装 {} 失败：虚拟机里没有 {}，请先「更新系统」再试", label, tool));
    if (inst.status != 0) co_return fail(fmt::format("安装 {} 失败：{}", label, last_lines(inst.output, 3)));
    log::info("fusion", "已在虚拟机里装好 claude-desktop");
  }
  // 9. component
  PEXIL_CO_AWAIT(auto component, ready_component());
  fusion_progress(app, id, fmt::format("正在打开{}…", label));
  // 10. size and password
  const auto prefs = vm::zoom_prefs(store_.state(), id);
  // A stored zoom outside the listed steps counts as 100 %; 125 gives 1.25.
  float size = 1.0f;
  switch (prefs.fusion_zoom) {
    case 75: case 100: case 125: case 150: case 175: case 200:
      size = static_cast<float>(prefs.fusion_zoom) / 100.0f;
      break;
    default:
      break;
  }
  bool machine_zoom = false;
  if (auto o = entries.find("opts"); o != entries.end()) {
    std::string_view v = o->second;
    // Compares whole comma-separated items, trimmed: in "a, zoom" the first comma is at 1, the
    // next item starts at 2 and matches as "zoom". An option that merely contains the word does
    // not.
    for (std::size_t at = 0; at <= v.size();) {
      auto c = v.find(',', at);
      machine_zoom = machine_zoom || text::trim(v.substr(at, c == std::string_view::npos ? v.npos : c - at)) == "zoom";
      if (c == std::string_view::npos) break;
      at = c + 1;
    }
  }
  // One side does the scaling, never both: at 150 % a machine that knows "zoom" gets 1.5 and the
  // client 1, another machine gets 1 and the client 1.5. Applied twice it would be 2.25.
  const std::string size_arg = short_decimal(machine_zoom ? size : 1.0, 2);
  const float host_scaling = machine_zoom ? 1.0f : size;
  const std::string password = session_password();
  // 11. session in the machine
  auto ens_conn = conn;
  auto ens_cmd = fmt::format("{} ensure {} 1 {} app", script, which, size_arg);
  // Sent on standard input, so the password does not appear in the command line. The client gets
  // the same password from its file.
  std::optional<std::string> ens_in(password + "\n");
  const std::string ens_name = ens_cmd;
  PEXIL_CO_AWAIT(auto ens, run_in_vm(std::move(ens_conn), std::move(ens_cmd), std::move(ens_in), kEnsureLimit));
  PEXIL_CO_TRY(whole_output(ens, ens_name));
  if (ens.status == 12)
    co_return fail("Claude Desktop 已经在虚拟机桌面里开着了，请先在虚拟机里退出它（同一时间只能开一个）");
  auto machine_port = parse_ensure_port(ens.output);
  if (ens.status != 0 || !machine_port)
    co_return fail(fmt::format("虚拟机里没能打开{}：{}", label, last_lines(ens.output, 3)));
  bool had_window = false;
  {
    std::string_view out = ens.output;
    // Looks for a line that is exactly "windows=1" once trimmed; the waiting loop at the end uses
    // the answer.
    for (std::size_t at = 0; at <= out.size();) {
      auto nl = out.find('\n', at);
      had_window = had_window || text::trim(out.substr(at, nl == out.npos ? out.npos : nl - at)) == "windows=1";
      if (nl == out.npos) break;
      at = nl + 1;
    }
  }
  // 12. local port and forwarder
  auto listener = std::make_shared<asio::ip::tcp::acceptor>(rt::executor());
  std::uint16_t local_port = 0;
  {
    asio::error_code ec;
    // Loopback keeps other computers from connecting, and port 0 lets the system pick a free port,
    // read back below. Each step runs only if the one before succeeded, so the first error is the
    // one reported.
    asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener->open(ep.protocol(), ec);
    if (!ec) listener->bind(ep, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return fail(ec.message());
    local_port = listener->local_endpoint(ec).port();
  }
  rt::spawn(direct_tcpip_forward(listener, conn, *machine_port));
  // The forwarder runs on its own and would outlive a failed launch. The close is posted to the
  // listener's executor, and the captured pointer keeps the listener alive until it has run.
  auto stop_forwarder = [listener] {
    asio::post(listener->get_executor(), [listener] {
      asio::error_code ec;
      listener->close(ec);
    });
  };
  // 13. host files
  const auto dir = fusion_dir();
  // The local port in the name keeps password files of different launches apart while their
  // listeners are open.
  const auto pass_file = dir / "run" / fmt::format("{}-{}-{}.pass", id, which, local_port);
  // One log per machine and program: launches on two machines never read each other's.
  const auto log_file = dir / fmt::format("{}-{}.log", id, which);
  {
    auto make_files = [&]() -> Status {
      std::error_code ec;
      stdfs::create_directories(dir / "run", ec);
      if (ec) return fail(ec.message());
      // A leftover is removed first because O_EXCL refuses an existing file. A newly created one
      // is sure to get the 0600 mode, which open() would not apply to an old file.
      stdfs::remove(pass_file, ec);
      // The password is for this user alone.
      UniqueFd f(::open(pass_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!f) return fail(proc::os_error_text(errno));
      if (::write(f.get(), password.data(), password.size()) != static_cast<ssize_t>(password.size()))
        return fail(proc::os_error_text(errno));
      // Emptied because the wait below takes signs of a window from this log, and an earlier run's
      // lines would pass for the new client's. It also creates the file that copy_to_log opens.
      std::ofstream log(log_file, std::ios::binary | std::ios::trunc);
      if (!log) return fail(proc::os_error_text(errno));
      return {};
    };
    auto files = co_await rt::blocking(std::move(make_files));
    if (!files) {
      stop_forwarder();
      std::error_code ec;
      stdfs::remove(pass_file, ec);
      co_return std::unexpected(std::move(files).error());
    }
  }
  // 14. earlier client
  auto take = [fusion = fusion_, id, which] { fusion->take(id, which); };
  co_await rt::blocking(std::move(take));
  // 15. client
  proc::Spec spec{component.exe.string()};
  // The client is given the file's path, not the password, since arguments show in the process
  // list.
  spec.args = {"attach", fmt::format("tcp://127.0.0.1:{}/", local_port), "--password-file=" + pass_file.string()};
  for (auto& o : known_options(xpra_args(info.name, 1, host_scaling), component.help)) spec.args.push_back(std::move(o));
  spec.env_add = xpra_env();
  auto child = proc::Child::start(spec, {.in = proc::Stdio::Null, .out = proc::Stdio::Pipe, .err = proc::Stdio::Pipe});
  // Up to the hand-over to forward_task, a failure has to stop the forwarder and remove the
  // password file here.
  if (!child) {
    stop_forwarder();
    std::error_code ec;
    stdfs::remove(pass_file, ec);
    co_return fail(Error(fmt::format("启动融合模式窗口失败（{}）", component.exe.string()), std::move(child).error()));
  }
  // The two pipes and the pid are taken from the child before it is moved into ClientEnd.
  rt::spawn(copy_to_log(child->release_stdout(), log_file));
  rt::spawn(copy_to_log(child->release_stderr(), log_file));
  const auto pid = static_cast<std::uint32_t>(child->pid());
  // 16. record
  fusion_->record(id, which, pid);
  log::info("fusion", fmt::format("「{}」融合模式打开{}（本机端口 {} → 虚拟机 {}，缩放 1，大小 {}%，软件自己的边框）",
                                     info.name, label, local_port, *machine_port,
                                     static_cast<int>(std::lround(size * 100.0f))));
  // 17. watchers
  const auto suffix = title_suffix(info.name);
  start_window_watch(connector_.threads(), fusion_, suffix, pid);
  auto report = std::make_shared<EndReport>();
  ClientEnd end{std::move(*child), listener, conn, pass_file, id, which, label, pid, report, fusion_};
  // The wait needs no connection, so this coroutine drops its own hold; the forwarder and the end
  // task have theirs.
  conn.reset();
  rt::spawn(forward_task(std::move(end)));
  // 18. waiting for a window
  const auto began = clock().now();
  for (;;) {
    // Running out of time is not a failure: the client is left running and the text says the
    // window may still come.
    if (clock().now() - began >= 40s) co_return fmt::format("{}还在打开，窗口出来要再等一会儿", label);
    // Looked at before the log, so a client that has already ended is reported as failed even if
    // its log shows a window. The message is the log's last three lines, or the status when there
    // are none.
    if (auto status = report->get()) {
      auto read_log = [log_file] { return read_text(log_file); };
      auto log = co_await rt::blocking(std::move(read_log));
      std::string lines = log ? last_lines(*log, 3) : std::string();
      log::warn("fusion", fmt::format("融合模式窗口没出来就退出了（{}）：{}", *status, lines));
      co_return fail(fmt::format("{}的窗口没能打开：{}", label, lines.empty() ? *status : lines));
    }
    auto read_log = [log_file] { return read_text(log_file); };
    auto log = co_await rt::blocking(std::move(read_log));
    std::string text = log ? *log : std::string();
    // A session that already had a window may log no new one, so there "Attached to" is enough.
    // The desktop is searched by title only when the log does not settle it.
    bool seen = log_shows_window(text) || (had_window && text.find("Attached to") != std::string::npos);
    if (!seen) {
      auto search = [suffix] { return find_window_with_suffix(suffix); };
      seen = co_await rt::blocking(std::move(search));
    }
    if (seen) co_return fmt::format("{}已经打开", label);
    co_await clock().sleep(300ms);
  }
}

// Logs in one place whatever failure launch_fusion returns, and passes the result on unchanged.
rt::Task<Result<std::string>> Chat::fusion_launch(cmd::Ctx ctx, std::string id, std::string which) {
  auto r = co_await launch_fusion(ctx.app, std::move(id), std::move(which));
  if (!r) log::warn("fusion", "融合模式打开失败：" + r.error().chain());
  co_return r;
}

}  // namespace pexil::chat
