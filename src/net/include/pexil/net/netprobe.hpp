#pragma once
// Connects under a time limit and the one classification of connect failures, shared by the
// entry forwarder, the local-proxy probe and the checks' hop probes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/ip/tcp.hpp>

#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::net {

// How one bounded connect ended.
enum class ConnectState : std::uint8_t { Connected, Failed, TimedOut, Unavailable };

struct ConnectEnd {
  ConnectState state = ConnectState::Failed;
  std::optional<asio::ip::tcp::socket> stream;  // Connected
  Error error;                                  // Failed: an io_error
};

// A connect attempt whose limit counts from connect_timeout's call, not from its first await.
struct PendingConnect {
  asio::ip::tcp::endpoint to;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // none: a limit too large to add
};

// The limit runs on the injectable clock (tests move it by hand).
PendingConnect connect_timeout(const asio::ip::tcp::endpoint& to, std::chrono::milliseconds limit);
rt::Task<ConnectEnd> connect_addr(PendingConnect pending);

// The time left of a deadline on the clock (zero once passed); none for no deadline.
std::optional<std::chrono::nanoseconds> time_left(const std::optional<std::chrono::steady_clock::time_point>& deadline);

// Failure kind of a socket error: "denied", "refused", "reset", "timeout", "unreachable" or
// "other".
std::string_view io_error_kind(std::error_code ec);
// The error of a failed socket operation, its kind carried as the code ("IO_REFUSED|...").
Error io_error(std::error_code ec);
// The forwarder's own name-lookup failure ("IO_DNS|dns lookup failed").
Error dns_error();
// Failure kind of an error made by io_error or dns_error ("dns" for the latter); "other" for
// any other error.
std::string_view io_error_kind(const Error& e);

// The local-proxy probe: a connect to 127.0.0.1 on `port` within 300 ms; the connection is
// closed at once. (open, port).
rt::Task<std::pair<bool, std::uint16_t>> probe_local_port(std::uint16_t port);

}  // namespace pexil::net
