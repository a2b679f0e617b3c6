#include <sys/random.h>

#include <cstdlib>
#include <fmt/format.h>

#include "pexil/base/fs.hpp"
#include "pexil/base/text.hpp"
#include "pexil/hostx/hostexec.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/platform/env.hpp"
#include "pexil/platform/launch.hpp"
#include "ps_wrapper_text.hpp"

namespace pexil::hostx {

std::filesystem::path user_profile_dir() {
  const char* v = std::getenv("USERPROFILE");
  if (!v || !*v) v = std::getenv("HOME");  // this platform's profile folder
  return v && *v ? std::filesystem::path(v) : std::filesystem::path(".");
}

bool is_windows_absolute(std::string_view p) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (p.size() >= 3 && letter(p[0]) && p[1] == ':' && sep(p[2])) return true;
  return p.size() >= 2 && sep(p[0]) && sep(p[1]);
}

std::string to_vm_path(std::string_view host_path) {
  std::string s = text::to_utf8_lossy(host_path);
  for (auto& c : s)
    if (c == '\\') c = '/';
  if (s.size() > 3 && s.starts_with("//?/")) s.erase(0, 4);
  if (s.size() > 1 && s[1] == ':') {
    s.insert(0, "/");
    if (s.size() == 3) s += '/';
  }
  return s;
}

}  // namespace pexil::hostx

namespace pexil::hostexec {

std::string ps_quote_body(std::string_view t) { return platform::ps_quote(t); }

namespace {
bool is_word_char(char32_t cp) {
  if (cp == U'_') return true;
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  // Beyond ASCII every non-space, non-punctuation code point is treated as a letter.
  return !text::is_unicode_whitespace(cp) && !(cp >= 0x2000 && cp <= 0x206F) && cp != 0x3000 &&
         !(cp >= 0x3001 && cp <= 0x303F) && !(cp >= 0xFF00 && cp <= 0xFF0F);
}
}  // namespace

bool parse_input_marker(std::string_view t, std::size_t pos) {
  std::size_t i = pos + 1;
  if (i < t.size() && t[i] == '{') ++i;
  if (t.size() - std::min(i, t.size()) < 5) return false;
  if (text::to_lower_ascii(t.substr(i, 5)) != "input") return false;
  i += 5;
  if (i >= t.size()) return true;
  char32_t cp = 0;
  text::decode_utf8(t, i, cp);
  return !is_word_char(cp);
}

bool uses_input(std::string_view t) {
  std::size_t i = 0, n = t.size();
  while (i < n) {
    char c = t[i];
    if (c == '`') {
      i += 2;
    } else if (c == '@' && i + 2 < n && (t[i + 1] == '"' || t[i + 1] == '\'') &&
               (t[i + 2] == '\n' || t[i + 2] == '\r')) {
      char q = t[i + 1];
      i += 2;
      while (i < n) {
        if (t[i] == '\n' && i + 2 < n + 0 && i + 2 <= n - 1 && t[i + 1] == q && t[i + 2] == '@') {
          i += 3;
          break;
        }
        if (q == '"' && t[i] == '`') {
          i += 2;
          continue;
        }
        if (q == '"' && t[i] == '$' && parse_input_marker(t, i)) return true;
        ++i;
      }
    } else if (c == '"') {
      ++i;
      while (i < n) {
        if (t[i] == '`') {
          i += 2;
        } else if (t[i] == '"') {
          if (i + 1 < n && t[i + 1] == '"') i += 2;
          else break;
        } else if (t[i] == '$' && parse_input_marker(t, i)) {
          return true;
        } else {
          ++i;
        }
      }
      ++i;
    } else if (c == '\'') {
      ++i;
      while (i < n) {
        if (t[i] == '\'') {
          if (i + 1 < n && t[i + 1] == '\'') i += 2;
          else break;
        } else {
          ++i;
        }
      }
      ++i;
    } else if (c == '<' && i + 1 < n && t[i + 1] == '#') {
      auto e = t.find("#>", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
    } else if (c == '#') {
      auto e = t.find('\n', i);
      i = e == std::string_view::npos ? n : e;
    } else if (c == '$') {
      if (parse_input_marker(t, i)) return true;
      ++i;
    } else {
      ++i;
    }
  }
  return false;
}

std::size_t count_lines(std::string_view t) {
  if (t.empty()) return 1;
  std::size_t lines = 0;
  for (char c : t)
    if (c == '\n') ++lines;
  if (t.back() != '\n') ++lines;
  return lines;
}

std::string wrapper_text(const std::filesystem::path& user_file, std::size_t lines, bool forward_input) {
  std::string out;
  for (auto l : detail::kPrelude) {
    out += l;
    out += '\n';
  }
  std::string p1 = ps_quote_body(user_file.string());
  std::string p2 = std::to_string(lines);
  std::string p3 = forward_input ? "$input | " : "";
  for (auto l : detail::kWrapper) {
    std::string s;
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '{' && i + 2 < l.size() && l[i + 2] == '}' && l[i + 1] >= '1' && l[i + 1] <= '3') {
        s += l[i + 1] == '1' ? p1 : l[i + 1] == '2' ? p2 : p3;
        i += 2;
      } else {
        s += l[i];
      }
    }
    out += s;
    out += '\n';
  }
  return out;
}

std::filesystem::path find_powershell() { return platform::powershell_path(); }

Result<std::filesystem::path> wrapper_dir() {
  // This user's own runtime folder: a folder in the shared temporary folder could be made
  // (or linked elsewhere) first by another account, and these scripts run as this user.
  auto run = platform::runtime_dir();
  if (!run) return fail("找不到只属于这个用户的临时文件夹");
  return std::filesystem::path(*run) / "pexil-hostx";
}

Result<std::filesystem::path> write_temp_script(std::string_view body, bool bom) {
  const auto dir = PEXIL_TRY(wrapper_dir());
  PEXIL_TRY(fs::create_dirs(dir));
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) return fail("no random source");
  auto path = dir / fmt::format("{:016x}.{}", r, bom ? "ps1" : "sh");
  std::string content = bom ? "\xEF\xBB\xBF" : "";
  content += body;
  PEXIL_TRY(fs::write_atomic(path, content));
  return path;
}

Result<Launched> launch(const HostExecHandler& h, Mode mode, std::string_view body) {
  Launched l;
  proc::Spec spec;
  std::error_code ec;
  spec.cwd = std::filesystem::is_directory(h.work_dir, ec) ? std::filesystem::path(h.work_dir)
                                                           : hostx::user_profile_dir();
  spec.env_add.emplace_back("PEXIL_HOSTX", "1");
  proc::Child::Options io{proc::Stdio::Pipe, proc::Stdio::Pipe, proc::Stdio::Pipe};
  if (h.launcher == platform::HostShell::PowerShell) {
    spec.program = find_powershell().string();
    if (mode == Mode::Shell) {
      spec.args = {"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", "-"};
    } else {
      auto user = PEXIL_TRY(write_temp_script(user_file_text(body)));
      l.temp_files.push_back(user);
      bool fwd = mode == Mode::Command && !body.empty() && uses_input(body);
      auto wrap = PEXIL_TRY(write_temp_script(wrapper_text(user, count_lines(body), fwd)));
      l.temp_files.push_back(wrap);
      spec.args = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                   wrap.string()};
    }
  } else {
    // This platform's command interpreter takes PowerShell's place; the text is the job.
    spec.program = "/bin/sh";
    if (mode == Mode::Command) {
      spec.args = {"-c", std::string(body)};
    } else if (mode == Mode::Script) {
      auto user = PEXIL_TRY(write_temp_script(body, false));
      l.temp_files.push_back(user);
      spec.args = {user.string()};
    }
  }
  if (mode == Mode::Script) io.in = proc::Stdio::Null;
  l.child = PEXIL_TRY(proc::Child::start(spec, io));
  return l;
}

}  // namespace pexil::hostexec
