// Elevation through pkexec, which keeps the standard streams and execs the program in place.
#include "pexil/platform/elevate.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "pexil/base/crypto.hpp"
#include "pexil/base/fs.hpp"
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
std::string failure_detail(std::string_view bytes) {
  const std::string all = text::to_utf8_lossy(bytes);
  std::string lines, rest_of_it;
  std::string_view rest = all;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = text::trim(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // Root's own marks in its log say nothing of why.
    if (line.starts_with("pexil:")) continue;
    if (line.starts_with("E: ")) lines += (lines.empty() ? "" : " ") + std::string(line);
    rest_of_it += std::string(line) + "\n";
  }
  if (!lines.empty()) return lines;
  std::string tail(text::trim(rest_of_it));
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
// copy, or nothing; it opens no path the user names. Every value comes in as an argument; the
// text itself never changes.
//
// It tells the client on its error output how far it is: "pexil:copying" as it starts, and
// "pexil:installing:<log>" once the package manager starts. While it copies and checks, a beat
// goes to the client's standard output each second: once the client has closed that side
// (Cancel, its time limit, its end), the beat fails and the whole step ends, its folder removed
// (through the trap; the signal itself would skip the removal). The beat is ended with SIGKILL: a
// TERM that reaches the forked subshell before it has dropped the script's traps is swallowed,
// and the wait for it would then last until the client gave up. The package manager starts only
// after the beat has stopped and one last write shows that the client still listens; from
// then on nothing the client does ends it: its output goes to a log of root's own (readable,
// in a sticky folder), the script writes nothing more to the client and keeps its standard
// output open only so that a waiter sees its end there. The log ends with "pexil:exit=<code>"
// and is removed when the install succeeded. apt-get is the one on root's own search path
// (pkexec sets it), never one the user's search path names; it removes no other package
// (a package that would need that fails with its own words) and asks no questions.
constexpr std::string_view kRootInstall = R"(want=$1 size=$2
case $want in *[!0-9a-f]*|'') echo "E: 校验值不对：$want" >&2; exit 100 ;; esac
[ "${#want}" -eq 64 ] || { echo "E: 校验值不对：$want" >&2; exit 100; }
case $size in *[!0-9]*|'') echo "E: 软件包大小不对：$size" >&2; exit 100 ;; esac
dir='' beat='' log='' keep=''
trap '[ -z "$beat" ] || kill -KILL "$beat" 2>/dev/null; [ -z "$dir" ] || rm -rf "$dir"; [ -z "$log" ] || [ -n "$keep" ] || rm -f "$log"' EXIT
trap 'exit 130' HUP INT TERM PIPE
echo "pexil:copying" >&2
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
kill -KILL "$beat" 2>/dev/null
wait "$beat"
beat=''
printf . || exit 130
log=$(mktemp /var/tmp/pexil-install-log.XXXXXXXXXX) || { echo "E: 无法创建安装日志" >&2; exit 100; }
if ! chmod 644 "$log" || ! command exec 3>"$log"; then echo "E: 无法创建安装日志" >&2; exit 100; fi
echo "pexil:installing:$log" >&2 || exit 130
trap : HUP INT TERM PIPE
exec 2>&3
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-remove "$copy" </dev/null >&3 2>&3 3>&-
rc=$?
echo "pexil:exit=$rc" >&3
[ "$rc" -eq 0 ] || keep=1
exit "$rc"
)";
// The root step's own exit code when the copy it made is not the checked package.
constexpr int kChangedExit = 3;
// Root's marks on its error output and at the end of its log.
constexpr std::string_view kCopyingMark = "pexil:copying";
constexpr std::string_view kInstallingMark = "pexil:installing:";
constexpr std::string_view kExitMark = "pexil:exit=";

// Waits for the client to end, has the package installed as install_package does, and starts
// the client again as told. Standard input is the checked package, held open for root. Every
// value comes in as an argument: $1 process id, $2 pkexec, $3 the package's size, $4 its
// digest, $5 when to restart ("always", "failure", "never"), $6 the root step's text, $7 how
// many seconds it waits for root's step at most, $8 its record, then the program to start with
// its arguments. Root's step runs in a session of its own (its beat ends its own group, never
// this script) with its beat going to a FIFO this script reads; what it says on its error
// output goes to the record, then "exit=<code>", or "gave-up=<seconds>" once the wait has
// lasted that long: the reader is stopped then, so root's step ends unless its package manager
// runs, and pkexec is ended while its dialog is up. A wait that gave up counts as failed.
constexpr std::string_view kHandOver = R"(pid=$1 pkexec=$2 size=$3 want=$4 when=$5 root=$6 limit=$7 record=$8
shift 8
tail --pid="$pid" -f /dev/null </dev/null 2>/dev/null || while kill -0 "$pid" 2>/dev/null; do sleep 1; done
command exec 3>"$record" || exec 3>/dev/null
exec 4<&0 </dev/null
rc=100
if d=$(mktemp -d 2>/dev/null) && mkfifo "$d/beat"; then
  setsid -w "$pkexec" /bin/sh -c "$root" sh "$want" "$size" <&4 >"$d/beat" 2>&3 3>&- 4<&- &
  pk=$!
  if timeout "$limit" cat "$d/beat" >/dev/null 2>&1 3>&- 4<&-; then
    wait "$pk"
    rc=$?
    echo "exit=$rc" >&3
  else
    kill "$pk" 2>/dev/null
    rc=124
    echo "gave-up=$limit" >&3
  fi
  rm -rf "$d"
else
  echo "E: 无法创建交接用的临时文件夹" >&3
fi
exec 3>&- 4<&-
case $when in
  always) exec "$@" ;;
  failure) [ "$rc" -ne 0 ] && exec "$@" ;;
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
  // The first write of this process to a pipe may be this one: a program that ends unread
  // must not end the client.
  proc::ignore_sigpipe();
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
std::optional<std::string> changed_detail(int exit_code, std::string_view said) {
  if (exit_code != kChangedExit) return std::nullopt;
  const std::string all = text::to_utf8_lossy(said);
  std::string_view err = text::trim(all);
  if (auto nl = err.rfind('\n'); nl != std::string_view::npos) err.remove_prefix(nl + 1);
  const std::string head = std::string(kPackageChanged) + "|";
  if (!err.starts_with(head)) return std::nullopt;
  return std::string(err.substr(head.size()));
}

// How long a root step that was asked to end, and is still copying, may take to do so: its
// beat looks once a second.
constexpr std::chrono::seconds kEndGrace{5};
// How often the wait looks at the stop and the child.
constexpr int kLookMs = 50;

std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{} 秒内没有装完", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// The wait for root's step, on the client's side of its two pipes.
class RootStep {
 public:
  RootStep(proc::Child child, const InstallWatch& watch)
      : pid_(child.pid()), out_(child.release_stdout()), err_(child.release_stderr()), watch_(watch) {
    for (int fd : {out_.get(), err_.get()})
      if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  // Reads what is there, waiting at most `ms`; true once the child has ended.
  bool look(int ms) {
    pollfd p[2];
    int n = 0;
    if (out_) p[n++] = {out_.get(), POLLIN, 0};
    if (err_) p[n++] = {err_.get(), POLLIN, 0};
    if (n > 0) {
      if (::poll(p, static_cast<nfds_t>(n), ms) < 0 && errno != EINTR) return reaped();
    } else if (ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    drain();
    return reaped();
  }
  // Everything the pipes hold now, without waiting.
  void drain() {
    char buf[8192];
    while (out_) {
      const ssize_t got = ::read(out_.get(), buf, sizeof buf);
      if (got > 0) continue;  // the beat
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) out_.reset();
      if (got < 0 && errno == EAGAIN) break;
    }
    while (err_) {
      const ssize_t got = ::read(err_.get(), buf, sizeof buf);
      if (got > 0) {
        heard(std::string_view(buf, static_cast<std::size_t>(got)));
        continue;
      }
      if (got == 0 || (errno != EAGAIN && errno != EINTR)) err_.reset();
      if (got < 0 && errno == EAGAIN) break;
    }
  }
  bool reaped() {
    if (status_) return true;
    int st = 0;
    int r;
    do r = ::waitpid(pid_, &st, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == pid_) {
      status_ = st;
      drain();
    }
    return status_.has_value();
  }
  // Asks the step to end: pkexec's dialog is ended (its process is still the user's), root's
  // step sees the closed side through its beat and ends before its package manager starts.
  void ask_to_end() {
    drain();
    if (!copying_ && !log_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
    out_.reset();
  }
  // The wait is over while the child runs: it is reaped whenever it ends.
  void leave() {
    out_.reset();
    err_.reset();
    if (!status_) proc::reap_in_background(pid_);
  }

  const std::optional<std::filesystem::path>& log() const { return log_; }
  const std::optional<int>& status() const { return status_; }
  const std::string& said() const { return said_; }

 private:
  void heard(std::string_view bytes) {
    said_ += bytes;
    for (;;) {
      const auto nl = said_.find('\n', scanned_);
      if (nl == std::string::npos) return;
      const std::string_view line = text::trim(std::string_view(said_).substr(scanned_, nl - scanned_));
      scanned_ = nl + 1;
      if (line == kCopyingMark) copying_ = true;
      if (line.starts_with(kInstallingMark) && !log_) {
        log_ = std::filesystem::path(std::string(line.substr(kInstallingMark.size())));
        if (watch_.installing) watch_.installing(*log_);
      }
    }
  }

  int pid_;
  UniqueFd out_, err_;
  const InstallWatch& watch_;
  std::string said_;
  std::size_t scanned_ = 0;
  bool copying_ = false;
  std::optional<std::filesystem::path> log_;
  std::optional<int> status_;
};

}  // namespace

Result<PackageInstall> install_package(const CheckedPackage& package, std::chrono::milliseconds limit, Stop stop,
                                       const InstallWatch& watch) {
  auto t = PEXIL_TRY(tools(package.file));
  PEXIL_TRY(read_from_start(package));
  auto child = proc::Child::start({.program = t.pkexec.string(), .args = root_install_args(package), .stdin_fd = package.fd.get()},
                                  proc::Child::Options{proc::Stdio::Null, proc::Stdio::Pipe, proc::Stdio::Pipe});
  if (!child) return fail(fmt::format("无法启动 pkexec：{}", child.error().chain()));
  RootStep step(std::move(*child), watch);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto left_ms = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, kLookMs));
  };
  bool stopped = false, timed_out = false, refused = false;
  // Until the package manager starts: the stop and the time limit end root's step.
  while (!step.log() && !step.look(left_ms())) {
    if (stop.requested()) stopped = true;
    else if (std::chrono::steady_clock::now() >= deadline) timed_out = true;
    else continue;
    step.ask_to_end();
    const auto grace = std::chrono::steady_clock::now() + kEndGrace;
    while (!step.log() && !step.look(kLookMs) && std::chrono::steady_clock::now() < grace) {
    }
    break;
  }
  PackageInstall r;
  // Once it runs, it runs to its end: the wait goes on, bounded by the time limit only.
  if (step.log()) {
    r.log = *step.log();
    while (!step.look(left_ms())) {
      if (stop.requested() && !refused) {
        refused = true;
        if (watch.cancel_refused) watch.cancel_refused();
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
    }
    stopped = timed_out = false;
  }
  if (!step.status()) {
    step.leave();
    r.outcome = step.log() ? PackageInstall::Outcome::Unfinished : PackageInstall::Outcome::Failed;
    if (!step.log()) r.detail = timed_out ? seconds_text(limit) : std::string("已取消");
    return r;
  }
  step.leave();
  const proc::Output ended = [&] {
    proc::Output o;
    const int st = *step.status();
    if (WIFEXITED(st)) o.exit_code = WEXITSTATUS(st);
    return o;
  }();
  r.exit_code = ended.exit_code;
  if (ended.exit_code == 0 && !stopped && !timed_out) {
    r.outcome = PackageInstall::Outcome::Installed;
  } else if (!step.log() && elevation_declined(ended.exit_code)) {
    r.outcome = PackageInstall::Outcome::Declined;
  } else if (auto changed = changed_detail(ended.exit_code, step.said())) {
    r.outcome = PackageInstall::Outcome::Changed;
    r.detail = std::move(*changed);
  } else {
    r.outcome = PackageInstall::Outcome::Failed;
    if (timed_out) r.detail = seconds_text(limit);
    else if (stopped) r.detail = "已取消";
    else if (step.log()) r.detail = read_install_log(*step.log()).value_or(InstallLog{}).detail;
    else r.detail = failure_detail(step.said());
  }
  return r;
}

Result<PackageInstall> install_package(const std::filesystem::path& file, std::string_view sha256,
                                       std::chrono::milliseconds limit, Stop stop, const InstallWatch& watch) {
  PEXIL_TRY(tools(file));
  auto package = open_package(file, sha256, stop);
  if (!package) {
    if (package.error().code() != kPackageChanged) return std::unexpected(std::move(package).error());
    PackageInstall r;
    r.outcome = PackageInstall::Outcome::Changed;
    r.detail = std::string(package.error().message());
    return r;
  }
  return install_package(*package, limit, stop, watch);
}

std::optional<InstallLog> read_install_log(const std::filesystem::path& log) {
  auto text = fs::read_file(log);
  if (!text) return std::nullopt;
  InstallLog out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = text::trim(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.starts_with(kExitMark)) continue;
    int code = -1;
    const auto digits = line.substr(kExitMark.size());
    if (std::from_chars(digits.data(), digits.data() + digits.size(), code).ec == std::errc()) {
      out.ended = true;
      out.exit_code = code;
    }
  }
  out.detail = failure_detail(*text);
  return out;
}

Status hand_over_package_install(std::uint32_t pid, const CheckedPackage& package, const proc::Spec& restart,
                                 Restart when, const std::filesystem::path& record, std::chrono::seconds limit) {
  auto t = PEXIL_TRY(tools(package.file));
  PEXIL_TRY(read_from_start(package));
  std::error_code ec;
  std::filesystem::create_directories(record.parent_path(), ec);
  proc::Spec s{.program = "/bin/sh",
               .args = {"-c", std::string(kHandOver), "pexil-handover", std::to_string(pid), t.pkexec.string(),
                        std::to_string(package.size), package.sha256,
                        when == Restart::Always ? "always" : when == Restart::OnFailure ? "failure" : "never",
                        std::string(kRootInstall), std::to_string(std::max<std::int64_t>(1, limit.count())),
                        record.string()},
               .stdin_fd = package.fd.get()};
  s.args.push_back(restart.program);
  s.args.insert(s.args.end(), restart.args.begin(), restart.args.end());
  s.env_add = restart.env_add;
  s.cwd = restart.cwd;
  // The client started again writes where the one it replaces wrote (a terminal, a log).
  return proc::spawn_detached(s, proc::Stdio::Inherit);
}

std::optional<HandOverRecord> read_hand_over_record(const std::filesystem::path& record) {
  auto bytes = fs::read_file(record);
  if (!bytes) return std::nullopt;
  const std::string all = text::to_utf8_lossy(*bytes);
  HandOverRecord r;
  const auto number = [](std::string_view v) -> std::optional<int> {
    int n = 0;
    if (v.empty() || std::from_chars(v.data(), v.data() + v.size(), n).ec != std::errc()) return std::nullopt;
    return n;
  };
  std::string_view rest = all;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = text::trim(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty() || line == kCopyingMark) continue;
    if (line.starts_with(kInstallingMark)) {
      r.log = std::filesystem::path(std::string(line.substr(kInstallingMark.size())));
    } else if (line.starts_with("exit=")) {
      r.exit_code = number(line.substr(5));
    } else if (line.starts_with("gave-up=")) {
      if (auto n = number(line.substr(8))) r.gave_up_after = std::chrono::seconds(*n);
    } else if (line.starts_with("E: ") || line.starts_with(std::string(kPackageChanged) + "|")) {
      r.said += (r.said.empty() ? "" : " ") + std::string(line);
    }
  }
  return r;
}

}  // namespace pexil::platform
