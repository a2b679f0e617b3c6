#include "pexil/platform/launch.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/env.hpp"

namespace pexil::platform {

Status open_url_in_browser(std::string_view url) {
  proc::Spec run_spec;
  run_spec.program = "rundll32.exe";
  run_spec.args = {"url.dll,FileProtocolHandler", std::string(url)};
  return proc::spawn_detached(run_spec);
}

Status open_in_explorer(const std::filesystem::path& dir) {
  proc::Spec run_spec;
  run_spec.program = "explorer.exe";
  run_spec.args = {dir.string()};
  return proc::spawn_detached(run_spec);
}

std::optional<std::filesystem::path> vscode_path() { return proc::which("code"); }

Status open_in_vscode(const std::filesystem::path& editor, std::string_view target) {
  return proc::spawn_detached({.program = editor.string(), .args = {"--goto", std::string(target)}});
}

Status open_terminal(const std::filesystem::path& dir, const std::filesystem::path& program,
                     const std::vector<std::string>& args) {
  proc::Spec run_spec{.program = "x-terminal-emulator", .args = {"-e", program.string()}, .cwd = dir};
  run_spec.args.insert(run_spec.args.end(), args.begin(), args.end());
  return proc::spawn_detached(run_spec);
}

std::filesystem::path login_shell() {
  auto usable = [](const std::string& p) { return p.starts_with('/') && ::access(p.c_str(), X_OK) == 0; };
  if (auto sh = getenv_nonempty("SHELL"); sh && usable(*sh)) return *sh;
  // The account's own shell when the environment names none (a client started by a service).
  std::vector<char> buf(16384);
  struct passwd pw{}, *found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_shell &&
      usable(found->pw_shell))
    return found->pw_shell;
  return "/bin/sh";
}

std::vector<std::string> powershell_args(std::string_view script) {
  std::string cmd(kPsPrefix);
  cmd += script;
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::move(cmd)};
}

namespace {

std::atomic<std::int64_t> g_ps_limit_override_ms{-1};

std::chrono::milliseconds effective(std::chrono::milliseconds limit) {
  auto o = g_ps_limit_override_ms.load();
  return o >= 0 ? std::chrono::milliseconds(o) : limit;
}

}  // namespace

void set_powershell_limit_override(std::optional<std::chrono::milliseconds> limit) {
  g_ps_limit_override_ms.store(limit ? limit->count() : -1);
}

rt::Task<Result<std::string>> run_powershell(std::string script, std::chrono::milliseconds limit, Stop stop) {
  limit = effective(limit);
  proc::Spec run_spec{.program = "powershell.exe", .args = powershell_args(script), .timeout = limit, .stop = stop};
  auto out = co_await proc::run_async(std::move(run_spec));
  if (!out) co_return std::unexpected(out.error());
  if (out->stopped) co_return std::unexpected(cancelled_error());
  if (out->timed_out)
    co_return fail("PowerShell 在 " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                   " 秒内没有结束，已强行停止");
  if (out->exit_code == 0) co_return std::string(text::trim_unicode(text::to_utf8_lossy(out->out)));
  co_return std::unexpected(Error(std::string(text::trim_unicode(text::to_utf8_lossy(out->err)))));
}

std::optional<std::string> run_powershell_sync(std::string_view script, std::chrono::milliseconds limit) {
  limit = effective(limit);
  auto out = proc::run(
      {.program = "powershell", .args = {"-NoProfile", "-NonInteractive", "-Command", std::string(script)}, .timeout = limit});
  if (!out || out->timed_out) return std::nullopt;
  return text::to_utf8_lossy(out->out);
}

Status start_hidden_powershell(std::string_view script) {
  return proc::spawn_detached({.program = "powershell",
                               .args = {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command",
                                        std::string(script)}});
}

}  // namespace pexil::platform
