#include "pexil/platform/launch.hpp"

#include <fmt/format.h>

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

std::string cmd_quote(std::string_view arg) {
  std::string out;
  for (char c : proc::quote_windows_arg(arg)) {
    if (std::string_view("()%!^\"<>&|").find(c) != std::string_view::npos) out += '^';
    out += c;
  }
  return out;
}

HostShell host_shell() { return HostShell::Posix; }

std::filesystem::path powershell_path() {
  std::vector<std::filesystem::path> bases;
  if (const char* pf = std::getenv("ProgramFiles")) bases.emplace_back(pf);
  bases.emplace_back("C:\\Program Files");
  std::error_code ec;
  for (const auto& b : bases)
    if (auto p = b / "PowerShell" / "7" / "pwsh.exe"; std::filesystem::exists(p, ec)) return p;
  const char* sr = std::getenv("SystemRoot");
  auto win = std::filesystem::path(sr ? sr : "C:\\Windows") / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  if (std::filesystem::exists(win, ec)) return win;
  // Here the stand-in found on the search path plays Windows PowerShell.
  if (auto w = proc::which("powershell.exe")) return *w;
  return win;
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

std::string ps_encode(std::string_view script) {
  std::string utf16;
  utf16.reserve(script.size() * 2);
  auto put = [&](char16_t u) {
    utf16.push_back(static_cast<char>(u & 0xFF));
    utf16.push_back(static_cast<char>(u >> 8));
  };
  for (std::size_t i = 0; i < script.size();) {
    char32_t cp = 0;
    auto n = text::decode_utf8(script, i, cp);
    if (n == 0) n = 1, cp = 0xFFFD;
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
  }
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((utf16.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < utf16.size(); i += 3) {
    const std::size_t left = utf16.size() - i;
    std::uint32_t v = std::uint8_t(utf16[i]) << 16;
    if (left > 1) v |= std::uint8_t(utf16[i + 1]) << 8;
    if (left > 2) v |= std::uint8_t(utf16[i + 2]);
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += left > 1 ? k[(v >> 6) & 63] : '=';
    out += left > 2 ? k[v & 63] : '=';
  }
  return out;
}

Result<proc::Output> run_powershell_encoded(std::string_view script, std::chrono::milliseconds limit, Stop stop) {
  return proc::run({.program = "powershell.exe",
                    .args = {"-NoProfile", "-NonInteractive", "-EncodedCommand", ps_encode(script)},
                    .timeout = limit,
                    .stop = stop});
}

std::string elevated_powershell_script(std::string_view script) {
  return fmt::format(
      "try {{ $p = Start-Process -FilePath powershell.exe -ArgumentList "
      "'-NoProfile','-NonInteractive','-EncodedCommand','{}' -WindowStyle Hidden -Verb RunAs -Wait -PassThru }} "
      "catch {{ [Console]::Error.WriteLine('UAC_CANCELLED'); exit 1223 }}; exit $p.ExitCode",
      ps_encode(script));
}

std::string ps_batch_launcher(std::string_view remark, std::string_view script) {
  return fmt::format(
      "@echo off\r\nrem {}\r\npowershell.exe -NoProfile -ExecutionPolicy Bypass -File \"{}\" %*\r\nexit /b %ERRORLEVEL%\r\n",
      remark, script);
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
