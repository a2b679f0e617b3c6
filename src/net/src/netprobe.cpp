// Bounded connects and the classification of their failures by error code, never by text.
#include "pexil/net/netprobe.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/error.hpp>

#include "pexil/base/clock.hpp"

namespace pexil::net {

using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// as_tuple hands the error back as a value instead of throwing it, which the race in connect_addr
// depends on. The socket is held by reference and must outlive the wait.
rt::Task<std::error_code> probe_connect_once(tcp::socket& s, tcp::endpoint to) {
  auto [ec] = co_await s.async_connect(to, asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec;
}

struct KindCode {
  std::string_view kind;
  std::string_view code;
};
constexpr KindCode kIoKinds[] = {{"dns", "IO_DNS"},         {"denied", "IO_DENIED"},
                                 {"refused", "IO_REFUSED"}, {"reset", "IO_RESET"},
                                 {"timeout", "IO_TIMEOUT"}, {"unreachable", "IO_UNREACHABLE"},
                                 {"other", "IO_OTHER"}};

}  // namespace

// The deadline counts from this call, not from when connect_addr starts. A negative limit becomes
// 0 and so expires at once; one too large for the clock leaves no deadline, meaning an unlimited
// wait.
PendingConnect connect_timeout(const tcp::endpoint& to, std::chrono::milliseconds limit) {
  PendingConnect p{to, std::nullopt};
  const auto now = clock().now();
  if (limit.count() < 0) limit = 0ms;
  // Compared in milliseconds: a huge limit widened to the clock's nanoseconds would overflow.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  if (limit < room) p.deadline = now + limit;
  return p;
}

// nullopt means no limit, while zero means the deadline has passed; callers must keep the two
// apart.
std::optional<std::chrono::nanoseconds> time_left(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return std::nullopt;
  const auto now = clock().now();
  return *deadline > now ? std::chrono::nanoseconds(*deadline - now) : std::chrono::nanoseconds::zero();
}

rt::Task<ConnectEnd> connect_addr(PendingConnect pending) {
  using namespace asio::experimental::awaitable_operators;
  ConnectEnd end;
  tcp::socket s(co_await asio::this_coro::executor);
  std::error_code ec;
  const auto left = time_left(pending.deadline);
  if (!left) {
    ec = co_await probe_connect_once(s, pending.to);
  } else {
    // An expired deadline ends here, before any connect is tried.
    if (left->count() == 0) {
      end.state = ConnectState::TimedOut;
      co_return end;
    }
    auto op = probe_connect_once(s, pending.to);
    auto limit = clock().sleep(*left);
    // The first side to finish successfully cancels the other. A refused connect counts as
    // finished because its error is a value; if it threw, the race would go on waiting for the
    // timer. Index 1 is the timer.
    auto race = std::move(op) || std::move(limit);
    auto raced = co_await std::move(race);
    if (raced.index() == 1) {
      end.state = ConnectState::TimedOut;
      co_return end;
    }
    ec = std::get<0>(raced);
  }
  if (ec) {
    end.state = ConnectState::Failed;
    end.error = io_error(ec);
    co_return end;
  }
  // Only this outcome carries a stream, and only Failed carries an error.
  end.state = ConnectState::Connected;
  end.stream.emplace(std::move(s));
  co_return end;
}

std::string_view io_error_kind(std::error_code ec) {
  // Asio's system category keeps errno values but maps them to no portable condition.
  const bool os = ec.category() == asio::error::get_system_category() || ec.category() == std::system_category();
  // Rebuilding the errno in the generic category lets the std::errc comparisons below match;
  // otherwise a refused connect would end up as "other".
  const auto c = os ? std::error_condition(ec.value(), std::generic_category()) : ec.default_error_condition();
  if (c == std::errc::permission_denied || c == std::errc::operation_not_permitted) return "denied";
  if (c == std::errc::connection_refused) return "refused";
  if (c == std::errc::connection_reset || c == std::errc::connection_aborted || c == std::errc::broken_pipe)
    return "reset";
  // This is the system's own timeout, reported as Failed with IO_TIMEOUT; running out of our limit
  // gives TimedOut instead.
  if (c == std::errc::timed_out) return "timeout";
  if (c == std::errc::network_down || c == std::errc::network_unreachable || c == std::errc::host_unreachable)
    return "unreachable";
  return "other";
}

// A reset, abort or broken pipe all become "reset" and then IO_RESET, while the message keeps the
// original text.
Error io_error(std::error_code ec) {
  const auto kind = io_error_kind(ec);
  for (const auto& k : kIoKinds)
    if (k.kind == kind) return Error::coded(k.code, ec.message());
  return Error::coded("IO_OTHER", ec.message());
}

Error dns_error() { return Error::coded("IO_DNS", "dns lookup failed"); }

// The reverse lookup, from code to kind. "dns" comes only from here, by way of dns_error's code;
// an error with no code or an unlisted one is "other".
std::string_view io_error_kind(const Error& e) {
  if (auto code = e.code())
    for (const auto& k : kIoKinds)
      if (k.code == *code) return k.kind;
  return "other";
}

// A refusal and a 300 ms timeout both give false. The port is returned too, so results of several
// probes can be told apart.
rt::Task<std::pair<bool, std::uint16_t>> probe_local_port(std::uint16_t port) {
  auto pending = connect_timeout(tcp::endpoint(asio::ip::address_v4::loopback(), port), 300ms);
  auto end = co_await connect_addr(std::move(pending));
  co_return std::make_pair(end.state == ConnectState::Connected, port);
}

}  // namespace pexil::net
