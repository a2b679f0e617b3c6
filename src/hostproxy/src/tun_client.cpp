// The client's side of the TUN helper: the elevated launch, the loopback listener on which the
// helper must prove itself, the writer and reader tasks of its connection, and the wait after
// each core document until the core's controller answers.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <poll.h>

#include <fmt/format.h>

#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/text.hpp"
#include "pexil/hostproxy/config.hpp"
#include "pexil/hostproxy/tun.hpp"
#include "internal.hpp"
#include "pexil/platform/elevate.hpp"

namespace pexil::hostproxy {

using namespace std::chrono_literals;
using asio::ip::tcp;
namespace {
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
const std::string kStopLine = R"({"stop":true})";

Error gone_error() { return Error::coded("HP_TUN_GONE", "全局模式的管理员进程已经退出"); }

// One line; none at the end of the stream, on an error, past kMaxLine or when not UTF-8.
rt::Task<std::optional<std::string>> read_line(tcp::socket& s, asio::streambuf& buf) {
  auto read = asio::async_read_until(s, buf, '\n', kTuple);
  auto [ec, n] = co_await std::move(read);
  if (ec) co_return std::nullopt;
  auto data = buf.data();
  std::string line(asio::buffers_begin(data), asio::buffers_begin(data) + static_cast<std::ptrdiff_t>(n - 1));
  buf.consume(n);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!text::valid_utf8(line)) co_return std::nullopt;
  co_return line;
}

rt::Task<bool> write_line(tcp::socket& s, std::string line) {
  line += '\n';
  auto write = asio::async_write(s, asio::buffer(line), kTuple);
  auto [ec, n] = co_await std::move(write);
  co_return !ec;
}

// The connection of an accepted helper, used by its two tasks on one strand.
struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)), buf(kMaxLine + 1) {}
  tcp::socket sock;
  asio::streambuf buf;
};

// The helper's greeting and the proofs both ways.
rt::Task<bool> handshake(Conn& c, std::string token, std::string secret) {
  auto hello_line = read_line(c.sock, c.buf);
  auto hello = co_await std::move(hello_line);
  if (!hello) co_return false;
  auto v = parse_object(*hello);
  if (!v.is_object() || !v.contains("hello") || !v["hello"].is_string() || v["hello"].get<std::string>() != token ||
      !v.contains("nonce") || !v["nonce"].is_string())
    co_return false;
  const std::string mine = random_hex(16);
  const net::Json auth{{"auth", proof(secret, "client", v["nonce"].get<std::string>())}, {"nonce", mine}};
  auto sent = write_line(c.sock, auth.dump());
  if (!co_await std::move(sent)) co_return false;
  auto reply_line = read_line(c.sock, c.buf);
  auto reply = co_await std::move(reply_line);
  if (!reply) co_return false;
  auto r = parse_object(*reply);
  co_return r.is_object() && r.contains("auth") && r["auth"].is_string() &&
      same_text(r["auth"].get<std::string>(), proof(secret, "helper", mine));
}

bool loopback_peer(const tcp::socket& s) {
  asio::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return false;
  const auto a = ep.address();
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  return a.is_v6() && a.to_v6() == asio::ip::address_v6::loopback();
}

using Winner = asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<Conn>)>;

// One connection's handshake, within kHelloLimit of connecting; a connection that proves
// itself is handed on, any other is closed without a word.
rt::Task<void> try_helper(std::shared_ptr<Conn> conn, std::string token, std::string secret,
                          std::shared_ptr<Winner> won) {
  using namespace asio::experimental::awaitable_operators;
  auto shake = handshake(*conn, std::move(token), std::move(secret));
  auto limit = clock().sleep(kHelloLimit);
  auto race = std::move(shake) || std::move(limit);
  auto r = co_await std::move(race);
  if (r.index() == 0 && std::get<0>(r)) (void)won->try_send(asio::error_code{}, std::move(conn));
}

rt::Task<asio::error_code> accept_connections(tcp::acceptor& acc, std::string token, std::string secret,
                                              std::shared_ptr<Winner> won) {
  for (;;) {
    auto accept = acc.async_accept(kTuple);
    auto [ec, sock] = co_await std::move(accept);
    if (ec) co_return ec;
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    if (!loopback_peer(sock)) continue;
    rt::spawn(try_helper(std::make_shared<Conn>(std::move(sock)), token, secret, won));
  }
}

// Accepts connections until one proves itself. Every connection is heard at the same time,
// so local programs that connect first and say nothing never hold the helper up.
rt::Task<Result<std::shared_ptr<Conn>>> accept_helper(tcp::acceptor& acc, std::string token, std::string secret) {
  using namespace asio::experimental::awaitable_operators;
  auto won = std::make_shared<Winner>(co_await asio::this_coro::executor, 1);
  auto accepting = accept_connections(acc, std::move(token), std::move(secret), won);
  auto first = won->async_receive(kTuple);
  auto r = co_await (std::move(accepting) || std::move(first));
  won->close();
  if (r.index() == 0) co_return fail(std::get<0>(r).message());
  auto [ec, conn] = std::move(std::get<1>(r));
  if (ec || !conn) co_return fail(ec.message());
  co_return conn;
}

// The launcher's end (the elevation tool, which becomes the helper), without reaping it.
rt::Task<int> launcher_end(std::shared_ptr<proc::Child> child) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
  if (fd >= 0) {
    asio::posix::stream_descriptor pfd(co_await asio::this_coro::executor, fd);
    for (;;) {
      auto wait = pfd.async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
      auto [ec] = co_await std::move(wait);
      if (ec) co_return -1;
      pollfd p{pfd.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) break;
    }
  } else {
    while (!child->try_wait()) co_await sleep_for(200ms);
  }
  auto o = child->try_wait();
  co_return o ? o->exit_code : -1;
}

// Reaps the launcher once the helper has ended.
rt::Task<void> reap(std::shared_ptr<proc::Child> child) {
  auto end = launcher_end(child);
  (void)co_await std::move(end);
}

rt::Task<void> write_helper_lines(std::shared_ptr<HelperLink> link, std::shared_ptr<Conn> conn);
rt::Task<void> read_helper_lines(std::shared_ptr<Conn> conn, std::shared_ptr<TunShared> shared);

}  // namespace

struct HelperLink {
  explicit HelperLink(asio::any_io_executor ex) : ch(std::move(ex), 64) {}
  asio::experimental::concurrent_channel<void(asio::error_code, std::string)> ch;
};

namespace {

rt::Task<void> write_helper_lines(std::shared_ptr<HelperLink> link, std::shared_ptr<Conn> conn) {
  for (;;) {
    auto receive = link->ch.async_receive(kTuple);
    auto [ec, text] = co_await std::move(receive);
    if (ec) break;
    const bool stop = text == kStopLine;
    auto write = write_line(conn->sock, std::move(text));
    if (!co_await std::move(write) || stop) break;
  }
  link->ch.close();
  asio::error_code ignored;
  conn->sock.shutdown(tcp::socket::shutdown_send, ignored);
}

rt::Task<void> read_helper_lines(std::shared_ptr<Conn> conn, std::shared_ptr<TunShared> shared) {
  for (;;) {
    auto next = read_line(conn->sock, conn->buf);
    auto line = co_await std::move(next);
    if (!line) break;
    auto v = parse_object(*line);
    if (!v.is_object()) continue;
    if (v.contains("log") && v["log"].is_string()) {
      log::warn("proxy", net::clean_core_line(v["log"].get<std::string>()));
    } else if (v.contains("exit") && v["exit"].is_string()) {
      std::string report = v["exit"].get<std::string>();
      const std::string said = "全局模式的内核退出了：" + net::clean_core_line(report);
      std::optional<std::uint64_t> gen;
      if (v.contains("gen") && v["gen"].is_number_unsigned()) gen = v["gen"].get<std::uint64_t>();
      {
        std::lock_guard<std::mutex> l(shared->mu);
        // A report of a core that a later document replaced is not this core's end.
        if (!gen || *gen >= shared->cfg_sent) shared->exit = std::move(report);
      }
      // Logged once stored: whoever acts on this line finds the exit there.
      log::warn("proxy", said);
    }
  }
  {
    std::lock_guard<std::mutex> l(shared->mu);
    shared->gone = true;
  }
  log::info("proxy", "全局模式的管理员进程已退出");
}

}  // namespace

bool helper_alive(TunShared& shared) {
  std::lock_guard<std::mutex> l(shared.mu);
  return !shared.gone;
}

std::optional<std::string> take_exit_message(TunShared& shared) {
  std::lock_guard<std::mutex> l(shared.mu);
  return std::exchange(shared.exit, std::nullopt);
}

TunHelper::TunHelper(std::shared_ptr<HelperLink> link, std::shared_ptr<TunShared> shared)
    : link_(std::move(link)), shared_(std::move(shared)) {}

TunHelper::~TunHelper() {
  // The writer ends after the stop line; when it cannot be queued, closing the queue ends
  // the writer, which shuts its direction down and the helper stops all the same.
  if (!link_->ch.try_send(asio::error_code{}, kStopLine)) link_->ch.close();
}

bool TunHelper::queue(std::string line) {
  return link_->ch.is_open() && link_->ch.try_send(asio::error_code{}, std::move(line));
}

Status helper_program_ok(const std::filesystem::path& exe, const std::optional<std::filesystem::path>& trusted_tree) {
  auto refuse = [&](const std::string& why) {
    return fail_coded("HP_TUN_PROGRAM", fmt::format("不以管理员身份运行 {}：{}", exe.string(), why));
  };
  // Root only: the user's own folders are exactly where a program of theirs could swap it.
  auto file = open_guarded(exe, std::nullopt);
  if (!file.fd) return refuse(file.refusal);
  const auto rel = exe.lexically_normal().lexically_relative(trusted_tree ? *trusted_tree : std::filesystem::path());
  const bool trusted = trusted_tree && !rel.empty() && *rel.begin() != "..";
  if (file.changeable && !trusted)
    return refuse(fmt::format("{} 不只管理员能改，全局模式只以管理员身份运行装在只有管理员能写的文件夹里的客户端",
                              *file.changeable));
  return {};
}

std::optional<std::filesystem::path> build_helper_tree() {
  constexpr std::string_view named = PEXIL_TUN_HELPER_TREE;
  if (named.empty()) return std::nullopt;
  return std::filesystem::path(named).lexically_normal();
}

rt::Task<Result<std::unique_ptr<TunHelper>>> launch_and_accept(std::filesystem::path exe,
                                                               std::filesystem::path core_path) {
  using namespace asio::experimental::awaitable_operators;
  asio::error_code ec;
  tcp::acceptor acc(rt::executor());
  acc.open(tcp::v4(), ec);
  if (!ec) ::fcntl(acc.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) acc.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(ec.message());
  const std::uint16_t port = acc.local_endpoint(ec).port();
  const std::string token = random_hex(16);
  const std::string secret = random_hex(32);
  if (exe.empty()) co_return fail(proc::os_error_text(ENOENT));
  PEXIL_CO_TRY(helper_program_ok(exe, build_helper_tree()));

  auto job = [exe, port, token, secret, core_path] {
    return platform::start_elevated(exe, {"--tun-helper", std::to_string(port), token, core_path.string()},
                                    secret + "\n");
  };
  Result<proc::Child> started = fail("");
  try {
    started = co_await rt::blocking(std::move(job));
  } catch (...) {
    co_return fail(rt::describe_exception(std::current_exception()));
  }
  if (!started) co_return fail(fmt::format("申请管理员权限失败（{}）", started.error().chain()));
  auto launcher = std::make_shared<proc::Child>(std::move(*started));

  auto accept = accept_helper(acc, token, secret);
  auto ended = launcher_end(launcher);
  auto limit = clock().sleep(kAcceptLimit);
  auto race = std::move(accept) || std::move(ended) || std::move(limit);
  auto r = co_await std::move(race);
  acc.close(ec);
  if (r.index() != 0) {
    if (r.index() == 2) {
      // Reaped in the background: once the helper runs as root the kill is refused, and a
      // blocking wait would hold a runtime thread until it ends.
      launcher->kill_tree();
      rt::spawn(reap(launcher));
      co_return fail_coded("HP_TUN_TIMEOUT", "没等到管理员权限的确认");
    }
    const int code = std::get<1>(r);
    if (platform::elevation_declined(code)) co_return fail_coded("HP_TUN_DENIED", "你取消了管理员权限的确认");
    // The elevated program ran and ended without proving itself: not an elevation problem.
    if (platform::elevated_program_ran(code))
      co_return fail_coded("HP_TUN_HELPER", fmt::format("管理员进程没有和客户端接上就退出了（退出码 {}）", code));
    co_return fail(fmt::format("申请管理员权限失败（错误 {}）", code));
  }
  auto accepted = std::move(std::get<0>(r));
  if (!accepted) {
    launcher->kill_tree();
    rt::spawn(reap(launcher));
    co_return fail(accepted.error());
  }
  rt::spawn(reap(launcher));
  auto conn = std::move(*accepted);
  auto link = std::make_shared<HelperLink>(rt::executor());
  auto shared = std::make_shared<TunShared>();
  // Both tasks use the one socket: they run on one strand.
  auto strand = asio::make_strand(rt::executor());
  asio::co_spawn(strand, write_helper_lines(link, conn), asio::detached);
  asio::co_spawn(strand, read_helper_lines(conn, shared), asio::detached);
  co_return std::make_unique<TunHelper>(std::move(link), std::move(shared));
}

rt::Task<Status> wait_core_ready(TunHelper& helper, net::Json cfg, net::CoreController ctl) {
  TunShared& shared = helper.shared();
  {
    std::lock_guard<std::mutex> l(shared.mu);
    shared.exit.reset();
    ++shared.cfg_sent;
  }
  if (!helper.queue(R"({"cfg":)" + net::dump_sorted(cfg) + "}")) co_return fail(gone_error());
  const auto start = clock().now();
  while (clock().now() - start < kReadyLimit) {
    if (auto e = take_exit_message(shared)) {
      // The helper's refusals come coded; anything else is the core's own end.
      for (std::string_view code : {kCoreRefused, kConfigRefused})
        if (e->starts_with(std::string(code) + "|"))
          co_return fail_coded(std::string(code), e->substr(code.size() + 1));
      std::string ended = "内核退出了：" + net::clean_core_line(*e);
      // Only the core's own words say that this system cannot give the device its address.
      const auto v6_head = kTunIpv6Address.substr(0, kTunIpv6Address.find(':') + 1);
      if (e->find(v6_head) != std::string::npos) co_return fail_coded(kTunAddressRefused, ended);
      co_return fail(std::move(ended));
    }
    if (!helper_alive(shared)) co_return fail(gone_error());
    auto ask = net::controller_get(ctl, "/version");
    auto got = co_await std::move(ask);
    if (got) co_return Status{};
    co_await sleep_for(200ms);
  }
  co_return fail(fmt::format("内核 {} 秒内没有起来", kReadyLimit.count()));
}

}  // namespace pexil::hostproxy
