#include <sys/random.h>

#include <cstdlib>
#include <fmt/format.h>

#include "pexil/base/fs.hpp"
#include "pexil/base/text.hpp"
#include "pexil/hostx/hostexec.hpp"
#include "pexil/hostx/paths.hpp"
#include "pexil/platform/env.hpp"
#include "pexil/platform/launch.hpp"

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

namespace pexil::hostx {

Result<std::filesystem::path> wrapper_dir() {
  // This user's own runtime folder: a folder in the shared temporary folder could be made
  // (or linked elsewhere) first by another account, and these scripts run as this user.
  auto run = platform::runtime_dir();
  if (!run) return fail("找不到只属于这个用户的临时文件夹");
  return std::filesystem::path(*run) / "pexil-hostx";
}

Result<std::filesystem::path> write_temp_script(std::string_view body) {
  const auto dir = PEXIL_TRY(wrapper_dir());
  PEXIL_TRY(fs::create_dirs(dir));
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) return fail("no random source");
  auto path = dir / fmt::format("{:016x}.sh", r);
  PEXIL_TRY(fs::write_atomic(path, body));
  return path;
}

Result<Launched> launch(const HostExecHandler& h, Mode mode, std::string_view body) {
  Launched l;
  proc::Spec spec;
  std::error_code ec;
  spec.cwd = std::filesystem::is_directory(h.work_dir, ec) ? std::filesystem::path(h.work_dir)
                                                           : user_profile_dir();
  spec.env_add.emplace_back("PEXIL_HOSTX", "1");
  proc::Child::Options io{proc::Stdio::Pipe, proc::Stdio::Pipe, proc::Stdio::Pipe};
  // The user's login shell, as a terminal of theirs would run it: their start files set the
  // variables and search path they expect; the text itself is one argument, never pasted.
  spec.program = platform::login_shell().string();
  if (mode == Mode::Command) {
    spec.args = {"-lc", std::string(body)};
  } else if (mode == Mode::Script) {
    auto user = PEXIL_TRY(write_temp_script(body));
    l.temp_files.push_back(user);
    spec.args = {"-l", user.string()};
  } else {
    spec.args = {"-l"};
  }
  if (mode == Mode::Script) io.in = proc::Stdio::Null;
  l.child = PEXIL_TRY(proc::Child::start(spec, io));
  return l;
}

}  // namespace pexil::hostx
