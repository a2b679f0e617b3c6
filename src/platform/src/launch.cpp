#include "pexil/platform/launch.hpp"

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

Result<std::string> run_powershell_blocking(std::string_view script, Stop stop) {
  auto out = proc::run({.program = "powershell.exe", .args = powershell_args(script), .stop = stop});
  if (!out) return std::unexpected(out.error());
  if (out->stopped) return std::unexpected(cancelled_error());
  if (out->exit_code == 0) return std::string(text::trim_unicode(text::to_utf8_lossy(out->out)));
  return std::unexpected(Error(std::string(text::trim_unicode(text::to_utf8_lossy(out->err)))));
}

rt::Task<Result<std::string>> run_powershell(std::string script, Stop stop) {
  // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
  auto job = [script = std::move(script), stop] { return run_powershell_blocking(script, stop); };
  co_return co_await rt::blocking(std::move(job));
}

std::optional<std::string> run_powershell_sync(std::string_view script) {
  auto out = proc::run({.program = "powershell", .args = {"-NoProfile", "-NonInteractive", "-Command", std::string(script)}});
  if (!out) return std::nullopt;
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
