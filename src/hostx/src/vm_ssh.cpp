#include "pexil/hostx/vm_ssh.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <set>
#include <thread>
#include <vector>

#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/hostx/paths.hpp"
#include "channel_window.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::hostx {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 32768;
constexpr std::size_t kHeld = 262144;  // bytes queued towards one stream at most
// One read from a stream: whole channel packets (32 KiB less libssh's 10 header bytes).
constexpr std::size_t kOut = 4 * (32768 - 10);
// libssh reads the socket 4 KiB per call: the reads one round may take.
constexpr int kDrainReads = 256;
// Keep-alives in a row that may go unanswered; the connection is dropped at the next one due.
constexpr int kKeepaliveMax = 3;
// What a set-up script's run keeps of its output (its lines are a few hundred bytes).
constexpr std::size_t kScriptKept = 4u << 20;
// What libssh may hold unread for one channel: its window (kChannelWindow) and what came in
// while it was read, with room to spare; more means the machine ignores the window.
constexpr std::size_t kOverrun = 16u << 20;

// A stream between the connection's thread and its other end in this process, with room for
// more than the system's default (about 200 KB): each side then moves more per wake-up of the
// other, which counts most on a loaded machine.
void stream_pair(int sv[2]) {
  constexpr int kRoom = 1 << 20;
  for (int i : {0, 1}) ::setsockopt(sv[i], SOL_SOCKET, SO_SNDBUF, &kRoom, sizeof kRoom);
}

std::size_t held_by_libssh(ssh_channel ch) {
  std::size_t n = 0;
  for (int stream : {0, 1})
    if (int k = ssh_channel_poll(ch, stream); k > 0) n += static_cast<std::size_t>(k);
  return n;
}

// A failure as the caller words it: with its code when the caller gave one.
Error said(std::string_view code, std::string text) {
  return code.empty() ? Error(std::move(text)) : Error::coded(code, text);
}

Error ssh_connect_error(const ConnectTexts& texts, std::string_view lib) {
  return said(texts.unreachable_code, fmt::format("{}{}", texts.unreachable, lib));
}
Error wrap_error(std::string_view lib) { return Error(std::string(lib)); }

constexpr std::string_view kQuitting = "客户端正在退出";
// How often a wait looks at the quit flag.
constexpr std::chrono::milliseconds kQuitLook{100};
// After the machine took its password, how long a refused login is tried again, and the pause
// before each new try.
constexpr std::chrono::seconds kPasswordSettle{30};
constexpr std::chrono::milliseconds kRefusedPause{1000};

// A TCP connection to 127.0.0.1:port within `limit`, looking at the quit flag meanwhile;
// registered as live with `threads`.
Result<UniqueFd> connect_loopback(const Threads& threads, std::uint16_t port, std::chrono::milliseconds limit,
                                  const ConnectTexts& texts) {
  UniqueFd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!owned) return std::unexpected(ssh_connect_error(texts, std::strerror(errno)));
  const int fd = owned.get();
  if (!threads.add_socket(fd)) return fail(std::string(kQuitting));
  auto drop = [&threads, fd] { threads.forget_socket(fd); };  // the descriptor itself closes on the way out
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0 && errno != EINPROGRESS) {
    int e = errno;
    drop();
    return std::unexpected(ssh_connect_error(texts, std::strerror(e)));
  }
  auto until = SteadyClock::now() + limit;
  while (rc != 0) {
    if (threads.quitting()) {
      drop();
      return fail(std::string(kQuitting));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    if (left.count() <= 0) {
      drop();
      return fail(said(texts.timeout_code, std::string(texts.timeout)));
    }
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100))) <= 0) continue;
    int err = 0;
    socklen_t n = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n);
    if (err != 0) {
      drop();
      return std::unexpected(ssh_connect_error(texts, std::strerror(err)));
    }
    rc = 0;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Replies and window adjusts are small: held back by Nagle's delay they stall a pipelined
  // transfer (an SFTP window, a request/response tunnel) for tens of milliseconds each time.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return owned;
}

// Two descriptors of one open socket.
bool same_socket(int a, int b) {
  struct stat sa {}, sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && S_ISSOCK(sa.st_mode) && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::filesystem::path pin_path(std::string_view id) {
  // The id names a file: its digest keeps any text out of the path.
  return hostx_dir() / "vm_host_keys" / crypto::sha256_hex(id);
}

// The key a machine showed in place of its pinned one.
std::filesystem::path changed_path(std::string_view id) {
  auto p = pin_path(id);
  p += ".new";
  return p;
}

std::optional<std::string> read_key(const std::filesystem::path& p) {
  auto t = fs::read_file(p);
  if (!t) return std::nullopt;
  auto k = std::string(text::trim_unicode(*t));
  if (k.empty()) return std::nullopt;
  return k;
}

}  // namespace

std::string host_key_fingerprint(std::string_view key) {
  auto blank = key.find(' ');
  if (blank == std::string_view::npos) return {};
  std::string type(key.substr(0, blank)), b64(text::trim(key.substr(blank + 1)));
  ssh_key k = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(type.c_str()), &k) != SSH_OK) return {};
  unsigned char* hash = nullptr;
  std::size_t len = 0;
  std::string out;
  if (ssh_get_publickey_hash(k, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == SSH_OK) {
    if (char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len)) {
      out = fp;
      ssh_string_free_char(fp);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(k);
  return out;
}

std::optional<std::string> changed_host_key(std::string_view id) { return read_key(changed_path(id)); }

Status trust_changed_host_key(std::string_view id, std::string_view fingerprint) {
  auto seen = changed_host_key(id);
  if (!seen) return fail_coded("VM_HOST_KEY_NONE", "这台虚拟机没有等着确认的新主机密钥");
  auto now = host_key_fingerprint(*seen);
  if (now.empty() || now != fingerprint)
    return fail_coded("VM_HOST_KEY_MOVED", fmt::format("虚拟机的主机密钥又变了（现在是 {}），没有信任它，请重新连接后再看", now));
  auto old = pinned_host_key(id);
  if (auto w = fs::write_atomic(pin_path(id), *seen + "\n"); !w) return fail(w.error());
  std::error_code ec;
  std::filesystem::remove(changed_path(id), ec);
  log::info("hostx", fmt::format("虚拟机 {} 的 ssh 主机密钥已由用户确认更换：{} → {}", id,
                                    old ? host_key_fingerprint(*old) : std::string("（无）"), now));
  return {};
}

std::optional<std::string> pinned_host_key(std::string_view id) { return read_key(pin_path(id)); }

void forget_vm_host_key(std::string_view id) {
  std::error_code ec;
  std::filesystem::remove(pin_path(id), ec);
  std::filesystem::remove(changed_path(id), ec);
}

struct VmConnection::Fwd {
  ssh_channel ch = nullptr;
  UniqueFd fd;                // none until the handler hands the stream over
  std::uint64_t key = 0;      // names the channel to a late hand-over
  std::vector<char> to_fd;    // bytes from the machine not yet written to the stream: [head, tail)
  std::size_t head = 0;
  std::size_t tail = 0;
  bool readable = true;       // the stream may have data (cleared when a read comes up short)
  bool ch_eof = false;        // the machine side sent end of data (passed on once to_fd is empty)
  bool fd_eof = false;        // the stream ended its output
  bool shut = false;          // the machine's end of data was passed on
  bool exec = false;          // a command of ours (open_exec), not a forwarded channel
  bool merge_err = false;     // its standard error goes into the stream too
  bool hung_up = false;       // the stream's holder closed it: the channel goes
  bool gone = false;          // the stream cannot take more: what is held is dropped
  bool failed = false;        // libssh failed reading the channel (the connection is ending)
  bool more = false;          // libssh may still hold data that the stream has room for
  std::shared_ptr<ExecEnd> end;
};

namespace {

// Streams handed over from other threads, taken in by the connection's next round.
struct Inbox {
  struct Exec {
    std::string command;  // for a direct channel: the host to connect to
    bool merge = false;
    ExecReply reply;
    std::optional<std::uint16_t> direct;  // a "direct-tcpip" channel to this port, not a command
  };
  std::mutex mu;
  bool closed = false;  // the connection is gone: a late stream is closed at once
  std::vector<std::pair<std::uint64_t, UniqueFd>> ready;  // none: the stream was refused
  std::vector<Exec> execs;  // commands to start
  bool bye = false;         // disconnect asked
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void poke() {
    std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
  void give(std::uint64_t key, int fd) {
    UniqueFd stream(fd);
    std::lock_guard lk(mu);
    if (closed) return;
    ready.emplace_back(key, std::move(stream));
    poke();
  }
};

constexpr std::string_view kGone = "和虚拟机的 ssh 连接已经断了";

}  // namespace

struct VmConnection::Io {
  ssh_counter_struct sock{};     // the socket's byte counts, kept by libssh
  ssh_counter_struct raw{};      // the packets libssh sent and received
  std::uint64_t looked_at = 0;   // sock.in_bytes when the socket was last drained
  std::vector<char> out = std::vector<char>(kOut);  // one read from a stream
  std::vector<char> dropped;                        // a channel's standard error nobody reads
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::uint64_t next_key = 0;
};

VmConnection::Io& VmConnection::io() {
  if (!io_) {
    io_ = {new Io, [](Io* p) {
             std::vector<Inbox::Exec> left;
             {
               std::lock_guard lk(p->inbox->mu);
               p->inbox->closed = true;
               left.swap(p->inbox->execs);
             }
             for (auto& x : left) x.reply(fail(std::string(kGone)));
             delete p;
           }};
    ssh_set_counters(s_, &io_->sock, &io_->raw);
  }
  return *io_;
}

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
  // Every connection is a host thread: beyond the machine's caps it is refused before it
  // takes one.
  const auto& gate = context.gate;
  if (gate && !gate->admit()) {
    std::size_t held = 0;
    if (gate->may_log(ConnGate::Line::Refused, held))
      log::warn("hostx", fmt::format("{}：本机执行的连接太多（{} 条，其中 {} 条还没登录），新连接被拒绝{}",
                                        context.vm_name, gate->open(), gate->unauthenticated(),
                                        held ? fmt::format("（之前 {} 秒里又拒绝了 {} 次）",
                                                           ConnGate::kLogEvery.count(), held)
                                             : std::string()));
    return -1;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    if (gate) gate->leave(false);
    return -1;
  }
  stream_pair(sv);
  UniqueFd ours(sv[0]);
  // Each connection from the machine is one server session of its own, with its own copy
  // of the context; it may outlive this connection and ends with its channel. It gives the
  // gate's place back when it ends.
  auto serve = [fd = UniqueFd(sv[1]), cfg = server, ctx = context]() mutable {
    serve_fd(std::move(fd), *cfg, std::move(ctx));
  };
  if (!context.threads.start(std::move(serve))) {
    if (gate) gate->leave(false);
    return -1;
  }
  return ours.release();
}

VmConnection::VmConnection(Threads threads, const Timing& timing)
    : threads_(std::move(threads)), keepalive_(timing.keepalive), script_limit_(timing.script_limit) {}

Result<std::unique_ptr<VmConnection>> Connector::connect(const std::string& id, const VmConnInfo& info,
                                                         std::unique_ptr<ForwardHandler> handler,
                                                         const ConnectTexts& texts) const {
  proc::ignore_sigpipe();  // a machine that drops the connection must not end the client
  if (password_pending(id))
    log::info("hostx", fmt::format("虚拟机 {} 还在开机：登录等它收到密码，不拿它还不知道的密码去试", id));
  if (!wait_password(id, timing_.connect_limit)) {
    if (quitting()) return fail(std::string(kQuitting));
    return fail(std::string(texts.starting));
  }
  for (;;) {
    bool refused = false;
    auto c = login(id, info, handler, texts, refused);
    if (c || !refused || !password_settling(id)) return c;
    // The machine's agent is setting the password it took: a new connection a moment later.
    auto again = SteadyClock::now() + kRefusedPause;
    while (SteadyClock::now() < again) {
      if (quitting()) return fail(std::string(kQuitting));
      std::this_thread::sleep_for(std::min<SteadyClock::duration>(again - SteadyClock::now(), kQuitLook));
    }
  }
}

void Connector::password_coming(std::string_view id) const {
  std::lock_guard lk(handover_mu_);
  auto& h = handovers_[std::string(id)];
  h.coming = true;
  h.taken.reset();
}

void Connector::password_taken(std::string_view id) const {
  {
    std::lock_guard lk(handover_mu_);
    auto& h = handovers_[std::string(id)];
    h.coming = false;
    h.taken = SteadyClock::now();
  }
  handover_cv_.notify_all();
}

void Connector::password_not_coming(std::string_view id) const {
  {
    std::lock_guard lk(handover_mu_);
    auto it = handovers_.find(id);
    if (it == handovers_.end() || !it->second.coming) return;
    handovers_.erase(it);
  }
  handover_cv_.notify_all();
}

bool Connector::password_pending(std::string_view id) const {
  std::lock_guard lk(handover_mu_);
  auto it = handovers_.find(id);
  return it != handovers_.end() && it->second.coming;
}

std::uint64_t Connector::starts_ended(std::string_view id) const {
  std::lock_guard lk(starts_mu_);
  auto it = starts_.find(id);
  return it == starts_.end() ? 0 : it->second;
}

void Connector::start_ended(std::string_view id) const {
  std::lock_guard lk(starts_mu_);
  ++starts_[std::string(id)];
}

rt::Task<void> Connector::pause(std::string id, std::chrono::nanoseconds d, std::uint64_t seen, bool quit_ends) const {
  // Looked at every little while, as a stop is: one plain sleep at a time.
  Clock& c = clock();
  const auto deadline = c.now() + d;
  for (;;) {
    if (starts_ended(id) != seen || (quit_ends && quitting())) co_return;
    const auto left = deadline - c.now();
    if (left <= std::chrono::nanoseconds::zero()) co_return;
    co_await c.sleep(std::min<std::chrono::nanoseconds>(left, kStopPoll));
  }
}

bool Connector::wait_password(std::string_view id, std::chrono::milliseconds limit) const {
  auto until = SteadyClock::now() + limit;
  std::unique_lock lk(handover_mu_);
  for (;;) {
    auto it = handovers_.find(id);
    if (it == handovers_.end() || !it->second.coming) return true;
    // The quit sets a flag nobody signals here: looked at every little while.
    if (quitting() || SteadyClock::now() >= until) return false;
    handover_cv_.wait_until(lk, std::min(until, SteadyClock::now() + kQuitLook));
  }
}

bool Connector::password_settling(std::string_view id) const {
  std::lock_guard lk(handover_mu_);
  auto it = handovers_.find(id);
  return it != handovers_.end() && it->second.taken && SteadyClock::now() - *it->second.taken < kPasswordSettle;
}

Result<std::unique_ptr<VmConnection>> Connector::login(const std::string& id, const VmConnInfo& info,
                                                       std::unique_ptr<ForwardHandler>& handler,
                                                       const ConnectTexts& texts, bool& refused) const {
  const auto limit = timing_.connect_limit;
  auto t0 = SteadyClock::now();
  auto fd = PEXIL_TRY(connect_loopback(threads_, info.ssh_port, limit, texts));
  std::unique_ptr<VmConnection> c(new VmConnection(threads_, timing_));
  c->fd_ = std::move(fd);
  ssh_session s = ssh_new();
  if (!s) return fail("ssh: out of memory");
  c->s_ = s;
  socket_t lib_fd = ::fcntl(c->fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (lib_fd < 0) return std::unexpected(ssh_connect_error(texts, std::strerror(errno)));
  ssh_options_set(s, SSH_OPTIONS_FD, &lib_fd);  // libssh's copy: closed by it on some failures, else by hang_up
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
      return fail(said(texts.timeout_code, std::string(texts.timeout)));
    return std::unexpected(ssh_connect_error(texts, e));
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
  if (seen.empty()) return fail(said(texts.unreadable_key_code, "读不出虚拟机的 ssh 主机密钥"));
  if (auto pinned = pinned_host_key(id)) {
    if (*pinned != seen) {
      // Kept for the user's word; said in the log once per key shown.
      auto old_fp = host_key_fingerprint(*pinned), new_fp = host_key_fingerprint(seen);
      if (changed_host_key(id) != seen) {
        std::error_code ec;
        std::filesystem::create_directories(pin_path(id).parent_path(), ec);
        (void)fs::write_atomic(changed_path(id), seen + "\n");
        log::warn("hostx", fmt::format("虚拟机 {} 的 ssh 主机密钥变了：记下的 {}，现在的 {}；用户确认前不连接", id,
                                          old_fp, new_fp));
      }
      auto text = fmt::format(
          "虚拟机的 ssh 主机密钥和第一次连接时记下的不一样（127.0.0.1:{}），为安全起见不连接：端口上可能是别的程序；"
          "如果重建过这台虚拟机，核对新密钥的指纹后可以信任它。记下的 {}，现在的 {}",
          info.ssh_port, old_fp, new_fp);
      return fail(said(texts.key_changed_code, std::move(text)));
    }
  } else {
    // Unpinned, every later connection would trust whatever key answers on the port again: the
    // password goes only to a machine whose key is kept.
    std::error_code ec;
    std::filesystem::create_directories(pin_path(id).parent_path(), ec);
    if (auto w = fs::write_atomic(pin_path(id), seen + "\n"); !w) {
      return fail(Error::coded("VM_HOST_KEY_UNSAVED", "记不下虚拟机的 ssh 主机密钥，为安全起见不连接：" + w.error().chain()));
    }
  }
  int rc = ssh_userauth_password(s, nullptr, info.password.c_str());
  if (quitting()) return fail(std::string(kQuitting));
  if (rc == SSH_AUTH_ERROR) return std::unexpected(wrap_error(ssh_get_error(s)));
  if (rc != SSH_AUTH_SUCCESS) {
    refused = true;
    return fail(said(texts.refused_code, std::string(texts.refused)));
  }
  c->handler_ = std::move(handler);
  c->heard();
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
  }
  fwds_.clear();
  if (s_) {
    hang_up();
    ssh_free(s_);
  }
  // Out of the live set before it closes, so a reused number is never shut down.
  if (fd_) threads_.forget_socket(fd_.get());
}

bool VmConnection::connected() const { return s_ && !silent_ && ssh_is_connected(s_); }

int VmConnection::socket() const { return fd_.get(); }

void VmConnection::heard() {
  seen_in_ = io().sock.in_bytes;
  unanswered_ = 0;
  next_probe_ = SteadyClock::now() + keepalive_;
}

bool VmConnection::keep_alive() {
  if (io().sock.in_bytes != seen_in_) heard();
  if (SteadyClock::now() < next_probe_) return true;
  if (unanswered_ >= kKeepaliveMax) {
    // The machine side has been silent through every keep-alive: the connection is dead
    // (a paused or hung machine keeps the TCP connection open for ever).
    silent_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    return false;
  }
  // Not blocking: the answer is taken in by later rounds. A call while libssh still holds
  // the last request only takes in its answer: then a second one sends the new request.
  auto& io = this->io();
  ssh_set_blocking(s_, 0);
  auto sent = io.raw.out_packets;
  ssh_send_keepalive(s_);
  if (io.raw.out_packets == sent) ssh_send_keepalive(s_);
  ssh_set_blocking(s_, 1);
  keepalive_held_ = true;
  ++unanswered_;
  next_probe_ = SteadyClock::now() + keepalive_;
  return true;
}

void VmConnection::settle_keepalive() {
  // libssh has one slot for a global request awaiting its answer: a keep-alive still there
  // would take the next request's answer as its own and leave that request unsent. Waiting
  // here (blocking) empties the slot.
  if (!keepalive_held_) return;
  keepalive_held_ = false;
  ssh_send_keepalive(s_);
}

void VmConnection::disconnect() {
  if (s_ && ssh_is_connected(s_)) hang_up();
}

void VmConnection::hang_up() {
  // libssh closes its copy of the socket on some failures, and never when it disconnects from
  // a socket it was handed: what it still holds afterwards is closed here. Our own copy keeps
  // the socket alive meanwhile, so a number that no longer names this socket was closed by
  // libssh (and may be another file's now).
  const socket_t held = ssh_get_fd(s_);
  ssh_disconnect(s_);
  if (held != SSH_INVALID_SOCKET && fd_ && same_socket(held, fd_.get())) ::close(held);
}

Status VmConnection::listen(std::uint16_t port) {
  if (handler_) handler_->will_listen(port);
  settle_keepalive();
  int bound = 0;
  if (ssh_channel_listen_forward(s_, "127.0.0.1", port, &bound) == SSH_OK) return {};
  return std::unexpected(wrap_error(ssh_get_error(s_)));
}

void VmConnection::cancel_listen(std::uint16_t port) {
  settle_keepalive();
  (void)ssh_channel_cancel_forward(s_, "127.0.0.1", port);
}

void VmConnection::accept_forwards() {
  auto& io = this->io();
  // Each call reads the socket once (4 KiB at most): go on while it gives, so one round takes
  // in what has come rather than 4 KiB of it.
  for (int reads = 0; reads < kDrainReads;) {
    auto before = io.sock.in_bytes;
    int dport = 0;
    char* orig = nullptr;
    int oport = 0;
    ssh_channel ch = ssh_channel_open_forward_port(s_, 0, &dport, &orig, &oport);
    if (orig) ssh_string_free_char(orig);
    if (!ch) {
      if (io.sock.in_bytes == before) break;
      ++reads;
      continue;
    }
    auto& f = fwds_.emplace_back();
    f.ch = ch;
    f.key = ++io.next_key;
    int fd = -1;
    if (handler_ && dport > 0 && dport <= 65535) {
      auto later = [inbox = io.inbox, key = f.key](int s) { inbox->give(key, s); };
      fd = handler_->open_later(static_cast<std::uint16_t>(dport), std::move(later));
    }
    if (fd == ForwardHandler::kLater) continue;
    if (fd < 0) {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
      fwds_.pop_back();
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    f.fd.reset(fd);
  }
  io.looked_at = io.sock.in_bytes;
}

void VmConnection::open_exec(std::string command, bool merge_stderr, ExecReply reply) {
  auto inbox = io().inbox;
  {
    std::lock_guard lk(inbox->mu);
    if (!inbox->closed) {
      inbox->execs.push_back({std::move(command), merge_stderr, std::move(reply)});
      inbox->poke();
      return;
    }
  }
  reply(fail(std::string(kGone)));
}

void VmConnection::open_direct(std::string host, std::uint16_t port, ExecReply reply) {
  auto inbox = io().inbox;
  {
    std::lock_guard lk(inbox->mu);
    if (!inbox->closed) {
      inbox->execs.push_back({std::move(host), false, std::move(reply), port});
      inbox->poke();
      return;
    }
  }
  reply(fail(std::string(kGone)));
}

void VmConnection::request_disconnect() {
  auto inbox = io().inbox;
  std::lock_guard lk(inbox->mu);
  inbox->bye = true;
  inbox->poke();
}

void VmConnection::start_exec(std::string command, bool merge, ExecReply reply, std::optional<std::uint16_t> direct) {
  ssh_channel ch = ssh_channel_new(s_);
  if (!ch) return reply(std::unexpected(wrap_error(ssh_get_error(s_))));
  const bool opened = direct ? ssh_channel_open_forward(ch, command.c_str(), *direct, "127.0.0.1", 0) == SSH_OK
                             : ssh_channel_open_session(ch) == SSH_OK && ssh_channel_request_exec(ch, command.c_str()) == SSH_OK;
  if (!opened) {
    auto e = wrap_error(ssh_get_error(s_));
    if (connected()) ssh_channel_close(ch);
    ssh_channel_free(ch);
    return reply(std::unexpected(std::move(e)));
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    auto e = Error(std::strerror(errno));
    ssh_channel_close(ch);
    ssh_channel_free(ch);
    return reply(std::unexpected(std::move(e)));
  }
  stream_pair(sv);
  auto& f = fwds_.emplace_back();
  f.ch = ch;
  f.key = ++io().next_key;
  f.exec = !direct;
  f.merge_err = merge;
  f.end = std::make_shared<ExecEnd>();
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  f.fd.reset(sv[0]);
  reply(ExecStream{UniqueFd(sv[1]), f.end});
}

void VmConnection::take_handed_over() {
  auto& io = this->io();
  std::vector<std::pair<std::uint64_t, UniqueFd>> got;
  std::vector<Inbox::Exec> execs;
  {
    std::lock_guard lk(io.inbox->mu);
    got.swap(io.inbox->ready);
    execs.swap(io.inbox->execs);
    if (io.inbox->bye) bye_ = true;
    std::uint64_t n;
    (void)!::read(io.inbox->wake.get(), &n, sizeof n);
  }
  for (auto& x : execs) start_exec(std::move(x.command), x.merge, std::move(x.reply), x.direct);
  for (auto& [key, fd] : got) {
    auto it = std::find_if(fwds_.begin(), fwds_.end(), [key](const Fwd& f) { return f.key == key && !f.fd; });
    if (it == fwds_.end()) continue;  // its channel has gone meanwhile: the stream closes
    if (!fd) {
      ssh_channel_close(it->ch);
      ssh_channel_free(it->ch);
      fwds_.erase(it);
      continue;
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    it->fd = std::move(fd);
  }
}

void VmConnection::move_bytes() {
  char* out = io().out.data();
  // Takes in everything libssh holds for one stream of a channel: into the bytes held for
  // the stream, or dropped. The count taken, 0 when none, SSH_ERROR.
  auto take_in = [this](Fwd& f, int stream, bool keep) -> int {
    int avail = ssh_channel_poll(f.ch, stream);
    if (avail == SSH_ERROR) return SSH_ERROR;
    if (avail <= 0) return 0;  // nothing, or its end (SSH_EOF)
    char* into;
    if (keep) {
      if (f.head > 0 && f.to_fd.size() < f.tail + static_cast<std::size_t>(avail)) {
        std::memmove(f.to_fd.data(), f.to_fd.data() + f.head, f.tail - f.head);
        f.tail -= f.head;
        f.head = 0;
      }
      if (f.to_fd.size() < f.tail + static_cast<std::size_t>(avail))
        f.to_fd.resize(f.tail + static_cast<std::size_t>(avail));
      into = f.to_fd.data() + f.tail;
    } else {
      auto& scratch = io().dropped;
      if (scratch.size() < static_cast<std::size_t>(avail)) scratch.resize(static_cast<std::size_t>(avail));
      into = scratch.data();
    }
    // Read so that the window opens wide: the machine keeps sending while the stream drains.
    int n = read_widening(f.ch, into, static_cast<std::uint32_t>(avail), stream);
    if (n > 0 && keep) f.tail += static_cast<std::size_t>(n);
    return n;
  };
  for (auto it = fwds_.begin(); it != fwds_.end();) {
    Fwd& f = *it;
    if (!f.fd) {  // its stream is still on the way: the data waits in the channel
      if (ssh_channel_is_closed(f.ch)) {
        ssh_channel_close(f.ch);
        ssh_channel_free(f.ch);
        it = fwds_.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    // machine -> stream. Every read of libssh opens the channel's window to the full again,
    // whatever it still holds unread: reading a little at a time lets the machine send without
    // end, and libssh drops a stream's whole buffer once it would pass 256 MiB. So the channel
    // is read only while the stream is behind by less than kHeld, and then all that libssh
    // holds for it is taken at once: libssh never holds more than about a window.
    f.more = false;
    for (std::size_t moved = 0;;) {
      if (moved >= 4 * kHeld) {  // the other channels' turn; this one goes on next round
        f.more = true;
        break;
      }
      bool got = false;
      std::size_t wrote = 0;
      while (!f.ch_eof && f.tail - f.head < kHeld) {
        int n = take_in(f, 0, true);
        // Standard error of our commands is read too (merged, or dropped) so that it never
        // holds the window shut.
        int e = f.exec ? take_in(f, 1, f.merge_err) : 0;
        if (n > 0 || e > 0) {
          got = true;
          continue;
        }
        if (n == SSH_ERROR || e == SSH_ERROR) f.failed = true;
        // Our command's end is its channel's close, which follows its exit status.
        if (f.failed || ssh_channel_is_closed(f.ch) || (!f.exec && ssh_channel_is_eof(f.ch))) f.ch_eof = true;
        break;
      }
      while (f.head < f.tail) {
        ssize_t w = ::write(f.fd.get(), f.to_fd.data() + f.head, f.tail - f.head);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) break;
        if (w <= 0) {  // the stream is gone
          f.head = f.tail;
          f.gone = true;
          break;
        }
        f.head += static_cast<std::size_t>(w);
        wrote += static_cast<std::size_t>(w);
      }
      moved += wrote;
      if (f.head == f.tail) f.head = f.tail = 0;
      // A full stream wakes the round when it takes more; with room, libssh is read again.
      if (f.gone || f.head < f.tail || (!got && wrote == 0)) break;
    }
    // A machine that sends past the window it was given (seen while the stream is behind) is
    // not heard any further: what libssh would do with it is drop it unseen.
    if (!f.ch_eof && f.tail - f.head >= kHeld && held_by_libssh(f.ch) > kOverrun) {
      log::warn("hostx", fmt::format("虚拟机发来的数据超出了给它的窗口（{} 字节还没读），这条通道作废",
                                        held_by_libssh(f.ch)));
      f.failed = f.ch_eof = true;
    }
    if (f.hung_up) f.gone = true;  // our command's holder let it go
    if (f.ch_eof && f.head == f.tail && !f.shut && !f.gone) {
      // Every byte the machine sent is in the stream: its end is passed on, our command's exit
      // status first.
      if (f.exec) {
        int st = ssh_channel_get_exit_status(f.ch);  // at once: the channel is closed
        std::lock_guard lk(f.end->mu);
        if (st >= 0) f.end->status = static_cast<std::uint32_t>(st);
        // The machine's own end of data (or close), not the connection's end.
        f.end->whole = !f.failed && ssh_channel_is_eof(f.ch);
      }
      ::shutdown(f.fd.get(), SHUT_WR);
      f.shut = true;
    }
    // stream -> machine, never more than the machine's window takes: a write then does not
    // wait for the window, and the socket's next window adjust wakes the round
    for (std::size_t moved = 0; f.readable && !f.fd_eof && moved < kHeld;) {
      auto room = std::min<std::size_t>(ssh_channel_window_size(f.ch), kOut);
      if (ssh_channel_is_closed(f.ch)) {
        f.fd_eof = true;
        break;
      }
      if (room == 0) break;
      ssize_t n = ::read(f.fd.get(), out, room);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        f.readable = false;
        break;
      }
      if (n <= 0) {
        f.fd_eof = true;
        ssh_channel_send_eof(f.ch);
        break;
      }
      if (ssh_channel_write(f.ch, out, static_cast<std::uint32_t>(n)) != n) {
        f.fd_eof = true;
        break;
      }
      moved += static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < room) f.readable = false;  // drained: poll says when there is more
    }
    // A closed channel carries nothing more: the stream goes once it has what came before.
    if (ssh_channel_is_closed(f.ch) && f.head == f.tail) f.fd_eof = true;
    // The channel goes once both directions ended and the stream has all the machine sent
    // (the bytes still held for it included), or once the stream is gone.
    if (f.gone || (f.fd_eof && f.shut && (f.ch_eof || ssh_channel_is_closed(f.ch)))) {
      ssh_channel_close(f.ch);
      ssh_channel_free(f.ch);
      it = fwds_.erase(it);
    } else {
      ++it;
    }
  }
}

bool VmConnection::pump(std::chrono::milliseconds limit) {
  if (threads_.quitting() || !connected()) return false;
  std::vector<pollfd> p;
  p.push_back({ssh_get_fd(s_), POLLIN, 0});
  auto& io = this->io();
  p.push_back({io.inbox->wake.get(), POLLIN, 0});
  bool held = false;
  bool ready = false;  // something can move without waiting
  for (auto& f : fwds_) {
    short ev = 0;
    if (f.fd) {
      bool window = ssh_channel_window_size(f.ch) > 0;
      if (!f.fd_eof && window) {
        if (f.readable) ready = true;
        else ev |= POLLIN;
      }
      if (f.head < f.tail) {
        ev |= POLLOUT;
        held = true;
      }
      if (f.more) ready = true;
    }
    // A stream with nothing to wait for stays out, so its hang-up does not wake every round;
    // our commands' streams stay in for it: their holder letting go ends the channel.
    p.push_back({ev || (f.exec && f.fd) ? f.fd.get() : -1, ev, 0});
  }
  auto until_ka = std::chrono::duration_cast<std::chrono::milliseconds>(next_probe_ - SteadyClock::now());
  auto wait = std::max(std::chrono::milliseconds(0), std::min(limit, until_ka));
  // Data held back for a full stream is retried soon even without a wake-up.
  if (held) wait = std::min(wait, std::chrono::milliseconds(20));
  // What libssh read after the last drain (inside a write, a read, a keep-alive) never shows
  // on the socket again: it is looked at now instead of after the wait.
  if (ready || io.sock.in_bytes != io.looked_at) wait = std::chrono::milliseconds(0);
  ::poll(p.data(), p.size(), static_cast<int>(wait.count()));
  std::size_t i = 2;
  for (auto& f : fwds_) {
    if (p[i].fd >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR))) f.readable = true;
    if (p[i].fd >= 0 && f.exec && (p[i].revents & (POLLHUP | POLLERR))) f.hung_up = true;
    ++i;
  }
  take_handed_over();
  if (bye_) {
    disconnect();
    return false;
  }
  accept_forwards();
  move_bytes();
  if (!keep_alive()) return false;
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
  auto deadline = SteadyClock::now() + script_limit_;
  char buf[kChunk];
  for (;;) {
    bool got = false;
    for (int err : {0, 1}) {
      int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, err);
      if (n > 0) {
        // The machine may print without end: what is kept is bounded, the rest drained.
        if (out.size() < kScriptKept) out.append(buf, std::min(static_cast<std::size_t>(n), kScriptKept - out.size()));
        got = true;
      }
    }
    if (got) continue;
    if (ssh_channel_is_closed(ch) || (ssh_channel_is_eof(ch) && !connected())) break;
    if (threads_.quitting()) return fail(std::string(kQuitting));
    if (SteadyClock::now() >= deadline) return fail_coded("HX_SETUP_TIMEOUT", "在虚拟机里配置超时");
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

struct ServedConnection::Core {
  std::mutex mu;
  std::unique_ptr<VmConnection> c;  // gone once the serving thread has ended
  std::atomic<bool> ended{false};
};

Result<std::shared_ptr<ServedConnection>> Connector::serve(std::unique_ptr<VmConnection> c) const {
  auto core = std::make_shared<ServedConnection::Core>();
  VmConnection* conn = c.get();
  core->c = std::move(c);
  auto loop = [core, conn] {
    while (conn->serve_for(std::chrono::hours(1))) {
    }
    core->ended.store(true);
    // Its streams end, and commands asked for from now on fail at once.
    std::unique_ptr<VmConnection> gone;
    {
      std::lock_guard lk(core->mu);
      gone = std::move(core->c);
    }
  };
  if (!threads_.start(std::move(loop))) return fail(std::string(kQuitting));
  return std::shared_ptr<ServedConnection>(new ServedConnection(std::move(core)));
}

rt::Task<bool> Connector::vm_is_running(std::string machine) const {
  if (running_) co_return running_(machine);
  if (!vbox_.installed()) co_return false;
  auto listed = co_await vbox_.running();
  if (!listed) co_return false;
  for (const auto& n : *listed)
    if (n == machine) co_return true;
  co_return false;
}

ServedConnection::~ServedConnection() { disconnect(); }

bool ServedConnection::ended() const { return core_->ended.load(); }

void ServedConnection::open_exec(std::string command, bool merge_stderr, ExecReply reply) {
  std::unique_lock lk(core_->mu);
  if (!core_->c) {
    lk.unlock();
    return reply(fail(std::string(kGone)));
  }
  core_->c->open_exec(std::move(command), merge_stderr, std::move(reply));
}

void ServedConnection::open_direct(std::string host, std::uint16_t port, ExecReply reply) {
  std::unique_lock lk(core_->mu);
  if (!core_->c) {
    lk.unlock();
    return reply(fail(std::string(kGone)));
  }
  core_->c->open_direct(std::move(host), port, std::move(reply));
}

void ServedConnection::disconnect() {
  std::lock_guard lk(core_->mu);
  if (core_->c) core_->c->request_disconnect();
}

}  // namespace pexil::hostx
