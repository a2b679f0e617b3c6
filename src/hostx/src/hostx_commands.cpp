// The bridge's commands: its settings, the host console and the folder picker.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/text.hpp"
#include "pexil/hostx/commands.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/platform/folder_dialog.hpp"
#include "pexil/platform/launch.hpp"

namespace pexil::hostx {
namespace {

// For log lines only: an empty stored folder means the home folder, just as an empty stored
// command means "claude".
std::string shown_dir(std::string_view d) { return d.empty() ? "（家目录）" : std::string(d); }
std::string shown_cmd(std::string_view c) { return c.empty() ? "claude" : std::string(c); }

std::unexpected<Error> no_such_folder(std::string_view path) {
  return fail_coded("HX_DIR_MISSING", "这台电脑上没有这个文件夹：" + std::string(path));
}

}  // namespace

// Returns the folder in the form that is stored. Blank text gives an empty string, which stands
// for the home folder; anything else must be a full path to an existing folder. Surrounding
// quotes, as in a pasted path, are removed, and "/home/u/p/" becomes "/home/u/p".
Result<std::string> check_project_dir(std::string_view text, PathStyle style) {
  auto t = text::trim_unicode(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (t.empty()) return std::string();
  bool absolute = style == PathStyle::Windows ? is_windows_absolute(t) : t.front() == '/';
  if (!absolute) return fail_coded("HX_DIR_NOT_FULL", "项目目录要写完整路径（比如 C:\\Users\\你\\project）");
  std::error_code ec;
  // With the error code given, a path that cannot be examined counts as missing instead of
  // throwing.
  if (!std::filesystem::is_directory(std::filesystem::path(std::string(t)), ec))
    return no_such_folder(t);
  std::string r(t);
  while (!r.empty() && (r.back() == '\\' || r.back() == '/')) r.pop_back();
  // Removing the trailing slashes empties the root "/" and cuts "C:\" down to "C:", which would
  // mean the drive's current folder; both get their slash back.
  if (r.empty()) return std::string("/");
  if (r.back() == ':') r += '\\';
  return r;
}

// Folder, names and command are all checked before the store is touched, so bad input changes
// nothing. An absent cmd or cli leaves the stored value as it is, while an empty one sets the
// default.
rt::Task<Status> HostX::set(std::string id, bool enabled, std::string dir, std::optional<std::string> cmd,
                            std::optional<std::string> cli) {
  auto folder = PEXIL_CO_TRY(check_project_dir(dir));
  std::optional<std::string> names;
  if (cli) names = PEXIL_CO_TRY(parse_names(*cli));
  if (cmd) {
    std::string c(text::trim_unicode(*cmd));
    if (c.find_first_of("\r\n") != std::string::npos) co_return fail_coded("HX_CMD_ONE_LINE", "启动命令只能写一行");
    // The default command is stored as an empty string, so typing "claude" and leaving the field
    // blank give the same record.
    cmd = c == "claude" ? std::string() : c;
  }
  // Shared because the change function is moved into the store, while the flag it sets is read
  // here after the update.
  auto names_changed = std::make_shared<bool>(false);
  std::function<Status(app::State&, log::Pending&)> change = [id, enabled, folder, cmd, names, names_changed](
                                                                 app::State& s, log::Pending& told) -> Status {
    if (names && *names != s.hostx_cli) {
      told.info("hostx", "宿主命令名改为：" + (names->empty() ? std::string("claude cc") : *names));
      s.hostx_cli = *names;
      *names_changed = true;
    }
    auto* vm = app::find_vm(s.vms, id);
    if (!vm) return fail("找不到这台虚拟机");
    if (enabled != vm->hostx.enabled || folder != vm->hostx.dir)
      told.info("hostx", fmt::format("「{}」本机执行：{}，项目目录 {}", vm->name, enabled ? "开" : "关",
                                        shown_dir(folder)));
    if (cmd && *cmd != vm->hostx.cmd)
      told.info("hostx", fmt::format("「{}」虚拟机里的启动命令改为：{}", vm->name, shown_cmd(*cmd)));
    vm->hostx.enabled = enabled;
    vm->hostx.dir = folder;
    if (cmd) vm->hostx.cmd = *cmd;
    return {};
  };
  PEXIL_CO_AWAIT(std::ignore, store_.update(std::move(change)));
  // Turning the bridge on installs the launchers again even when the names are the same, which
  // also restores ones that were deleted. install_launchers_once() would do nothing after its
  // first run.
  if (*names_changed || enabled) {
    // The launchers follow the new names at once: file and key work, on the blocking pool.
    auto install = [this] { install_launchers(); };
    co_await rt::blocking(std::move(install));
  }
  // Needed when the bridge is turned off as well: a machine that still has a session record gets a
  // task that undoes the setup inside it. A task already running picks up the new settings in its
  // next round.
  ensure_session(id);
  co_return Status{};
}

rt::Task<Status> HostX::open_terminal(std::string id, std::string dir) {
  // What the user gave is checked at once; the launcher the terminal runs needs the bridge
  // at once, so the terminal opens when the bridge is ready.
  auto check = [this, id, dir] { return terminal(id, dir, false); };
  PEXIL_CO_AWAIT(std::ignore, rt::blocking(std::move(check)));
  PEXIL_CO_AWAIT(std::ignore, wait_ready(id, connector_.timing().ready_wait));
  // The second call repeats all the checks, because the folder or the machine may have gone during
  // the wait.
  auto open = [this, id = std::move(id), dir = std::move(dir)] { return terminal(id, dir, true); };
  co_return co_await rt::blocking(std::move(open));
}

// With open false it only checks, and installs the launchers if this run has not done so yet; with
// open true it also logs and starts the terminal.
Status HostX::terminal(const std::string& id, const std::string& dir, bool open) {
  auto state = store_.state();
  const auto* vm = app::find_vm(state.vms, id);
  if (!vm) return fail("找不到这台虚拟机");
  auto folder = PEXIL_TRY(check_project_dir(dir));
  if (folder.empty()) folder = text::to_utf8_lossy(user_profile_dir().string());
  if (open) log::info("hostx", fmt::format("「{}」用 Claude Code 打开 {}", vm->name, folder));
  // Must come before the test for the launcher file below, which would otherwise fail on a first
  // run.
  install_launchers_once();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return no_such_folder(folder);
  // The first configured name is the one the terminal runs; configured_names() never returns an
  // empty list, so front() is valid.
  auto launcher = cmd_path(configured_names().front());
  if (!std::filesystem::exists(launcher, ec)) return fail("宿主命令 pexil-claude 没装好（看日志）");
  if (!open) return {};
  std::string name = vm->name;
  std::erase(name, '"');
  // Separate arguments, never one pasted line: nothing in the name or path acts on the
  // terminal's command line.
  auto started = platform::open_terminal(folder, launcher, {"--vm", name});
  if (!started) return fail("打开命令提示符窗口: " + started.error().chain());
  return {};
}

// The dialog waits for the user, so it runs on the blocking pool. A cancelled dialog and a blank
// path both give an empty optional, which is not an error.
rt::Task<Result<std::optional<std::string>>> HostX::pick_dir(std::string prompt) {
  auto job = [p = std::move(prompt)] { return platform::pick_folder(p); };
  PEXIL_CO_AWAIT(auto picked, rt::blocking(std::move(job)));
  if (picked) {
    std::string t(text::trim_unicode(*picked));
    if (t.empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(t));
  }
  co_return std::optional<std::string>();
}

// Gives the names in their stored form, joined by single spaces: "  foo   bar " becomes "foo bar".
// The default pair "claude cc" is stored as an empty string, the same as blank input.
Result<std::string> parse_names(std::string_view text) {
  std::vector<std::string> names;
  for (auto w : text::split_whitespace(text)) names.emplace_back(w);
  if (names.size() > 5) return fail_coded("HX_NAMES_MAX", "命令名最多 5 个");
  for (const auto& n : names) {
    // Each name becomes a file in bin_dir(), so the allowed characters leave out path separators.
    // A leading dot would make a hidden file, and a leading dash would read as an option.
    bool ok = n.size() <= 40 && n.front() != '.' && n.front() != '-' &&
              std::all_of(n.begin(), n.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
              });
    if (!ok) return fail_coded("HX_NAME_BAD", "命令名「" + n + "」不行：只能用英文字母、数字、点、横线和下划线（比如 claude）");
  }
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : " ") + n;
  if (joined == "claude cc") joined.clear();
  return joined;
}

// The stored text is checked again on each call; if it is empty or no longer valid, the default
// pair is used, so the list has at least one name.
std::vector<std::string> HostX::configured_names() const {
  auto r = parse_names(store_.state().hostx_cli);
  std::string s = r && !r->empty() ? *r : "claude cc";
  std::vector<std::string> out;
  for (auto w : text::split_whitespace(s)) out.emplace_back(w);
  return out;
}

// The installer and the terminal both take a launcher's location from here, so they agree on it.
std::filesystem::path cmd_path(std::string_view name) { return bin_dir() / std::string(name); }

}  // namespace pexil::hostx
