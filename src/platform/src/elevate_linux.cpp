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

// What runs as root to install a package file: $1 the SHA-256 digest the caller verified,
// $2 the package, $3 its size in bytes. The user's file may be replaced at any moment, so root
// copies at most that many bytes of it into a folder it has just made for itself (0700, in a
// sticky folder no other user can rename it in), checks that copy and installs exactly that
// copy, or nothing. apt-get is the one on root's own search path (pkexec sets it), never one
// the user's search path names. Every value comes in as an argument; the text itself never
// changes.
constexpr std::string_view kRootInstall = R"(want=$1 pkg=$2 size=$3
case $want in *[!0-9a-f]*|'') echo "E: 校验值不对：$want" >&2; exit 100 ;; esac
[ "${#want}" -eq 64 ] || { echo "E: 校验值不对：$want" >&2; exit 100; }
case $size in *[!0-9]*|'') echo "E: 软件包大小不对：$size" >&2; exit 100 ;; esac
umask 077
dir=$(mktemp -d /var/tmp/pexil-install.XXXXXXXXXX) || { echo "E: 无法创建安装用的临时文件夹" >&2; exit 100; }
trap 'rm -rf "$dir"' EXIT
trap 'exit 130' HUP INT TERM
copy=$dir/package.deb
head -c "$size" -- "$pkg" >"$copy" 2>/dev/null || { echo "E: 读不到软件包：$pkg" >&2; exit 100; }
got=$(sha256sum <"$copy") || { echo "E: 算不出软件包的校验值" >&2; exit 100; }
got=${got%% *}
if [ "$got" != "$want" ]; then
  echo "PKG_CHANGED|交给管理员安装的软件包不是校验过的那个（SHA-256 应为 $want，实为 $got），什么都没有安装" >&2
  exit 3
fi
apt-get install -y "$copy" </dev/null
)";
// The root step's own exit code when the copy it made is not the verified package.
constexpr int kChangedExit = 3;

// Waits for the client to end, has the package installed as install_package does, and starts
// the client again as told. Every value comes in as an argument: $1 process id, $2 pkexec,
// $3 the package's size, $4 package, $5 its digest, $6 when to restart ("always", "failure", "never"),
// $7 the root step's text, then the program to start with its arguments. What the root step
// says on its error output goes where the client's went.
constexpr std::string_view kHandOver = R"(pid=$1 pkexec=$2 size=$3 pkg=$4 want=$5 when=$6 root=$7
shift 7
tail --pid="$pid" -f /dev/null 2>/dev/null || while kill -0 "$pid" 2>/dev/null; do sleep 1; done
"$pkexec" /bin/sh -c "$root" sh "$want" "$pkg" "$size" </dev/null >/dev/null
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

namespace {

// The root step through pkexec: /bin/sh with the fixed text, the data as its arguments.
std::vector<std::string> root_install_args(const std::filesystem::path& file, std::string_view sha256,
                                           std::uintmax_t size) {
  return {"/bin/sh", "-c", std::string(kRootInstall), "sh", text::to_lower_ascii(std::string(sha256)),
          absolute_of(file).string(), std::to_string(size)};
}

// The size of the verified file: root copies no more than that, whatever the path names by then.
Result<std::uintmax_t> package_size(const std::filesystem::path& file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (ec) return fail(fmt::format("读不到软件包 {}：{}", absolute_of(file).string(), ec.message()));
  return size;
}

// The root step's refusal of a copy that is not the verified package: its last error line.
std::optional<std::string> changed_detail(const proc::Output& out) {
  if (out.exit_code != kChangedExit) return std::nullopt;
  const std::string all = text::to_utf8_lossy(out.err);
  std::string_view err = text::trim(all);
  if (auto nl = err.rfind('\n'); nl != std::string_view::npos) err.remove_prefix(nl + 1);
  const std::string head = std::string(kPackageChanged) + "|";
  if (!err.starts_with(head)) return std::nullopt;
  return std::string(err.substr(head.size()));
}

}  // namespace

Result<PackageInstall> install_package(const std::filesystem::path& file, std::string_view sha256,
                                       std::chrono::milliseconds limit, Stop stop) {
  auto t = PEXIL_TRY(tools(file));
  const auto size = PEXIL_TRY(package_size(file));
  auto out = proc::run({.program = t.pkexec.string(), .args = root_install_args(file, sha256, size), .timeout = limit,
                        .stop = stop});
  if (!out) return fail(fmt::format("无法启动 pkexec：{}", out.error().chain()));
  PackageInstall r;
  r.exit_code = out->exit_code;
  if (out->success()) {
    r.outcome = PackageInstall::Outcome::Installed;
  } else if (elevation_declined(out->exit_code)) {
    r.outcome = PackageInstall::Outcome::Declined;
  } else if (auto changed = changed_detail(*out)) {
    r.outcome = PackageInstall::Outcome::Changed;
    r.detail = std::move(*changed);
  } else {
    r.outcome = PackageInstall::Outcome::Failed;
    r.detail = out->timed_out ? fmt::format("{} 秒内没有装完", std::chrono::duration_cast<std::chrono::seconds>(limit).count())
               : out->stopped ? std::string("已取消")
                              : failure_detail(*out);
  }
  return r;
}

Status hand_over_package_install(std::uint32_t pid, const std::filesystem::path& file, std::string_view sha256,
                                 const proc::Spec& restart, Restart when) {
  auto t = PEXIL_TRY(tools(file));
  const auto size = PEXIL_TRY(package_size(file));
  proc::Spec s{.program = "/bin/sh",
               .args = {"-c", std::string(kHandOver), "pexil-handover", std::to_string(pid), t.pkexec.string(),
                        std::to_string(size), absolute_of(file).string(), text::to_lower_ascii(std::string(sha256)),
                        when == Restart::Always ? "always" : when == Restart::OnFailure ? "failure" : "never",
                        std::string(kRootInstall)}};
  s.args.push_back(restart.program);
  s.args.insert(s.args.end(), restart.args.begin(), restart.args.end());
  s.env_add = restart.env_add;
  s.cwd = restart.cwd;
  // The client started again writes where the one it replaces wrote (a terminal, a log).
  return proc::spawn_detached(s, proc::Stdio::Inherit);
}

}  // namespace pexil::platform
