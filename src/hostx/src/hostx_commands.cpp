#include <fmt/format.h>

#include <algorithm>

#include "pexil/app/logbuf.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/text.hpp"
#include "pexil/hostx/commands.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/hostx/startup.hpp"
#include "pexil/platform/folder_dialog.hpp"
#include "pexil/platform/launch.hpp"

namespace pexil::hostx {
namespace {

std::string shown_dir(std::string_view d) { return d.empty() ? "（家目录）" : std::string(d); }
std::string shown_cmd(std::string_view c) { return c.empty() ? "claude" : std::string(c); }

}  // namespace

Result<std::string> check_project_dir(std::string_view text, hostx::PathStyle style) {
  auto t = text::trim_unicode(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (t.empty()) return std::string();
  bool absolute = style == hostx::PathStyle::Windows ? is_windows_absolute(t) : t.front() == '/';
  if (!absolute) return fail("项目目录要写完整路径（比如 C:\\Users\\你\\project）");
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::path(std::string(t)), ec))
    return fail("这台电脑上没有这个文件夹：" + std::string(t));
  std::string r(t);
  while (!r.empty() && (r.back() == '\\' || r.back() == '/')) r.pop_back();
  if (r.empty()) return std::string("/");
  if (r.back() == ':') r += '\\';
  return r;
}

Status set(std::string id, bool enabled, std::string dir, std::optional<std::string> cmd,
           std::optional<std::string> cli) {
  auto folder = PEXIL_TRY(check_project_dir(dir));
  std::optional<std::string> names;
  if (cli) names = PEXIL_TRY(hostx::parse_names(*cli));
  if (cmd) {
    std::string c(text::trim_unicode(*cmd));
    if (c.find_first_of("\r\n") != std::string::npos) return fail("启动命令只能写一行");
    cmd = c == "claude" ? std::string() : c;
  }
  bool names_changed = false;
  auto saved = commands::update_state([&](State& s) -> Status {
    if (names && *names != s.hostx_cli) {
      logbuf::info("hostx", "宿主命令名改为：" + (names->empty() ? std::string("claude cc") : *names));
      s.hostx_cli = *names;
      names_changed = true;
    }
    auto* vm = commands::find_vm(s.vms, id);
    if (!vm) return fail("找不到这台虚拟机");
    if (enabled != vm->hostx.enabled || folder != vm->hostx.dir)
      logbuf::info("hostx", fmt::format("「{}」本机执行：{}，项目目录 {}", vm->name, enabled ? "开" : "关",
                                        shown_dir(folder)));
    if (cmd && *cmd != vm->hostx.cmd)
      logbuf::info("hostx", fmt::format("「{}」虚拟机里的启动命令改为：{}", vm->name, shown_cmd(*cmd)));
    vm->hostx.enabled = enabled;
    vm->hostx.dir = folder;
    if (cmd) vm->hostx.cmd = *cmd;
    return {};
  });
  if (!saved) return fail(saved.error());
  if (names_changed || enabled) hostx::install();  // the launchers follow the new names at once
  ensure_session(id);
  return {};
}

Status open_terminal(std::string id, std::string dir) {
  auto state = commands::load_state();
  const auto* vm = commands::find_vm(state.vms, id);
  if (!vm) return fail("找不到这台虚拟机");
  auto folder = PEXIL_TRY(check_project_dir(dir));
  if (folder.empty()) folder = text::to_utf8_lossy(user_profile_dir().string());
  logbuf::info("hostx", fmt::format("「{}」用 Claude Code 打开 {}", vm->name, folder));
  hostx::init_once();
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return fail("这台电脑上没有这个文件夹：" + folder);
  auto launcher = hostx::cmd_path(hostx::configured_names().front());
  if (!std::filesystem::exists(launcher, ec)) return fail("宿主命令 pexil-claude 没装好（看日志）");
  std::string name = vm->name;
  std::erase(name, '"');
  // Separate arguments, never one pasted line: nothing in the name or path acts on the
  // terminal's command line.
  auto started = platform::open_terminal(folder, launcher, {"--vm", name});
  if (!started) return fail("打开命令提示符窗口: " + started.error().chain());
  return {};
}

rt::Task<Result<std::optional<std::string>>> pick_dir(std::string prompt) {
  auto job = [p = std::move(prompt)] { return platform::pick_folder(p); };
  PEXIL_CO_AWAIT(auto picked, rt::blocking(std::move(job)));
  if (picked) {
    std::string t(text::trim_unicode(*picked));
    if (t.empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(t));
  }
  co_return std::optional<std::string>();
}

}  // namespace pexil::hostx

namespace pexil::hostx {

Result<std::string> parse_names(std::string_view text) {
  std::vector<std::string> names;
  for (auto w : text::split_whitespace(text)) names.emplace_back(w);
  if (names.size() > 5) return fail("命令名最多 5 个");
  for (const auto& n : names) {
    bool ok = n.size() <= 40 && n.front() != '.' && n.front() != '-' &&
              std::all_of(n.begin(), n.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
              });
    if (!ok) return fail("命令名「" + n + "」不行：只能用英文字母、数字、点、横线和下划线（比如 claude）");
  }
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : " ") + n;
  if (joined == "claude cc") joined.clear();
  return joined;
}

std::vector<std::string> configured_names() {
  auto r = parse_names(commands::load_state().hostx_cli);
  std::string s = r && !r->empty() ? *r : "claude cc";
  std::vector<std::string> out;
  for (auto w : text::split_whitespace(s)) out.emplace_back(w);
  return out;
}

std::filesystem::path cmd_path(std::string_view name) {
  return commands::data_dir() / "bin" / std::string(name);
}

}  // namespace pexil::hostx
