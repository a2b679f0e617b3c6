/*
 * Keeps one running instance per folder and passes later starts on to it. claim_instance takes a
 * file lock that decides who is first, then listens on a Unix socket in the same folder; when it
 * returns an empty optional, the lock is held elsewhere and hand_over_to_running can send the
 * arguments and working folder there. A message is one JSON line, answered by "ok". serve accepts
 * such messages on its own thread until stop_serving wakes it through an eventfd.
 */
#include "pexil/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "pexil/base/fd.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/process.hpp"

namespace pexil::shell {

namespace {

constexpr const char* kLockName = "pexil.lock";
constexpr const char* kSockName = "pexil.sock";
constexpr std::size_t kMaxMessage = 1 << 20;

// sockaddr_un holds 108 bytes; a longer folder is reached through an open descriptor
// of the folder instead ("/proc/self/fd/N/pexil.sock").
struct SockAddr {
  sockaddr_un addr{};
  // Must stay open until bind or connect is done, because the /proc path in addr goes through this
  // descriptor.
  UniqueFd dir_fd;
};

Status make_addr(const std::filesystem::path& dir, SockAddr& out) {
  out.addr.sun_family = AF_UNIX;
  std::string path = (dir / kSockName).string();
  // The terminating zero needs a byte too: with 108 bytes, a path of 107 fits and one of 108 takes
  // the detour.
  if (path.size() >= sizeof(out.addr.sun_path)) {
    out.dir_fd.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!out.dir_fd) return fail(proc::os_error_text(errno));
    path = fmt::format("/proc/self/fd/{}/{}", out.dir_fd.get(), kSockName);
  }
  std::memcpy(out.addr.sun_path, path.c_str(), path.size() + 1);
  return {};
}

// The timeout covers the whole line, not each read, so a peer sending byte by byte cannot stretch
// it. Closing before the newline counts as failure.
bool read_line(int fd, std::string& out, int timeout_ms) {
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return false;
  }
  // Drops the newline and anything received after it.
  out.resize(out.find('\n'));
  return true;
}

bool write_all(int fd, std::string_view data);
std::optional<SecondStart> serve_peer(int listen_fd);

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the process. send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

InstanceLock::InstanceLock(UniqueFd lock_fd, UniqueFd listen_fd, std::filesystem::path sock) noexcept
    : lock_fd_(std::move(lock_fd)), listen_fd_(std::move(listen_fd)), sock_(std::move(sock)) {}

InstanceLock::~InstanceLock() {
  // The thread uses the raw listening descriptor, so it must end before that is closed.
  stop_serving();
  // The socket goes while the lock is still held: after it, the file may be a newer instance's.
  if (listen_fd_) {
    listen_fd_.reset();
    std::error_code ec;
    std::filesystem::remove(sock_, ec);
  }
}

// The socket from claim_instance is non-blocking, so this returns nullopt at once when nobody is
// waiting.
std::optional<SecondStart> InstanceLock::accept_one() { return serve_peer(listen_fd_.get()); }

// on_start runs on the server thread. A second call while that thread exists does nothing.
void InstanceLock::serve(std::function<void(SecondStart)> on_start) {
  if (server_.joinable() || !listen_fd_) return;
  wake_fd_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!wake_fd_) return;
  // Descriptors are captured by value, so the thread holds no pointer to this object.
  server_ = std::thread([listen = listen_fd_.get(), wake = wake_fd_.get(), on_start = std::move(on_start)] {
    for (;;) {
      pollfd p[2] = {{listen, POLLIN, 0}, {wake, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The wake-up is tested first, so stopping wins over a waiting peer.
      if (r < 0 || (p[1].revents & POLLIN) != 0) return;
      if ((p[0].revents & POLLIN) != 0)
        if (auto s = serve_peer(listen)) on_start(std::move(*s));
    }
  });
}

void InstanceLock::stop_serving() {
  if (server_.joinable()) {
    std::uint64_t one = 1;
    ssize_t w = ::write(wake_fd_.get(), &one, sizeof one);
    (void)w;
    // Waits for a running on_start to return, so on_start must not call this itself. wake_fd_ is
    // closed only afterwards, as the thread polls it.
    server_.join();
  }
  wake_fd_.reset();
}

namespace {
std::optional<SecondStart> serve_peer(int listen_fd) {
  const UniqueFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string line;
  std::optional<SecondStart> out;
  // The loop serves one peer at a time; a silent one holds it for about two seconds at most.
  if (read_line(fd.get(), line, 2000)) {
    auto v = json::parse(line);
    if (v && v->is_object() && v->contains("args") && (*v)["args"].is_array()) {
      SecondStart s;
      for (const auto& a : (*v)["args"])
        if (a.is_string()) s.args.push_back(a.get<std::string>());
      if (v->contains("cwd") && (*v)["cwd"].is_string()) s.cwd = (*v)["cwd"].get<std::string>();
      out = std::move(s);
      write_all(fd.get(), "ok\n");
    }
  }
  return out;
}
}  // namespace

Result<std::optional<InstanceLock>> claim_instance(const std::filesystem::path& dir) {
  (void)fs::make_private_dir(dir);
  UniqueFd lock_fd(::open((dir / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock_fd) return fail(fmt::format("无法打开实例锁：{}", proc::os_error_text(errno)));
  // The kernel drops this lock when the holder ends, even after a crash, so a leftover lock file
  // blocks nobody.
  if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) return std::optional<InstanceLock>();
    return fail(fmt::format("无法取得实例锁：{}", proc::os_error_text(e)));
  }
  // We hold the lock, so a socket file left there belongs to a process that is gone.
  SockAddr sa;
  if (auto st = make_addr(dir, sa); !st) return std::unexpected(st.error());
  ::unlink(sa.addr.sun_path);
  // Non-blocking, so accept cannot hang if a peer leaves between poll and accept.
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&sa.addr), sizeof sa.addr) != 0 || ::listen(s.get(), 8) != 0)
    return fail(fmt::format("无法监听实例套接字：{}", proc::os_error_text(errno)));
  // Stores the real path, since a /proc path stops working once sa closes its folder descriptor.
  return std::optional<InstanceLock>(InstanceLock(std::move(lock_fd), std::move(s), dir / kSockName));
}

Status hand_over_to_running(const std::filesystem::path& dir, const SecondStart& start) {
  json::Value msg = json::Value::object();
  msg["args"] = start.args;
  msg["cwd"] = start.cwd;
  // The newline ends the message; read_line on the other side waits for it.
  const std::string line = json::dump(msg) + "\n";
  // The running instance may still be starting: its socket appears shortly after its lock.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string last_error = "no answer";
  // Failed connections and missing replies are both retried, with a 100 ms pause. A try begun just
  // before the deadline may still run past it.
  while (std::chrono::steady_clock::now() < deadline) {
    SockAddr sa;
    PEXIL_TRY(make_addr(dir, sa));
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return fail(proc::os_error_text(errno));
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa.addr), sizeof sa.addr) == 0) {
      std::string reply;
      if (write_all(s.get(), line) && read_line(s.get(), reply, 5000) && reply == "ok") return {};
      last_error = "the running client did not acknowledge";
    } else {
      last_error = proc::os_error_text(errno);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail(fmt::format("无法联系已在运行的客户端：{}", last_error));
}

}  // namespace pexil::shell
