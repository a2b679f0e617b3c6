#include "pexil/platform/launch.hpp"

#include <atomic>
#include <cstdint>

#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"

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

Status reveal_in_explorer(const std::filesystem::path& p) {
  return proc::spawn_detached({.program = "explorer.exe", .args = {"/select," + p.string()}});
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

std::string ps_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = text::decode_utf8(s, i, cp);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    out.append(s.substr(i, n));
    if (cp == U'\'' || (cp >= 0x2018 && cp <= 0x201B)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace pexil::platform
