/*
 * Starts child programs and collects their output and exit status, either blocking, as a
 * coroutine, detached, or through a handle the caller drives. Every start goes through one
 * function, which builds arguments, environment and pipes, then uses posix_spawn, or a
 * hand-written fork when the child must die with its starter. The child leads its own process
 * group, so a negative pid signals it together with its descendants in that group. Whoever
 * receives a pid must see that it is reaped, and must not signal it afterwards, because the number
 * can then belong to another process.
 */
#include "pexil/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>


extern char** environ;

namespace pexil::proc {

namespace {

// The map holds the values while the vector keeps the order in which names were met, so the child
// sees its variables in the parent's order. A removed name stays in the vector and is skipped by
// the last loop because the map no longer has it. Entries of environ without '=' are dropped.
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

// fork and exec for a child that must not outlive its starter: between the two only calls
// that are safe after fork in a threaded process. A pipe closed by the exec tells the parent
// the program runs; otherwise it carries the errno of the step that failed.
Result<int> fork_with_parent_death(const std::string& program, int exec_fd, std::vector<char*>& argv,
                                   std::vector<char*>& envp, const std::optional<std::filesystem::path>& cwd,
                                   Child::Options io, int in_fd, int out_fd, int err_fd) {
  int report[2];
  // Close-on-exec is what makes the report work: a successful exec closes the child's write end,
  // and the parent then reads end of file.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(Error(os_error_text(errno)));
  UniqueFd rd(report[0]), wr(report[1]);
  // Built before the fork, since allocating memory in the child could hang on a heap lock that
  // another thread held at that moment.
  const std::string dir = cwd ? cwd->string() : std::string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(Error(os_error_text(errno)));
  if (pid == 0) {
    // Sends the errno to the parent and leaves with _exit, which skips the exit handlers and stdio
    // buffers copied from the parent.
    auto die = [&](int err) {
      (void)!::write(wr.get(), &err, sizeof err);
      ::_exit(127);
    };
    // The kernel sends this signal when the thread that forked ends, so that thread has to live as
    // long as the child is needed.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
    // The starter may have ended before the signal was armed: then nobody is left to end us.
    if (::getppid() != parent) die(ESRCH);
    ::setpgid(0, 0);
    // An exec resets caught signals but keeps ignored ones ignored. Without this loop the child
    // would inherit, for example, the SIGPIPE setting made by ignore_sigpipe. SIGKILL and SIGSTOP
    // refuse the change, hence the discarded result.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
    // The signal mask also survives exec, so a signal blocked in the calling thread would stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Any mode other than Pipe or Null leaves the target descriptor as inherited. The fd argument
    // is read in Pipe mode alone, so callers may pass -1 otherwise.
    auto put = [&](Stdio mode, int fd, int target, int flags) {
      if (mode == Stdio::Pipe) {
        if (::dup2(fd, target) < 0) die(errno);
      } else if (mode == Stdio::Null) {
        const int n = ::open("/dev/null", flags);
        if (n < 0 || ::dup2(n, target) < 0) die(errno);
        // If the target was closed beforehand, open may return that very number; closing it then
        // would undo the redirection.
        if (n != target) ::close(n);
      }
    };
    put(io.in, in_fd, 0, O_RDONLY);
    put(io.out, out_fd, 1, O_WRONLY);
    put(io.err, err_fd, 2, O_WRONLY);
    // Done before the exec, so a relative program path is resolved against the new directory.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) die(errno);
    if (exec_fd >= 0) {
      // A script is run by its interpreter through /dev/fd/N: the descriptor must survive.
      if (::fcntl(exec_fd, F_SETFD, 0) != 0) die(errno);
      ::syscall(SYS_execveat, exec_fd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    } else {
      ::execve(program.c_str(), argv.data(), envp.data());
    }
    // Reached only when the exec failed, as a successful one does not return.
    die(errno);
  }
  // The parent's copy of the write end has to go first; otherwise the read below would not see end
  // of file and would block for as long as the program runs.
  wr.reset();
  int err = 0;
  ssize_t n;
  while ((n = ::read(rd.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  // A full int means a step failed before the program ran. End of file gives n == 0 and leads to
  // the pid being returned.
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    // The failed child is reaped here because the caller gets an error and no pid to wait for.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(Error(os_error_text(err)));
  }
  return static_cast<int>(pid);
}

// The parent's side of a started child: its pid, not yet reaped, and the pipe ends it keeps. An
// end stays invalid when that stream is not a pipe.
struct Spawned {
  int pid = -1;
  UniqueFd in, out, err;
};

// Prepares everything both start paths share, then branches on die_with_parent. On success the
// caller owns the pid and must reap it; on failure there is no child left to wait for.
Result<Spawned> do_spawn(const Spec& run_spec, Child::Options io) {
  Spawned s;
  // The caller's own descriptor as the input: no pipe for it.
  const bool given_in = run_spec.stdin_fd >= 0;
  // Null merely keeps the pipe from being made; given_in is tested before the mode further down,
  // so /dev/null is not opened for it.
  if (given_in) io.in = Stdio::Null;
  // [0] read end, [1] write end; every end not handed over is closed on return.
  UniqueFd pin[2], pout[2], perr[2];
  // Close-on-exec keeps these ends out of other children started meanwhile, where a stray write
  // end would hold back end of file. The dup2 onto 0, 1 or 2 yields a copy without the flag.
  auto mkpipe = [](UniqueFd (&p)[2]) {
    int raw[2];
    if (::pipe2(raw, O_CLOEXEC) != 0) return false;
    p[0].reset(raw[0]);
    p[1].reset(raw[1]);
    return true;
  };
  if ((io.in == Stdio::Pipe && !mkpipe(pin)) || (io.out == Stdio::Pipe && !mkpipe(pout)) ||
      (io.err == Stdio::Pipe && !mkpipe(perr)))
    return std::unexpected(Error(os_error_text(errno)));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto redirect = [&](Stdio mode, int pipe_end, int target, int flags) {
    if (mode == Stdio::Pipe) posix_spawn_file_actions_adddup2(&fa, pipe_end, target);
    else if (mode == Stdio::Null) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", flags, 0);
  };
  if (given_in) posix_spawn_file_actions_adddup2(&fa, run_spec.stdin_fd, 0);
  else redirect(io.in, pin[0].get(), 0, O_RDONLY);
  redirect(io.out, pout[1].get(), 1, O_WRONLY);
  redirect(io.err, perr[1].get(), 2, O_WRONLY);
  if (run_spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, run_spec.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Empty mask and default dispositions give the program the same clean signal state that the fork
  // path sets by hand.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's own pid; the kill(-pid) calls in this file
  // depend on it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s;
  argv_s.push_back(run_spec.program);
  argv_s.insert(argv_s.end(), run_spec.args.begin(), run_spec.args.end());
  // These pointers refer into argv_s, and envp's into env_s, so neither vector may change until
  // the child has been started.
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
    // The last PATH entry wins, matching build_env, where a later addition overwrites an earlier
    // one.
    for (const auto& [k, v] : run_spec.env_add)
      if (k == "PATH") path_override = v;
    if (path_override) {
      std::size_t b = 0;
      std::string found;
      const std::string& p = *path_override;
      // The <= lets a trailing empty entry count. With "/a::/b" (size 6), b takes the values 0, 3
      // and 4, giving "/a", "." and "/b"; b then becomes 7 and the loop ends. An empty PATH still
      // yields one entry, ".".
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

  // Executing a descriptor is implemented in the fork path alone, so the combination is refused
  // instead of silently running the program by name.
  if (run_spec.exec_fd >= 0 && !run_spec.die_with_parent) {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return std::unexpected(Error(os_error_text(EINVAL)));
  }
  // The fork path does its own redirections and signal setup, so the posix_spawn objects are
  // released before any of its returns.
  if (run_spec.die_with_parent) {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // execve does no PATH search, and searching in the forked child would allocate, so a bare name
    // is resolved here.
    if (run_spec.exec_fd < 0 && program.find('/') == std::string::npos) {
      auto found = which(program);
      if (!found) return std::unexpected(Error(os_error_text(ENOENT)));
      program = found->string();
    }
    const int in_fd = given_in ? run_spec.stdin_fd : io.in == Stdio::Pipe ? pin[0].get() : -1;
    const int out_fd = io.out == Stdio::Pipe ? pout[1].get() : -1;
    const int err_fd = io.err == Stdio::Pipe ? perr[1].get() : -1;
    Child::Options child_io = io;
    if (given_in) child_io.in = Stdio::Pipe;  // dup2 of in_fd
    auto forked =
        fork_with_parent_death(program, run_spec.exec_fd, argv, envp, run_spec.cwd, child_io, in_fd, out_fd, err_fd);
    if (!forked) return std::unexpected(forked.error());
    s.pid = *forked;
    // Only the parent's ends move out. The child's ends close when this function returns; if the
    // parent kept a write end, its reads would not reach end of file.
    s.in = std::move(pin[1]);
    s.out = std::move(pout[0]);
    s.err = std::move(perr[0]);
    return s;
  }

  pid_t pid = -1;
  // posix_spawnp searches PATH for a bare name, while posix_spawn takes the path as it stands.
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data())
               : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number directly, so errno is not consulted.
  if (rc != 0) return std::unexpected(Error(os_error_text(rc)));
  s.pid = pid;
  s.in = std::move(pin[1]);
  s.out = std::move(pout[0]);
  s.err = std::move(perr[0]);
  return s;
}

// Turns a raw wait status into result fields: exit(3) gives exit_code 3, while a death by SIGKILL
// gives exit_code -1 and signal 9.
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

// waitpid repeated over interruptions by signals. Returns the pid once reaped, 0 under WNOHANG
// while the child still runs, and -1 with errno set on failure.
int wait_pid(int pid, int flags, int* status) {
  for (;;) {
    int r = ::waitpid(pid, status, flags);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

// For a child nobody will wait for: a thread blocks until it ends, so it does not remain a zombie.
// The pid must not be waited for elsewhere after this call.
void reap_in_background(int pid) {
  std::thread([pid] {
    int status = 0;
    wait_pid(pid, 0, &status);
  }).detach();
}

// For instance, 2 gives "No such file or directory (os error 2)" in the C locale.
std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Works in three phases: poll the pipes until they are closed, wait for the child, and on a
// timeout or stop kill it first. Output gathered before the kill is still returned.
Result<Output> run(const Spec& run_spec) {
  Child::Options io{run_spec.stdin_data && run_spec.stdin_fd < 0 ? Stdio::Pipe : Stdio::Null, Stdio::Pipe,
                    Stdio::Pipe};
  auto sp = do_spawn(run_spec, io);
  if (!sp) return std::unexpected(sp.error());
  Spawned& s = *sp;
  // Non-blocking ends prevent a deadlock: a large write to stdin could otherwise block here while
  // the child blocks writing output that nobody is reading.
  for (UniqueFd* f : {&s.in, &s.out, &s.err})
    if (f->valid()) ::fcntl(f->get(), F_SETFL, ::fcntl(f->get(), F_GETFL) | O_NONBLOCK);

  Output result;
  std::string_view pending = run_spec.stdin_data ? std::string_view(*run_spec.stdin_data) : std::string_view();
  // With nothing to send, stdin is closed at once so that the child reads end of file.
  if (s.in.valid() && pending.empty()) s.in.reset();
  const bool limited = run_spec.timeout.has_value();
  const auto deadline_at = std::chrono::steady_clock::now() + run_spec.timeout.value_or(std::chrono::milliseconds(0));
  bool timed_out = false;
  bool stopped = false;
  // A stop is looked at this often while the child runs.
  constexpr int kStopPollMs = 50;
  const bool stoppable = !run_spec.stop.empty();
  char buf[65536];
  while (s.out.valid() || s.err.valid() || s.in.valid()) {
    if (stoppable && run_spec.stop.requested()) {
      stopped = true;
      break;
    }
    pollfd pfds[3];
    int n = 0;
    // The index of each stream in pfds, or -1 when it is closed. With stdout closed and the other
    // two open, idx_err is 0, idx_in is 1 and n is 2.
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (s.out.valid()) idx_out = n, pfds[n++] = {s.out.get(), POLLIN, 0};
    if (s.err.valid()) idx_err = n, pfds[n++] = {s.err.get(), POLLIN, 0};
    if (s.in.valid()) idx_in = n, pfds[n++] = {s.in.get(), POLLOUT, 0};
    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_at - std::chrono::steady_clock::now());
      // The cast truncates, so less than one millisecond left already counts as expired.
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      // The cap keeps the value within int for very long limits; the loop recomputes what is left
      // each round. With 2500 ms left it waits at most 1000, or 50 when a stop can be requested.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    if (stoppable) wait_ms = wait_ms < 0 ? kStopPollMs : std::min(wait_ms, kStopPollMs);
    int r = ::poll(pfds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, UniqueFd& fd, std::string& sink) {
      if (idx < 0 || !(pfds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        // Output past max_output is still read but thrown away, so the child does not stall on a
        // full pipe. With a limit of 100, 90 bytes stored and 50 read, 10 are appended.
        std::size_t room = run_spec.max_output > sink.size() ? run_spec.max_output - sink.size() : 0;
        sink.append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd.reset();
      }
    };
    drain(idx_out, s.out, result.out);
    drain(idx_err, s.err, result.err);
    if (idx_in >= 0 && (pfds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // A write may take only part of the data; the rest waits for the next round. Stdin closes
      // once all is sent or the write fails for good, which also lets the loop end.
      ssize_t w = ::write(s.in.get(), pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) s.in.reset();
    }
  }
  // Without a limit or a stop there is nothing to watch for, and the blocking wait at the end is
  // enough.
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
  // The group goes first, to catch descendants, then the child by itself. Only the second result
  // decides whether waiting is possible. The child has not been reaped yet, so its pid cannot have
  // been reused.
  if (timed_out || stopped) {
    ::kill(-s.pid, SIGKILL);
    const bool killed = ::kill(s.pid, SIGKILL) == 0;
    // Closed on this side: a program that watches its output (root's install step) ends itself.
    s.in.reset();
    s.out.reset();
    s.err.reset();
    if (!killed) {
      // The program runs as another user (pkexec's, as root) and the signal was refused:
      // waiting here could last for ever.
      reap_in_background(s.pid);
      Output o;
      o.timed_out = timed_out;
      o.stopped = stopped;
      o.out = std::move(result.out);
      o.err = std::move(result.err);
      return o;
    }
  }
  // Reached after a successful kill, or when there is neither limit nor stop, so blocking is
  // intended here.
  int status = 0;
  wait_pid(s.pid, 0, &status);
  Output o = decode_status(status);
  o.timed_out = timed_out;
  o.stopped = stopped;
  o.out = std::move(result.out);
  o.err = std::move(result.err);
  return o;
}

// ---------------------------------------------------------------------------------
// Asynchronous runs.

namespace {

using asio::posix::stream_descriptor;

// The returned descriptor becomes readable when the process ends. On -1, run_async falls back to
// the SIGCHLD watch.
int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Where the kernel has no pidfd: one SIGCHLD handler writes a byte into a pipe that the
// runtime watches, and every wake-up reaps the children being waited for (WNOHANG).
class SigchldWatch {
 public:
  using Done = std::function<void(int status)>;

  static SigchldWatch& get() {
    static SigchldWatch* w = new SigchldWatch();  // lives until exit, like the runtime
    return *w;
  }

  // `done` runs once, from whichever thread reaps the child.
  std::uint64_t add(int pid, Done done) {
    std::uint64_t id = 0;
    {
      // The lock covers the registration alone: sweep takes the same non-recursive mutex and would
      // deadlock if it were still held.
      std::lock_guard<std::mutex> l(mu_);
      id = next_++;
      waiters_.emplace(id, std::make_pair(pid, std::move(done)));
    }
    sweep();  // the child may have ended before it was registered
    return id;
  }

  // True when the waiter was still registered (its `done` will not run).
  bool remove(std::uint64_t id) {
    // sweep also erases under this mutex, so either the removal succeeds or `done` is run, not
    // both.
    std::lock_guard<std::mutex> l(mu_);
    return waiters_.erase(id) > 0;
  }

 private:
  SigchldWatch() : pipe_(rt::io()) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // The write end is stored before the handler is installed, so the handler has a valid
    // descriptor from its first signal and does not run the first initialisation of the static
    // inside write_end.
    write_end().reset(p[1]);
    pipe_.assign(p[0]);
    struct sigaction sa{};
    sa.sa_handler = &SigchldWatch::on_signal;
    sigemptyset(&sa.sa_mask);
    // SA_NOCLDSTOP avoids wake-ups for children that merely stop, and SA_RESTART lets many
    // interrupted system calls resume by themselves.
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &sa, nullptr);
    arm();
  }

  static UniqueFd& write_end() {
    static UniqueFd fd;
    return fd;
  }

  static void on_signal(int) {
    // A signal can land between a failed call and the code reading its errno, so the value is put
    // back.
    const int saved = errno;
    const char b = 1;
    ssize_t w = ::write(write_end().get(), &b, 1);  // a full pipe already has a wake-up queued
    (void)w;
    errno = saved;
  }

  // Keeps one read pending. The number of bytes does not matter, since a sweep checks all waiters,
  // and a signal arriving during the sweep leaves a byte that completes the next read.
  void arm() {
    pipe_.async_read_some(asio::buffer(buf_), [this](std::error_code ec, std::size_t) {
      if (ec == asio::error::operation_aborted) return;
      sweep();
      arm();
    });
  }

  // Several exits can merge into one SIGCHLD, so every registered pid is tried. Callbacks run
  // after the lock is released, which leaves them free to call add or remove.
  void sweep() {
    std::vector<std::pair<Done, int>> ready;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        int status = 0;
        int r = wait_pid(it->second.first, WNOHANG, &status);
        // ECHILD means the child is no longer there to be waited for. The waiter is then completed
        // with status 0 instead of being left registered for good.
        if (r == it->second.first || (r < 0 && errno == ECHILD)) {
          ready.emplace_back(std::move(it->second.second), status);
          it = waiters_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& [done, status] : ready) done(status);
  }

  std::mutex mu_;
  std::map<std::uint64_t, std::pair<int, Done>> waiters_;
  std::uint64_t next_ = 1;
  stream_descriptor pipe_;
  char buf_[64];
};

// Completes with the child's wait status once it has been reaped; cancellable.
rt::Task<std::optional<int>> sigchld_exit(int pid) {
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  int status = co_await asio::async_initiate<decltype(token), void(std::error_code, int)>(
      [pid](auto handler) {
        using H = decltype(handler);
        // Fetched before the handler is moved from on the next line.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto h = std::make_shared<H>(std::move(handler));
        // Child exit and cancellation can both try to complete the operation; the first exchange
        // wins, as the handler may be invoked once only.
        auto fired = std::make_shared<std::atomic<bool>>(false);
        auto complete = [h, fired](std::error_code e, int st) {
          if (fired->exchange(true)) return;
          auto ex = asio::get_associated_executor(*h);
          // Posted, not called: the sweep may run on another thread, or inside add while this
          // operation is still being started.
          asio::post(ex, [h, e, st]() mutable {
            asio::get_associated_cancellation_slot(*h).clear();
            std::move (*h)(e, st);
          });
        };
        // Shared because the cancellation handler is installed before add returns the id. Ids
        // start at 1, so the initial 0 matches no waiter.
        auto id = std::make_shared<std::atomic<std::uint64_t>>(0);
        if (slot.is_connected())
          slot.assign([id, complete](asio::cancellation_type) {
            if (SigchldWatch::get().remove(id->load())) complete(asio::error::operation_aborted, 0);
          });
        id->store(SigchldWatch::get().add(pid, [complete](int st) { complete({}, st); }));
      },
      token);
  if (ec) co_return std::nullopt;
  co_return status;
}

// Completes with the child's wait status; none when cancelled first.
rt::Task<std::optional<int>> pidfd_exit(stream_descriptor& pidfd, int pid) {
  for (;;) {
    std::error_code ec;
    co_await pidfd.async_wait(stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    int status = 0;
    int r = wait_pid(pid, WNOHANG, &status);
    if (r == pid || (r < 0 && errno == ECHILD)) co_return status;
  }
}

// Waits for one child through its pidfd if there is one, otherwise through SigchldWatch. The
// status stays empty when the wait is cancelled, which tells run_async that the child is not
// reaped and that it must wait again.
struct ExitWatch {
  int pid;
  std::optional<stream_descriptor> pidfd;
  std::optional<int> status;

  rt::Task<void> wait() {
    auto got = pidfd ? co_await pidfd_exit(*pidfd, pid) : co_await sigchld_exit(pid);
    if (got) status = got;
  }
};

// Reads until end of file, an error or cancellation. As in run, bytes beyond max are consumed and
// dropped so that the child can keep writing.
rt::Task<void> read_all(stream_descriptor& d, std::string& sink, std::size_t max) {
  std::vector<char> buf(65536);
  for (;;) {
    std::error_code ec;
    std::size_t n = co_await d.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      std::size_t room = max > sink.size() ? max - sink.size() : 0;
      sink.append(buf.data(), std::min(room, n));
    }
    if (ec) co_return;  // end of file, a failed read or cancelled
  }
}

// Sends all of the input, then closes the pipe. Without a descriptor there was no input and it
// ends at once.
rt::Task<void> feed(std::optional<stream_descriptor>& d, std::string_view data) {
  if (!d) co_return;
  std::error_code ec;
  co_await asio::async_write(*d, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  std::error_code ignored;
  d->close(ignored);  // end of input, also when the child stopped reading
}

}  // namespace


namespace {

// Ends with true when the time limit passes, with false once the stop is requested;
// never otherwise. The stop is a polled flag, looked at every 50 ms.
rt::Task<bool> limit_or_stop(std::optional<std::chrono::milliseconds> timeout, Stop stop) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  using sc = std::chrono::steady_clock;
  const auto deadline = timeout ? sc::now() + *timeout : sc::time_point::max();
  for (;;) {
    // Tested before the deadline, so a stop wins when both have come.
    if (!stop.empty() && stop.requested()) co_return false;
    if (sc::now() >= deadline) co_return true;
    auto next = deadline;
    // With a 120 ms limit and a stop to watch, the timer wakes at about 50, 100 and 120 ms;
    // without a stop it sleeps straight to the deadline.
    if (!stop.empty()) next = std::min(deadline, sc::now() + std::chrono::milliseconds(50));
    timer.expires_at(next);
    // A cancelled wait throws, which ends this coroutine when the work finishes first.
    auto tick = timer.async_wait(asio::use_awaitable);
    co_await std::move(tick);
  }
}

}  // namespace

// The spec is taken by value so that it lives in the coroutine's frame: the input view points into
// it across suspensions.
rt::Task<Result<Output>> run_async(Spec run_spec) {
  using namespace asio::experimental::awaitable_operators;
  // Writing to a child that closed its stdin then fails with EPIPE instead of ending this process.
  ignore_sigpipe();
  Child::Options io{run_spec.stdin_data ? Stdio::Pipe : Stdio::Null, Stdio::Pipe, Stdio::Pipe};
  auto sp = do_spawn(run_spec, io);
  if (!sp) co_return std::unexpected(sp.error());
  auto ex = co_await asio::this_coro::executor;
  ExitWatch exit{sp->pid, std::nullopt, std::nullopt};
  if (!run_spec.exit_by_sigchld)
    if (UniqueFd pfd(open_pidfd(sp->pid)); pfd) exit.pidfd.emplace(ex, pfd.release());
  stream_descriptor out(ex, sp->out.release()), err(ex, sp->err.release());
  std::optional<stream_descriptor> in;
  const std::string_view input = run_spec.stdin_data ? std::string_view(*run_spec.stdin_data) : std::string_view();
  if (sp->in && !input.empty()) in.emplace(ex, sp->in.release());
  // Closes the pipe when there is no input, giving the child end of file at once; after the
  // release above it has nothing left to close.
  sp->in.reset();

  Output result;
  // Finishes when both outputs have ended, the input is done and the child is reaped. A grandchild
  // holding an output pipe therefore keeps it going after the child's exit.
  auto work = (read_all(out, result.out, run_spec.max_output) && read_all(err, result.err, run_spec.max_output)) &&
              (feed(in, input) && exit.wait());
  bool timed_out = false;
  bool stopped = false;
  if (run_spec.timeout || !run_spec.stop.empty()) {
    auto guard = limit_or_stop(run_spec.timeout, run_spec.stop);
    // The first side to finish cancels the other. Index 1 means the guard won, and its bool tells
    // the time limit (true) from a stop (false).
    auto race = std::move(work) || std::move(guard);
    auto which = co_await std::move(race);
    if (which.index() == 1) (std::get<1>(which) ? timed_out : stopped) = true;
  } else {
    co_await std::move(work);
  }
  if (timed_out || stopped) {
    // The group outlives a reaped leader while grandchildren hold the pipes.
    ::kill(-exit.pid, SIGKILL);
    // Once reaped, the child's pid may have been given to another process, so it is signalled
    // directly only while the status is missing.
    if (!exit.status) ::kill(exit.pid, SIGKILL);
    std::error_code ignored;
    out.close(ignored);
    err.close(ignored);
    if (in) in->close(ignored);
    // The race cancelled the earlier wait, so the killed child is waited for again here; otherwise
    // it would remain a zombie.
    while (!exit.status) {
      auto reap = exit.wait();
      co_await std::move(reap);
    }
  }
  Output o = decode_status(exit.status.value_or(0));
  o.timed_out = timed_out;
  o.stopped = stopped;
  o.out = std::move(result.out);
  o.err = std::move(result.err);
  co_return o;
}

Status spawn_detached(const Spec& run_spec) { return spawn_detached(run_spec, Stdio::Null); }

// Pipes are refused because no handle is returned through which the caller could read or close
// them.
Status spawn_detached(const Spec& run_spec, Stdio out_and_err) {
  if (out_and_err == Stdio::Pipe) return fail("a detached program has no pipes");
  auto sp = do_spawn(run_spec, Child::Options{Stdio::Null, out_and_err, out_and_err});
  if (!sp) return std::unexpected(sp.error());
  int pid = sp->pid;
  // The thread exists just to collect the exit status. It copies the pid, since sp is gone once
  // this function returns.
  std::thread([pid] {
    int status = 0;
    wait_pid(pid, 0, &status);
  }).detach();
  return {};
}

// Hands the pid and the parent's pipe ends to the caller's object. Reaping is then up to wait or
// try_wait.
Result<Child> Child::start(const Spec& run_spec, Options io) {
  auto sp = do_spawn(run_spec, io);
  if (!sp) return std::unexpected(sp.error());
  Child c;
  c.pid_ = sp->pid;
  c.in_ = std::move(sp->in);
  c.out_ = std::move(sp->out);
  c.err_ = std::move(sp->err);
  return c;
}

// The moved-from object gets pid -1 and counts as reaped, so its wait reports ECHILD and its
// kill_tree does nothing.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      reaped_(std::exchange(o.reaped_, true)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    reaped_ = std::exchange(o.reaped_, true);
  }
  return *this;
}

// Neither kills nor reaps the child; callers that want it gone use kill_tree and then wait.
Child::~Child() = default;

// Blocks until all data is written, continuing after partial writes. A child that stops reading
// because its own output pipe is full will hold this call up, so large exchanges need the output
// drained meanwhile. Empty data succeeds even with stdin closed.
Status Child::write_stdin(std::string_view data) {
  while (!data.empty()) {
    if (!in_) return std::unexpected(Error(os_error_text(EBADF)));
    ssize_t w = ::write(in_.get(), data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(os_error_text(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

// A child that reads its input to the end needs this to finish.
void Child::close_stdin() { in_.reset(); }

// Ownership passes to the caller, who must close the descriptor; the same holds for stderr below.
int Child::release_stdout() { return out_.release(); }
int Child::release_stderr() { return err_.release(); }

// Fills in the exit fields only; output has to be read from the pipes by the caller, before this
// call if it could fill them. A second call fails with ECHILD.
Result<Output> Child::wait() {
  if (pid_ < 0 || reaped_) return std::unexpected(Error(os_error_text(ECHILD)));
  int status = 0;
  if (wait_pid(pid_, 0, &status) < 0) return std::unexpected(Error(os_error_text(errno)));
  reaped_ = true;
  return decode_status(status);
}

// No value means the child has not been reaped by this call. Only the call that reaps it carries
// the real exit status, so the caller should keep that result.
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
  // Besides sparing a reused pid, this guards against -1: kill(-1, SIGKILL) would signal every
  // process this one has permission to signal.
  if (pid_ < 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

// A name containing a slash is returned as it is, without checking that it exists. Otherwise the
// first executable match in PATH order wins, an empty entry meaning the current directory, as in
// do_spawn.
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

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old{};
    // Changed only from the default, so a handler the program installed itself stays in place.
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

}  // namespace pexil::proc
