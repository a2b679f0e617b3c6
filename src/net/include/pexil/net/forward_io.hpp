#pragma once
// The socket-level operations of the forwarder (asio types; include only where needed).
#include <asio/ip/tcp.hpp>

#include "pexil/net/forward.hpp"

namespace pexil::forward {

struct Connected {
  asio::ip::tcp::socket socket;
  std::string_view path;  // "bound", "default" or "proxy"
};

// The upstream's known address first, then the addresses of its name; with a forwarder's
// state, the name's lookup is kept for as long as the upstream is listed (and made again
// when none of its addresses answers).
rt::Task<Result<Connected>> connect_upstream(Upstream up, std::uint16_t own_port,
                                             std::shared_ptr<ForwarderState> st = nullptr);
rt::Task<Result<asio::ip::tcp::socket>> connect_via_interface(asio::ip::tcp::endpoint ep, std::uint32_t ifindex);
// Relays one accepted connection until it ends; `permit` is given back at the end.
rt::Task<void> relay_connection(asio::ip::tcp::socket conn, std::shared_ptr<void> permit,
                                std::shared_ptr<ForwarderState> st);
// Copies both ways until both directions ended, passing each end of stream on as a
// half-close; `activity` is bumped on every transfer.
rt::Task<void> copy_both(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b, std::atomic<std::uint64_t>& activity);
// Makes copy_both move bytes through its buffers instead of pipes (the fall-back path).
void refuse_pipes_for_tests(bool refuse);

}  // namespace pexil::forward

namespace pexil::localproxy {

using LocalProxyPorts = std::vector<std::uint16_t>;
inline constexpr std::uint16_t COMMON_PORTS[] = {7890, 7891, 7892, 7893, 7897, 7898, 7899,
                                                  10808, 10809, 1080, 2080, 6152, 6153, 9090};
inline constexpr std::uint16_t SKIP_PORTS[] = {9090};

std::optional<std::string> registry_value(std::string_view reg_output, std::string_view name);
// The port of a ProxyServer value when it names this computer.
std::optional<std::uint16_t> proxy_server_port(std::string_view proxy_server);
rt::Task<std::optional<std::uint16_t>> system_proxy_address();
rt::Task<LocalProxyPorts> detect_local_proxy();
void reset_detect_cache_for_tests();
rt::Task<Result<asio::ip::tcp::socket>> connect_via_local_proxy(LocalProxyPorts ports, forward::Upstream up);
Error proxy_error(std::string_view reason);

}  // namespace pexil::localproxy
