#include "pexil/hostx/vm_ssh.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fmt/format.h>
#include <set>
#include <thread>
#include <vector>

#include "pexil/base/crypto.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/text.hpp"
#include "pexil/hostx/startup.hpp"

namespace pexil::hostx {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 32768;
constexpr std::size_t kReadAsk = 1048576;
constexpr std::size_t kHeld = 262144;  // bytes queued towards one server session at most

Error ssh_connect_error(std::string_view lib) { return Error(fmt::format("连不上虚拟机的 ssh：{}", lib)); }
Error wrap_error(std::string_view lib) { return Error(std::string(lib)); }

// Sockets of the live connections to machines, each our own descriptor of it (libssh has a
// copy it closes when it likes). quit() shuts them down; a descriptor leaves the set under
// the lock before it is closed, so a reused number is never shut down.
std::mutex g_live_mu;
std::set<int>& live_fds() {
  static auto* s = new std::set<int>();  // outlives the exit's stragglers
  return *s;
}

constexpr std::string_view kQuitting = "客户端正在退出";

// A TCP connection to 127.0.0.1:port within `limit`, looking at the quit flag meanwhile;
// registered as live.
Result<int> connect_loopback(std::uint16_t port, std::chrono::milliseconds limit, const ConnectTexts& texts) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(ssh_connect_error(std::strerror(errno)));
  {
    std::lock_guard lk(g_live_mu);
    if (quitting()) {
      ::close(fd);
      return fail(std::string(kQuitting));
    }
    live_fds().insert(fd);
  }
  auto drop = [fd] {
    std::lock_guard lk(g_live_mu);
    live_fds().erase(fd);
    ::close(fd);
  };
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0 && errno != EINPROGRESS) {
    int e = errno;
    drop();
    return std::unexpected(ssh_connect_error(std::strerror(e)));
  }
  auto until = SteadyClock::now() + limit;
  while (rc != 0) {
    if (quitting()) {
      drop();
      return fail(std::string(kQuitting));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    if (left.count() <= 0) {
      drop();
      return fail(std::string(texts.timeout));
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100))) <= 0) continue;
    int err = 0;
    socklen_t n = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n);
    if (err != 0) {
      drop();
      return std::unexpected(ssh_connect_error(std::strerror(err)));
    }
    rc = 0;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::filesystem::path pin_path(std::string_view id) {
  // The id names a file: its digest keeps any text out of the path.
  return hostcli::hostx_dir() / "vm_host_keys" / crypto::sha256_hex(id);
}

}  // namespace

std::optional<std::string> pinned_host_key(std::string_view id) {
  auto t = fs::read_file(pin_path(id));
  if (!t) return std::nullopt;
  auto k = std::string(text::trim_unicode(*t));
  if (k.empty()) return std::nullopt;
  return k;
}

void forget_vm_host_key(std::string_view id) {
  std::error_code ec;
  std::filesystem::remove(pin_path(id), ec);
}

struct VmConnection::Fwd {
  ssh_channel ch = nullptr;
  int fd = -1;
  std::string to_fd;   // bytes from the machine not yet written to the server session
  bool ch_eof = false; // the machine side sent end of data (passed on once to_fd is empty)
  bool fd_eof = false; // the server session ended its output
  bool done = false;
};

void BridgeHandler::will_listen(std::uint16_t port) {
  std::lock_guard lk(bound_mu);
  bound_port = port;
}

int BridgeHandler::open(std::uint16_t port) {
  {
    // Not the port this generation listens on: dropped, the connection carries on.
    std::lock_guard lk(bound_mu);
    if (port != bound_port) return -1;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  // Each connection from the machine is one server session of its own, with its own copy
  // of the context; it may outlive this connection and ends with its channel.
  auto serve = [fd = sv[1], cfg = server, ctx = context]() mutable { hostexec::serve_fd(fd, *cfg, std::move(ctx)); };
  if (!start_thread(std::move(serve))) {
    ::close(sv[0]);
    ::close(sv[1]);
    return -1;
  }
  return sv[0];
}

Result<std::unique_ptr<VmConnection>> VmConnection::connect(const std::string& id, const VmConnInfo& info,
                                                            std::unique_ptr<ForwardHandler> handler,
                                                            const ConnectTexts& texts) {
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  auto limit = timing().connect_limit;
  auto t0 = SteadyClock::now();
  auto fd = PEXIL_TRY(connect_loopback(info.ssh_port, limit, texts));
  std::unique_ptr<VmConnection> c(new VmConnection());
  c->fd_ = fd;
  c->handler_ = std::move(handler);
  ssh_session s = ssh_new();
  if (!s) return fail("ssh: out of memory");
  c->s_ = s;
  socket_t lib_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lib_fd < 0) return std::unexpected(ssh_connect_error(std::strerror(errno)));
  ssh_options_set(s, SSH_OPTIONS_FD, &lib_fd);  // libssh's copy: it closes that one
  bool no = false;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);  // the user's ~/.ssh/config has no say
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  unsigned int port = info.ssh_port;
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, "vmuser");
  long secs = std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(limit).count()));
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
  if (ssh_connect(s) != SSH_OK) {
    std::string e = ssh_get_error(s);
    if (quitting()) return fail(std::string(kQuitting));
    if (SteadyClock::now() - t0 >= limit || e.find("imeout") != std::string::npos)
      return fail(std::string(texts.timeout));
    return std::unexpected(ssh_connect_error(e));
  }
  // The machine's host key is pinned on first use: a changed key is someone else answering
  // on the forwarded port (or a rebuilt machine, which the user confirms by resetting it).
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return std::unexpected(wrap_error(ssh_get_error(s)));
  char* b64 = nullptr;
  std::string seen;
  if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK) {
    seen = fmt::format("{} {}", ssh_key_type_to_char(ssh_key_type(key)), b64);
    ssh_string_free_char(b64);
  }
  ssh_key_free(key);
  if (seen.empty()) return fail("读不出虚拟机的 ssh 主机密钥");
  if (auto pinned = pinned_host_key(id)) {
    if (*pinned != seen)
      return fail(fmt::format(
          "虚拟机的 ssh 主机密钥和第一次连接时记下的不一样（127.0.0.1:{}），为安全起见不连接：端口上可能是别的程序；"
          "如果重建过这台虚拟机，重置这台虚拟机后再试",
          info.ssh_port));
  } else {
    std::error_code ec;
    std::filesystem::create_directories(pin_path(id).parent_path(), ec);
    (void)fs::write_atomic(pin_path(id), seen + "\n");
  }
  int rc = ssh_userauth_password(s, nullptr, info.password.c_str());
  if (quitting()) return fail(std::string(kQuitting));
  if (rc == SSH_AUTH_ERROR) return std::unexpected(wrap_error(ssh_get_error(s)));
  if (rc != SSH_AUTH_SUCCESS) return fail(std::string(texts.refused));
  c->last_keepalive_ = SteadyClock::now();
  return c;
}

VmConnection::~VmConnection() {
  // On a dead connection the channels are left to ssh_free: closing them would write to it.
  bool alive = connected();
  for (auto& f : fwds_) {
    if (f.ch && alive) {
      ssh_channel_close(f.ch);
      ssh_channel_free(f.ch);
    }
    if (f.fd >= 0) ::close(f.fd);
  }
  if (s_) {
    ssh_disconnect(s_);
    ssh_free(s_);
  }
  if (fd_ >= 0) {
    std::lock_guard lk(g_live_mu);
    live_fds().erase(fd_);
    ::close(fd_);
  }
}

void shut_down_live_connections() {
  std::lock_guard lk(g_live_mu);
  for (int fd : live_fds()) ::shutdown(fd, SHUT_RDWR);
}

bool VmConnection::connected() const { return s_ && ssh_is_connected(s_); }

void VmConnection::disconnect() {
  if (s_ && ssh_is_connected(s_)) ssh_disconnect(s_);
}

Status VmConnection::listen(std::uint16_t port) {
  if (handler_) handler_->will_listen(port);
  int bound = 0;
  if (ssh_channel_listen_forward(s_, "127.0.0.1", port, &bound) == SSH_OK) return {};
  return std::unexpected(wrap_error(ssh_get_error(s_)));
}

void VmConnection::cancel_listen(std::uint16_t port) { (void)ssh_channel_cancel_forward(s_, "127.0.0.1", port); }

void VmConnection::accept_forwards() {
  for (;;) {
    int dport = 0;
    char* orig = nullptr;
    int oport = 0;
    ssh_channel ch = ssh_channel_open_forward_port(s_, 0, &dport, &orig, &oport);
    if (orig) ssh_string_free_char(orig);
    if (!ch) return;
    int fd = handler_ && dport > 0 && dport <= 65535 ? handler_->open(static_cast<std::uint16_t>(dport)) : -1;
    if (fd < 0) {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Fwd f;
    f.ch = ch;
    f.fd = fd;
    fwds_.push_back(std::move(f));
  }
}

void VmConnection::move_bytes() {
  // Reads ask for a large count: libssh widens the machine's send window only when it falls
  // below the count asked for, so a small one stalls the machine's side every megabyte.
  static thread_local std::vector<char> big(kReadAsk);
  char* rbuf = big.data();
  char buf[kChunk];
  for (auto it = fwds_.begin(); it != fwds_.end();) {
    Fwd& f = *it;
    // machine -> server session
    while (!f.ch_eof && f.to_fd.size() < kHeld) {
      int n = ssh_channel_read_nonblocking(f.ch, rbuf, static_cast<std::uint32_t>(kReadAsk), 0);
      if (n > 0) {
        f.to_fd.append(rbuf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 || ssh_channel_is_eof(f.ch) || ssh_channel_is_closed(f.ch)) f.ch_eof = true;
      break;
    }
    while (!f.to_fd.empty()) {
      ssize_t w = ::write(f.fd, f.to_fd.data(), f.to_fd.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) break;
      if (w <= 0) {  // the server session is gone
        f.to_fd.clear();
        f.ch_eof = true;
        f.fd_eof = true;
        break;
      }
      f.to_fd.erase(0, static_cast<std::size_t>(w));
    }
    if (f.ch_eof && f.to_fd.empty()) ::shutdown(f.fd, SHUT_WR);
    // server session -> machine
    while (!f.fd_eof) {
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        f.fd_eof = true;
        if (!ssh_channel_is_closed(f.ch)) ssh_channel_send_eof(f.ch);
        break;
      }
      if (ssh_channel_is_closed(f.ch) || ssh_channel_write(f.ch, buf, static_cast<std::uint32_t>(n)) < 0) {
        f.fd_eof = true;
        break;
      }
    }
    if (f.fd_eof && (f.ch_eof || ssh_channel_is_closed(f.ch))) {
      ssh_channel_close(f.ch);
      ssh_channel_free(f.ch);
      ::close(f.fd);
      it = fwds_.erase(it);
    } else {
      ++it;
    }
  }
}

bool VmConnection::pump(std::chrono::milliseconds limit) {
  if (quitting() || !connected()) return false;
  std::vector<pollfd> p;
  p.push_back({ssh_get_fd(s_), POLLIN, 0});
  bool held = false;
  for (auto& f : fwds_) {
    short ev = f.fd_eof ? 0 : POLLIN;
    if (!f.to_fd.empty()) {
      ev |= POLLOUT;
      held = true;
    }
    p.push_back({f.fd, ev, 0});
  }
  auto ka = timing().keepalive;
  auto until_ka = std::chrono::duration_cast<std::chrono::milliseconds>(last_keepalive_ + ka - SteadyClock::now());
  auto wait = std::max(std::chrono::milliseconds(0), std::min(limit, until_ka));
  // Data held back for a full server session is retried soon even without a wake-up.
  if (held) wait = std::min(wait, std::chrono::milliseconds(20));
  // A blocking write takes in what the machine sent meanwhile: data already in a channel's
  // buffer never shows on the socket, so it is moved now instead of after the wait.
  for (auto& f : fwds_)
    if (!f.ch_eof && f.to_fd.size() < kHeld && ssh_channel_poll(f.ch, 0) != 0) wait = std::chrono::milliseconds(0);
  ::poll(p.data(), p.size(), static_cast<int>(wait.count()));
  accept_forwards();
  move_bytes();
  if (SteadyClock::now() - last_keepalive_ >= ka) {
    // Not blocking: the answer is taken in by later rounds.
    ssh_set_blocking(s_, 0);
    ssh_send_keepalive(s_);
    ssh_set_blocking(s_, 1);
    last_keepalive_ = SteadyClock::now();
  }
  return connected();
}

bool VmConnection::serve_for(std::chrono::milliseconds d) {
  auto end = SteadyClock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
    if (left.count() <= 0) return connected();
    if (!pump(left)) return false;
  }
}

Result<ScriptResult> VmConnection::run_script(const std::string& command, const std::string& script) {
  ssh_channel ch = ssh_channel_new(s_);
  if (!ch) return std::unexpected(wrap_error(ssh_get_error(s_)));
  struct Free {
    ssh_channel ch;
    ~Free() {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
    }
  } guard{ch};
  if (ssh_channel_open_session(ch) != SSH_OK || ssh_channel_request_exec(ch, command.c_str()) != SSH_OK)
    return std::unexpected(wrap_error(ssh_get_error(s_)));
  for (std::size_t off = 0; off < script.size();) {
    auto n = std::min(kChunk, script.size() - off);
    int w = ssh_channel_write(ch, script.data() + off, static_cast<std::uint32_t>(n));
    if (w < 0) return std::unexpected(wrap_error(ssh_get_error(s_)));
    off += static_cast<std::size_t>(w);
  }
  if (ssh_channel_send_eof(ch) != SSH_OK) return std::unexpected(wrap_error(ssh_get_error(s_)));
  ScriptResult r;
  std::string out;
  auto deadline = SteadyClock::now() + timing().script_limit;
  char buf[kChunk];
  for (;;) {
    bool got = false;
    for (int err : {0, 1}) {
      int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, err);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        got = true;
      }
    }
    if (got) continue;
    if (ssh_channel_is_closed(ch) || (ssh_channel_is_eof(ch) && !connected())) break;
    if (quitting()) return fail(std::string(kQuitting));
    if (SteadyClock::now() >= deadline) return fail("在虚拟机里配置超时");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // The set-up's sshfs comes back through the forward while the script runs: serve it.
    if (!pump(std::min(left, std::chrono::milliseconds(200))) && ssh_channel_poll(ch, 0) <= 0 &&
        ssh_channel_poll(ch, 1) <= 0)
      break;
  }
  int st = ssh_channel_get_exit_status(ch);
  r.code = st < 0 ? 255u : static_cast<std::uint32_t>(st);
  r.output = text::to_utf8_lossy(out);
  return r;
}

}  // namespace pexil::hostx
