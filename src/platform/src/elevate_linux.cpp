// Elevation through pkexec, which keeps the standard streams and execs the program in place.
#include "pexil/platform/elevate.hpp"

#include <fmt/format.h>

#include "pexil/base/text.hpp"

namespace pexil::platform {

namespace {

std::filesystem::path absolute_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  return ec ? p : a;
}

// The package manager's own lines that say what went wrong.
std::string failure_detail(const proc::Output& out) {
  const std::string err = text::to_utf8_lossy(out.err);
  std::string lines;
  std::string_view rest = err;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = text::trim(rest.substr(0, nl));
    if (line.starts_with("E: ")) lines += (lines.empty() ? "" : " ") + std::string(line);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  if (!lines.empty()) return lines;
  std::string tail(text::trim(err));
  if (tail.size() > 300) tail.erase(0, tail.size() - 300);
  return tail;
}

// Waits for the client to end, installs, and starts the client again as told. Every value
// comes in as an argument: $1 process id, $2 pkexec, $3 apt-get, $4 package, $5 when to
// restart ("always", "failure", "never"), then the program to start with its arguments.
constexpr std::string_view kHandOver = R"(pid=$1 pkexec=$2 aptget=$3 pkg=$4 when=$5
shift 5
tail --pid="$pid" -f /dev/null 2>/dev/null || while kill -0 "$pid" 2>/dev/null; do sleep 1; done
"$pkexec" "$aptget" install -y "$pkg" </dev/null >/dev/null 2>&1
rc=$?
case $when in
  always) exec "$@" ;;
  failure) [ "$rc" -ne 0 ] && exec "$@" ;;
esac
exit "$rc"
)";

struct Tools {
  std::filesystem::path pkexec, apt_get;
};

Result<Tools> tools(const std::filesystem::path& file) {
  auto pk = proc::which("pkexec");
  if (!pk) return fail("这台电脑没有 pkexec（polkit），无法请求管理员授权；可以在终端里手动运行：" + manual_install_command(file));
  auto apt = proc::which("apt-get");
  if (!apt) return fail("这台电脑没有 apt-get，无法安装 Debian 软件包：" + absolute_of(file).string());
  return Tools{*pk, *apt};
}

}  // namespace

Result<proc::Child> start_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   std::string_view input) {
  proc::Spec spec;
  spec.program = "pkexec";
  spec.args.push_back(program.string());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto child = proc::Child::start(spec, proc::Child::Options{proc::Stdio::Pipe, proc::Stdio::Null, proc::Stdio::Null});
  if (!child) return std::unexpected(child.error());
  // A program that dies before reading leaves the write failing; its exit tells the rest.
  (void)child->write_stdin(input);
  child->close_stdin();
  return child;
}

bool elevation_available() { return proc::which("pkexec").has_value(); }

// pkexec: 126 when the authentication dialog was dismissed (127 is any other failure).
bool elevation_declined(int exit_code) { return exit_code == 126; }
// 127: not authorised, or pkexec failed; any other code is the program's own.
bool elevated_program_ran(int exit_code) { return exit_code >= 0 && exit_code != 126 && exit_code != 127; }

std::string manual_install_command(const std::filesystem::path& file) {
  return "sudo apt-get install -y " + text::shell_quote(absolute_of(file).string());
}

Status package_install_possible(const std::filesystem::path& file) {
  PEXIL_TRY(tools(file));
  return {};
}

Result<PackageInstall> install_package(const std::filesystem::path& file, std::chrono::milliseconds limit,
                                       Stop stop) {
  auto t = PEXIL_TRY(tools(file));
  // apt-get takes an argument as a file only when it holds a slash: an absolute path.
  auto out = proc::run({.program = t.pkexec.string(),
                        .args = {t.apt_get.string(), "install", "-y", absolute_of(file).string()},
                        .timeout = limit,
                        .stop = stop});
  if (!out) return fail(fmt::format("无法启动 pkexec：{}", out.error().chain()));
  PackageInstall r;
  r.exit_code = out->exit_code;
  if (out->success()) {
    r.outcome = PackageInstall::Outcome::Installed;
  } else if (elevation_declined(out->exit_code)) {
    r.outcome = PackageInstall::Outcome::Declined;
  } else {
    r.outcome = PackageInstall::Outcome::Failed;
    r.detail = out->timed_out ? fmt::format("{} 秒内没有装完", std::chrono::duration_cast<std::chrono::seconds>(limit).count())
               : out->stopped ? std::string("已取消")
                              : failure_detail(*out);
  }
  return r;
}

Status hand_over_package_install(std::uint32_t pid, const std::filesystem::path& file, const proc::Spec& restart,
                                 Restart when) {
  auto t = PEXIL_TRY(tools(file));
  proc::Spec s{.program = "/bin/sh",
               .args = {"-c", std::string(kHandOver), "pexil-handover", std::to_string(pid), t.pkexec.string(),
                        t.apt_get.string(), absolute_of(file).string(),
                        when == Restart::Always ? "always" : when == Restart::OnFailure ? "failure" : "never"}};
  s.args.push_back(restart.program);
  s.args.insert(s.args.end(), restart.args.begin(), restart.args.end());
  s.env_add = restart.env_add;
  s.cwd = restart.cwd;
  // The client started again writes where the one it replaces wrote (a terminal, a log).
  return proc::spawn_detached(s, proc::Stdio::Inherit);
}

}  // namespace pexil::platform
