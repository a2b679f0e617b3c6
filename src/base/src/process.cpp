#include "pexil/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace pexil::proc {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int v = -1) {
    if (fd >= 0) ::close(fd);
    fd = v;
  }
  int release() { return std::exchange(fd, -1); }
};

std::vector<std::string> build_env(const Spec& run_spec) {
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    auto k = kv.substr(0, eq);
    if (!env.count(k)) order.push_back(k);
    env[k] = kv.substr(eq + 1);
  }
  for (const auto& k : run_spec.env_remove) env.erase(k);
  for (const auto& [k, v] : run_spec.env_add) {
    if (!env.count(k)) order.push_back(k);
    env[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& k : order)
    if (auto it = env.find(k); it != env.end()) out.push_back(k + "=" + it->second);
  return out;
}

struct Spawned {
  int pid = -1;
  Fd in, out, err;
};

Result<Spawned> do_spawn(const Spec& run_spec, Child::Options io) {
  Spawned s;
  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
  auto mkpipe = [](int p[2]) { return ::pipe2(p, O_CLOEXEC) == 0; };
  if ((io.in == Stdio::Pipe && !mkpipe(pin)) || (io.out == Stdio::Pipe && !mkpipe(pout)) ||
      (io.err == Stdio::Pipe && !mkpipe(perr))) {
    int e = errno;
    for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]})
      if (fd >= 0) ::close(fd);
    return std::unexpected(Error(os_error_text(e)));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto redirect = [&](Stdio mode, int pipe_end, int target, int flags) {
    if (mode == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
    else if (mode == Stdio::Null) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
  };
  redirect(io.in, pin[0], 0, O_RDONLY);
  redirect(io.out, pout[1], 1, O_WRONLY);
  redirect(io.err, perr[1], 2, O_WRONLY);
  if (run_spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, run_spec.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s;
  argv_s.push_back(run_spec.program);
  argv_s.insert(argv_s.end(), run_spec.args.begin(), run_spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = build_env(run_spec);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // PATH lookup uses the child's PATH when the caller changes it.
  std::string program = run_spec.program;
  if (program.find('/') == std::string::npos) {
    std::optional<std::string> path_override;
    for (const auto& [k, v] : run_spec.env_add)
      if (k == "PATH") path_override = v;
    if (path_override) {
      std::size_t b = 0;
      std::string found;
      const std::string& p = *path_override;
      while (b <= p.size()) {
        auto e = p.find(':', b);
        if (e == std::string::npos) e = p.size();
        std::string dir = p.substr(b, e - b);
        if (dir.empty()) dir = ".";
        std::string cand = dir + "/" + program;
        if (::access(cand.c_str(), X_OK) == 0) {
          found = cand;
          break;
        }
        b = e + 1;
      }
      if (!found.empty()) program = found;
    }
  }

  pid_t pid = -1;
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data())
               : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  for (int fd : {pin[0], pout[1], perr[1]})
    if (fd >= 0) ::close(fd);
  if (rc != 0) {
    for (int fd : {pin[1], pout[0], perr[0]})
      if (fd >= 0) ::close(fd);
    return std::unexpected(Error(os_error_text(rc)));
  }
  s.pid = pid;
  s.in.reset(pin[1]);
  s.out.reset(pout[0]);
  s.err.reset(perr[0]);
  return s;
}

Output decode_status(int status) {
  Output o;
  if (WIFEXITED(status)) {
    o.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.exit_code = -1;
    o.signal = WTERMSIG(status);
  }
  return o;
}

int wait_pid(int pid, int flags, int* status) {
  for (;;) {
    int r = ::waitpid(pid, status, flags);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

Result<Output> run(const Spec& run_spec) {
  Child::Options io{run_spec.stdin_data ? Stdio::Pipe : Stdio::Null, Stdio::Pipe, Stdio::Pipe};
  auto sp = do_spawn(run_spec, io);
  if (!sp) return std::unexpected(sp.error());
  Spawned& s = *sp;
  for (Fd* f : {&s.in, &s.out, &s.err})
    if (f->fd >= 0) ::fcntl(f->fd, F_SETFL, ::fcntl(f->fd, F_GETFL) | O_NONBLOCK);

  Output result;
  std::string_view pending = run_spec.stdin_data ? std::string_view(*run_spec.stdin_data) : std::string_view();
  if (s.in.fd >= 0 && pending.empty()) s.in.reset();
  const bool limited = run_spec.timeout.has_value();
  const auto deadline_at = std::chrono::steady_clock::now() + run_spec.timeout.value_or(std::chrono::milliseconds(0));
  bool timed_out = false;
  bool stopped = false;
  // A stop is looked at this often while the child runs.
  constexpr int kStopPollMs = 50;
  const bool stoppable = !run_spec.stop.empty();
  char buf[65536];
  while (s.out.fd >= 0 || s.err.fd >= 0 || s.in.fd >= 0) {
    if (stoppable && run_spec.stop.requested()) {
      stopped = true;
      break;
    }
    pollfd pfds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (s.out.fd >= 0) idx_out = n, pfds[n++] = {s.out.fd, POLLIN, 0};
    if (s.err.fd >= 0) idx_err = n, pfds[n++] = {s.err.fd, POLLIN, 0};
    if (s.in.fd >= 0) idx_in = n, pfds[n++] = {s.in.fd, POLLOUT, 0};
    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_at - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    if (stoppable) wait_ms = wait_ms < 0 ? kStopPollMs : std::min(wait_ms, kStopPollMs);
    int r = ::poll(pfds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, Fd& fd, std::string& sink) {
      if (idx < 0 || !(pfds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.fd, buf, sizeof buf);
      if (got > 0) {
        std::size_t room = run_spec.max_output > sink.size() ? run_spec.max_output - sink.size() : 0;
        sink.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    };
    drain(idx_out, s.out, result.out);
    drain(idx_err, s.err, result.err);
    if (idx_in >= 0 && (pfds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(s.in.fd, pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) s.in.reset();
    }
  }
  if (!timed_out && !stopped && (limited || stoppable)) {
    // Output closed; the child may still be running (detached grandchildren keep pipes
    // open otherwise). Wait for it within what is left of the time limit.
    int status = 0;
    for (;;) {
      int r = wait_pid(s.pid, WNOHANG, &status);
      if (r == s.pid) {
        Output o = decode_status(status);
        o.out = std::move(result.out);
        o.err = std::move(result.err);
        return o;
      }
      if (limited && std::chrono::steady_clock::now() >= deadline_at) {
        timed_out = true;
        break;
      }
      if (stoppable && run_spec.stop.requested()) {
        stopped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (timed_out || stopped) {
    ::kill(-s.pid, SIGKILL);
    ::kill(s.pid, SIGKILL);
  }
  int status = 0;
  wait_pid(s.pid, 0, &status);
  Output o = decode_status(status);
  o.timed_out = timed_out;
  o.stopped = stopped;
  o.out = std::move(result.out);
  o.err = std::move(result.err);
  return o;
}

Status spawn_detached(const Spec& run_spec) {
  auto sp = do_spawn(run_spec, Child::Options{Stdio::Null, Stdio::Null, Stdio::Null});
  if (!sp) return std::unexpected(sp.error());
  int pid = sp->pid;
  std::thread([pid] {
    int status = 0;
    wait_pid(pid, 0, &status);
  }).detach();
  return {};
}

Result<Child> Child::start(const Spec& run_spec, Options io) {
  auto sp = do_spawn(run_spec, io);
  if (!sp) return std::unexpected(sp.error());
  Child c;
  c.pid_ = sp->pid;
  c.in_ = sp->in.release();
  c.out_ = sp->out.release();
  c.err_ = sp->err.release();
  return c;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      reaped_(std::exchange(o.reaped_, true)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    reaped_ = std::exchange(o.reaped_, true);
  }
  return *this;
}

Child::~Child() {
  for (int* fd : {&in_, &out_, &err_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

Status Child::write_stdin(std::string_view data) {
  while (!data.empty()) {
    if (in_ < 0) return std::unexpected(Error(os_error_text(EBADF)));
    ssize_t w = ::write(in_, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(os_error_text(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int Child::release_stdout() { return std::exchange(out_, -1); }
int Child::release_stderr() { return std::exchange(err_, -1); }

Result<Output> Child::wait() {
  if (pid_ < 0 || reaped_) return std::unexpected(Error(os_error_text(ECHILD)));
  int status = 0;
  if (wait_pid(pid_, 0, &status) < 0) return std::unexpected(Error(os_error_text(errno)));
  reaped_ = true;
  return decode_status(status);
}

std::optional<Output> Child::try_wait() {
  if (pid_ < 0) return std::nullopt;
  if (reaped_) return Output{};
  int status = 0;
  if (wait_pid(pid_, WNOHANG, &status) == pid_) {
    reaped_ = true;
    return decode_status(status);
  }
  return std::nullopt;
}

void Child::kill_tree() {
  if (pid_ < 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

std::string quote_windows_arg(std::string_view arg) {
  bool needs = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (needs) out.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(needs ? backslashes * 2 : backslashes, '\\');
  if (needs) out.push_back('"');
  return out;
}

std::optional<std::filesystem::path> which(std::string_view program) {
  if (program.find('/') != std::string_view::npos) return std::filesystem::path(program);
  const char* path = ::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view p(path);
  std::size_t b = 0;
  while (b <= p.size()) {
    auto e = p.find(':', b);
    if (e == std::string_view::npos) e = p.size();
    std::string dir(p.substr(b, e - b));
    if (dir.empty()) dir = ".";
    auto cand = std::filesystem::path(dir) / std::string(program);
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    b = e + 1;
  }
  return std::nullopt;
}

}  // namespace pexil::proc
