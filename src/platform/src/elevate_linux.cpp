// Elevation through pkexec, which keeps the standard streams and execs the program in place.
#include "pexil/platform/elevate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "pexil/base/crypto.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/guarded_file.hpp"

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

// The text of a package that is not the one checked: the digest wanted, and nothing of what
// was found instead.
std::string changed_text(std::string_view want) {
  return fmt::format("交给管理员安装的软件包不是校验过的那个（SHA-256 应为 {}），什么都没有安装", want);
}

// What runs as root to install a package file: $1 the SHA-256 digest the client checked, $2
// the number of bytes it checked; standard input is the very file it checked, held open. Root
// copies at most that many bytes of it into a folder it has just made for itself (0700, in a
// sticky folder no other user can rename it in), checks that copy and installs exactly that
// copy, or nothing; it opens no path the user names. A beat goes to the client a second while
// it listens: once the client has closed its side (Cancel, its time limit, its end), the whole
// step ends, its folder removed (a write to the closed side ends the script through its
// trap, not by the signal, which would skip the removal). apt-get is the one on root's own search path (pkexec sets it), never one the
// user's search path names. Every value comes in as an argument; the text itself never changes.
constexpr std::string_view kRootInstall = R"(want=$1 size=$2
case $want in *[!0-9a-f]*|'') echo "E: 校验值不对：$want" >&2; exit 100 ;; esac
[ "${#want}" -eq 64 ] || { echo "E: 校验值不对：$want" >&2; exit 100; }
case $size in *[!0-9]*|'') echo "E: 软件包大小不对：$size" >&2; exit 100 ;; esac
dir=
trap 'kill "$beat" 2>/dev/null; [ -z "$dir" ] || rm -rf "$dir"' EXIT
trap 'exit 130' HUP INT TERM PIPE
(
  trap '' PIPE
  while printf . 2>/dev/null; do sleep 1 </dev/null >/dev/null 2>&1; done
  kill -TERM 0
) &
beat=$!
umask 077
dir=$(mktemp -d /var/tmp/pexil-install.XXXXXXXXXX) || { echo "E: 无法创建安装用的临时文件夹" >&2; exit 100; }
copy=$dir/package.deb
head -c "$size" >"$copy" 2>/dev/null || { echo "E: 读不到交给管理员的软件包" >&2; exit 100; }
got=$(sha256sum <"$copy") || { echo "E: 算不出软件包的校验值" >&2; exit 100; }
got=${got%% *}
if [ "$got" != "$want" ]; then
  echo "PKG_CHANGED|交给管理员安装的软件包不是校验过的那个（SHA-256 应为 $want），什么都没有安装" >&2
  exit 3
fi
apt-get install -y "$copy" </dev/null
)";
// The root step's own exit code when the copy it made is not the checked package.
constexpr int kChangedExit = 3;

// Waits for the client to end, has the package installed as install_package does, and starts
// the client again as told. Standard input is the checked package, held open for root. Every
// value comes in as an argument: $1 process id, $2 pkexec, $3 the package's size, $4 its
// digest, $5 when to restart ("always", "failure", "never"), $6 the root step's text, then the
// program to start with its arguments. What the root step says on its error output goes where
// the client's went.
constexpr std::string_view kHandOver = R"(pid=$1 pkexec=$2 size=$3 want=$4 when=$5 root=$6
shift 6
tail --pid="$pid" -f /dev/null </dev/null 2>/dev/null || while kill -0 "$pid" 2>/dev/null; do sleep 1; done
"$pkexec" /bin/sh -c "$root" sh "$want" "$size" >/dev/null
rc=$?
case $when in
  always) exec "$@" </dev/null ;;
  failure) [ "$rc" -ne 0 ] && exec "$@" </dev/null ;;
esac
exit "$rc"
)";

constexpr std::string_view kNoPkexec = "这台电脑没有 pkexec（polkit），无法请求管理员授权";
constexpr std::string_view kSystemPkexec = "/usr/bin/pkexec";

// The simulated world's builds find the stand-in on the search path; a shipped one never does.
constexpr bool kPkexecFromSearchPath = PEXIL_PKEXEC_FROM_PATH;

struct Tools {
  std::filesystem::path pkexec, apt_get;
};

Result<Tools> tools(const std::filesystem::path& file) {
  auto pk = elevation_tool();
  if (!pk) return fail(pk.error().chain() + "；可以在终端里手动运行：" + manual_install_command(file));
  auto apt = proc::which("apt-get");
  if (!apt) return fail("这台电脑没有 apt-get，无法安装 Debian 软件包：" + absolute_of(file).string());
  return Tools{*pk, *apt};
}

}  // namespace

Result<std::filesystem::path> elevation_tool(const std::filesystem::path& system, bool search_path) {
  if (search_path) {
    if (auto pk = proc::which("pkexec")) return *pk;
    return fail(std::string(kNoPkexec));
  }
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(system, ec))) return fail(std::string(kNoPkexec));
  // It is asked for the administrator's password: a program another user could put in its
  // place would collect it. It is run, never read: one the user may run but not read counts.
  auto file = open_guarded(system, std::nullopt, Open::Locate);
  if (!file.fd) return fail(fmt::format("不用 {} 请求管理员授权：{}", system.string(), file.refusal));
  if (file.changeable)
    return fail(fmt::format("不用 {} 请求管理员授权：{} 不只管理员能改", system.string(), *file.changeable));
  return system;
}

Result<std::filesystem::path> elevation_tool() { return elevation_tool(kSystemPkexec, kPkexecFromSearchPath); }

Result<proc::Child> start_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   std::string_view input) {
  auto pk = PEXIL_TRY(elevation_tool());
  proc::Spec spec;
  spec.program = pk.string();
  spec.args.push_back(program.string());
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  auto child = proc::Child::start(spec, proc::Child::Options{proc::Stdio::Pipe, proc::Stdio::Null, proc::Stdio::Null});
  if (!child) return std::unexpected(child.error());
  // A program that dies before reading leaves the write failing; its exit tells the rest.
  (void)child->write_stdin(input);
  child->close_stdin();
  return child;
}

bool elevation_available() { return elevation_tool().has_value(); }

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

Result<CheckedPackage> open_package(const std::filesystem::path& file, std::string_view sha256, Stop stop) {
  CheckedPackage p;
  p.file = absolute_of(file);
  p.sha256 = text::to_lower_ascii(std::string(sha256));
  if (p.sha256.size() != 64 || p.sha256.find_first_not_of("0123456789abcdef") != std::string::npos)
    return fail("校验值不对：" + std::string(sha256));
  auto changed = [&] { return fail_coded(kPackageChanged, changed_text(p.sha256)); };
  // Never through a link, and a FIFO or a device must not block the open: it is refused below.
  p.fd.reset(::open(p.file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!p.fd) {
    const int err = errno;
    if (err == ELOOP) return changed();
    return fail(fmt::format("读不到软件包 {}：{}", p.file.string(), proc::os_error_text(err)));
  }
  struct stat st {};
  if (::fstat(p.fd.get(), &st) != 0)
    return fail(fmt::format("读不到软件包 {}：{}", p.file.string(), proc::os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return changed();
  ::fcntl(p.fd.get(), F_SETFL, ::fcntl(p.fd.get(), F_GETFL) & ~O_NONBLOCK);
  crypto::Sha256 h;
  std::vector<char> buf(1 << 16);
  off_t at = 0;
  for (;;) {
    if (stop.requested()) return std::unexpected(cancelled_error());
    const ssize_t n = ::pread(p.fd.get(), buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("读不到软件包 {}：{}", p.file.string(), proc::os_error_text(errno)));
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
    at += n;
  }
  const auto d = h.finish();
  if (text::hex_lower(d.data(), d.size()) != p.sha256) return changed();
  p.size = static_cast<std::uint64_t>(at);
  return p;
}

namespace {

// The root step through pkexec: /bin/sh with the fixed text, the data as its arguments.
std::vector<std::string> root_install_args(const CheckedPackage& package) {
  return {"/bin/sh", "-c", std::string(kRootInstall), "sh", package.sha256, std::to_string(package.size)};
}

// Root reads the checked file from its start.
Status read_from_start(const CheckedPackage& package) {
  if (::lseek(package.fd.get(), 0, SEEK_SET) != 0)
    return fail(fmt::format("读不到软件包 {}：{}", package.file.string(), proc::os_error_text(errno)));
  return {};
}

// The root step's refusal of a copy that is not the checked package: its last error line.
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

Result<PackageInstall> install_package(const CheckedPackage& package, std::chrono::milliseconds limit, Stop stop) {
  auto t = PEXIL_TRY(tools(package.file));
  PEXIL_TRY(read_from_start(package));
  auto out = proc::run({.program = t.pkexec.string(),
                        .args = root_install_args(package),
                        .stdin_fd = package.fd.get(),
                        .timeout = limit,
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

Result<PackageInstall> install_package(const std::filesystem::path& file, std::string_view sha256,
                                       std::chrono::milliseconds limit, Stop stop) {
  PEXIL_TRY(tools(file));
  auto package = open_package(file, sha256, stop);
  if (!package) {
    if (package.error().code() != kPackageChanged) return std::unexpected(std::move(package).error());
    PackageInstall r;
    r.outcome = PackageInstall::Outcome::Changed;
    r.detail = std::string(package.error().message());
    return r;
  }
  return install_package(*package, limit, stop);
}

Status hand_over_package_install(std::uint32_t pid, const CheckedPackage& package, const proc::Spec& restart,
                                 Restart when) {
  auto t = PEXIL_TRY(tools(package.file));
  PEXIL_TRY(read_from_start(package));
  proc::Spec s{.program = "/bin/sh",
               .args = {"-c", std::string(kHandOver), "pexil-handover", std::to_string(pid), t.pkexec.string(),
                        std::to_string(package.size), package.sha256,
                        when == Restart::Always ? "always" : when == Restart::OnFailure ? "failure" : "never",
                        std::string(kRootInstall)},
               .stdin_fd = package.fd.get()};
  s.args.push_back(restart.program);
  s.args.insert(s.args.end(), restart.args.begin(), restart.args.end());
  s.env_add = restart.env_add;
  s.cwd = restart.cwd;
  // The client started again writes where the one it replaces wrote (a terminal, a log).
  return proc::spawn_detached(s, proc::Stdio::Inherit);
}

}  // namespace pexil::platform
