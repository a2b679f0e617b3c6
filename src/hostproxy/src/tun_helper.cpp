// The elevated TUN helper: connects back to the client, proves itself, then starts, replaces
// and stops the proxy core on the client's word and passes the core's error output and end
// on. Plain threads and blocking sockets: it has no runtime of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pexil/base/crypto.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/hostproxy/tun.hpp"
#include "internal.hpp"

namespace pexil::hostproxy {

std::optional<std::uint16_t> parse_helper_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(ch - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

bool core_path_ok(std::string_view path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) return false;
  auto name = p.filename().string();
  if (!text::valid_utf8(name) || name != net::kCoreExe) return false;
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

namespace {

std::optional<std::string> digest_of(int fd) {
  crypto::Sha256 h;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    h.update(buf, static_cast<std::size_t>(n));
    at += n;
  }
  const auto d = h.finish();
  return text::hex_lower(d.data(), d.size());
}

}  // namespace

CoreCheck::CoreCheck(std::optional<std::filesystem::path> trusted_dir)
    : trusted_dir_(trusted_dir ? std::optional(trusted_dir->lexically_normal()) : std::nullopt) {}

// The folder the build names for the core, where its permissions are the packager's word.
CoreCheck build_core_check() {
  constexpr std::string_view named = PEXIL_TUN_CORE_DIR;
  if (named.empty()) return CoreCheck(std::nullopt);
  return CoreCheck(std::filesystem::path(named));
}

HelperCore CoreCheck::open(const std::filesystem::path& path) const {
  HelperCore out;
  auto refuse = [&](std::string why) {
    out.fd.reset();
    out.refusal = "不运行这个内核：" + why;
    return std::move(out);
  };
  const auto shown = path.string();
  // The helper's own user: the administrator when elevated, the tester in a test.
  auto file = open_guarded(path, ::geteuid());
  if (!file.fd) return refuse(std::move(file.refusal));
  const bool named_folder = trusted_dir_ && path.parent_path().lexically_normal() == *trusted_dir_;
  if (file.changeable && !named_folder)
    return refuse(fmt::format("{} 不只管理员能改，全局模式只运行放在只有管理员能写的文件夹里的内核", *file.changeable));
  const auto digest = digest_of(file.fd.get());
  const std::string want = text::to_lower_ascii(std::string(net::builtin_core_digest()));
  if (!digest || want.size() != 64 || *digest != want) return refuse(fmt::format("它不是本程序带的内核（{}）", shown));
  out.fd = std::move(file.fd);
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  crypto::random_bytes(b.data(), b.size());
  return text::hex_lower(b.data(), b.size());
}

bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

net::Json parse_object(const std::string& line) {
  auto v = net::Json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return nullptr;
  return v;
}

std::string proof(std::string_view secret, std::string_view role, std::string_view nonce) {
  const std::string msg = fmt::format("{}|{}", role, nonce);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &len);
  return text::hex_lower(out, len);
}

namespace {


// Lines from a descriptor through an 8 KiB buffer, "\n" and a "\r" before it removed.
class FdLines {
 public:
  // `cut`: an overlong line is cut to `max` bytes (the rest dropped); otherwise it ends reading.
  FdLines(int fd, std::size_t max, bool cut) : fd_(fd), max_(max), cut_(cut) {}
  // False at the end, on a read error, an overlong line (unless cut) or text that is not UTF-8.
  bool next(std::string& line) {
    line.clear();
    bool dropping = false;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        if (!dropping) line.append(buf_, 0, std::min(nl, max_ - std::min(max_, line.size())));
        buf_.erase(0, nl + 1);
        break;
      }
      if (!dropping) {
        const std::size_t room = max_ - std::min(max_, line.size());
        line.append(buf_, 0, std::min(buf_.size(), room));
        if (buf_.size() > room) {
          if (!cut_) return false;
          dropping = true;
        }
      }
      buf_.clear();
      char chunk[8192];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (line.empty() || n < 0) return false;
        break;  // a last line without "\n"
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (cut_) {
      // A cut may split a character: drop what no longer reads.
      while (!line.empty() && !text::valid_utf8(line)) line.pop_back();
      return true;
    }
    return text::valid_utf8(line);
  }

 private:
  int fd_;
  std::size_t max_;
  bool cut_;
  std::string buf_;
};

// The connection's sending side: whole lines under one lock. A client that stops reading
// makes a send time out; the connection is then shut down, which ends the helper's loop,
// so a stalled client never stalls the core.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  void send(const net::Json& msg) {
    std::string text = msg.dump(-1, ' ', false, net::Json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> l(mu_);
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::shutdown(fd_.get(), SHUT_RDWR);
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  std::mutex mu_;
  UniqueFd fd_;
};

struct Slot {
  std::mutex mu;
  std::unique_ptr<proc::Child> core;
  std::atomic<std::uint64_t> generation{0};
};

// Kills and waits for a core taken out of the slot.
void end_core(std::unique_ptr<proc::Child> core) {
  if (!core) return;
  core->kill_tree();
  (void)core->wait();
}

// Moves to a new generation and takes the current core out, in one step under the slot's
// lock: a watcher that holds the lock sees either the old generation with its core or the new.
std::uint64_t next_generation(Slot& slot, std::unique_ptr<proc::Child>& old) {
  std::lock_guard<std::mutex> l(slot.mu);
  old = std::move(slot.core);
  return ++slot.generation;
}

std::string status_text(const proc::Output& o) {
  if (o.exit_code < 0) return fmt::format("signal: {}", o.signal);
  const auto code = static_cast<std::uint32_t>(o.exit_code);
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

// Watcher of one core: passes its error output on and, while it is still the current core,
// reports its end once.
void watch_core_exit(int err_fd, int pid, int pidfd, std::shared_ptr<Writer> writer, std::shared_ptr<Slot> slot,
                     std::uint64_t mine) {
  UniqueFd err(err_fd), pfd(pidfd);
  std::deque<std::string> tail;
  FdLines lines(err.get(), kMaxCoreLine, true);
  std::string line;
  while (lines.next(line)) {
    writer->send(net::Json{{"log", line}});
    tail.push_back(line);
    if (tail.size() > 3) tail.pop_front();
  }
  // Wait for the end without reaping and without the lock: a core that closed its error
  // output but runs on never holds up a restart, which kills it and moves the generation on.
  siginfo_t info{};
  if (pfd) {
    while (::waitid(static_cast<idtype_t>(3) /* P_PIDFD */, static_cast<id_t>(pfd.get()), &info,
                    WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  } else {
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  std::lock_guard<std::mutex> l(slot->mu);
  if (slot->generation.load() != mine) return;  // replaced or stopped: never reported
  std::string status;
  if (slot->core && slot->core->pid() == pid) {
    if (auto o = slot->core->wait()) status = status_text(*o);
  }
  std::string joined;
  for (const auto& t : tail) joined += (joined.empty() ? "" : " | ") + t;
  const std::string report(text::trim(status + " " + joined));
  // Sent under the lock: the report always leaves before a later "cfg" is acted on.
  writer->send(net::Json{{"exit", report}, {"gen", mine}});
}

void start_core(const std::filesystem::path& core_path, const HelperCore& core, const net::Json& cfg,
                const std::shared_ptr<Writer>& writer, const std::shared_ptr<Slot>& slot) {
  std::unique_ptr<proc::Child> old;
  const std::uint64_t gen = next_generation(*slot, old);
  end_core(std::move(old));
  auto refuse = [&](const std::string& text) { writer->send(net::Json{{"exit", text}, {"gen", gen}}); };
  if (!core.fd) {
    refuse(fmt::format("{}|{}", kCoreRefused, core.refusal));
    return;
  }
  if (auto bad = config_refusal(cfg)) {
    refuse(fmt::format("{}|不运行这份内核配置：{} 不是本程序给全局模式写的内容", kConfigRefused, *bad));
    return;
  }
  proc::Spec spec;
  spec.program = core_path.string();
  // Exactly the file checked when the helper started, whatever its path names by now.
  spec.exec_fd = core.fd.get();
  spec.args = {"run", "-c", "stdin", "--disable-color"};
  spec.cwd = core_path.parent_path();
  // Started from the message loop's thread, which lives as long as the helper: a helper
  // killed outright takes its core (and the TUN device and routes) with it.
  spec.die_with_parent = true;
  auto child = proc::Child::start(spec, proc::Child::Options{proc::Stdio::Pipe, proc::Stdio::Null, proc::Stdio::Pipe});
  if (!child) {
    refuse("启动内核失败：" + child.error().chain());
    return;
  }
  (void)child->write_stdin(cfg.dump());
  child->close_stdin();
  const int pid = child->pid();
  const int err_fd = child->release_stderr();
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  {
    std::lock_guard<std::mutex> l(slot->mu);
    slot->core = std::make_unique<proc::Child>(std::move(*child));
  }
  std::thread(watch_core_exit, err_fd, pid, pidfd, writer, slot, gen).detach();
}

// One line of the secret on standard input.
std::optional<std::string> read_secret() {
  std::string s;
  char c;
  while (s.size() <= 256) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    s += c;
  }
  if (s.empty() || s.size() > 256) return std::nullopt;
  return s;
}

}  // namespace

int helper_main(const std::vector<std::string>& args, const CoreCheck& check) {
  if (args.size() < 5) return 2;
  auto port = parse_helper_port(args[2]);
  if (!port) return 2;
  const std::string& token = args[3];
  const std::filesystem::path core_path = args[4];
  if (!core_path_ok(args[4])) return 1;
  proc::ignore_sigpipe();
  auto secret = read_secret();
  if (!secret) return 1;
  const HelperCore core = check.open(core_path);

  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  UniqueFd dup(::fcntl(sock.get(), F_DUPFD_CLOEXEC, 0));
  if (!dup) return 1;
  timeval send_limit{10, 0};
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  auto writer = std::make_shared<Writer>(dup.release());

  const std::string nonce = random_hex(16);
  writer->send(net::Json{{"hello", token}, {"nonce", nonce}});

  FdLines lines(sock.get(), kMaxLine, false);
  std::string line;
  // The client proves the secret first; a client that cannot gets nothing done. The client
  // answers at once, but the wait outlasts its whole window for accepting a helper.
  {
    timeval auth_limit{kAcceptLimit.count() + 30, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &auth_limit, sizeof auth_limit);
    if (!lines.next(line)) return 0;
    auto v = parse_object(line);
    const bool ok = v.is_object() && v.contains("auth") && v["auth"].is_string() && v.contains("nonce") &&
                    v["nonce"].is_string() && same_text(v["auth"].get<std::string>(), proof(*secret, "client", nonce));
    if (!ok) return 0;
    writer->send(net::Json{{"auth", proof(*secret, "helper", v["nonce"].get<std::string>())}});
    timeval none{0, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  }

  auto slot = std::make_shared<Slot>();
  while (lines.next(line)) {
    auto v = parse_object(line);
    if (!v.is_object()) continue;
    if (v.contains("stop")) break;
    if (v.contains("cfg")) start_core(core_path, core, v["cfg"], writer, slot);
  }
  std::unique_ptr<proc::Child> last;
  next_generation(*slot, last);
  end_core(std::move(last));
  ::shutdown(sock.get(), SHUT_RDWR);
  // Watchers of replaced cores may still run: end without tearing statics down under them.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace pexil::hostproxy
