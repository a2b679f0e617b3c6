#pragma once
// The socket-level operations of the forwarder and the local-proxy tunnel (asio types;
// include only where needed).
#include <asio/ip/tcp.hpp>

#include "pexil/net/forward.hpp"

namespace pexil::net {

struct Connected {
  asio::ip::tcp::socket socket;
  std::string_view path;  // "bound", "default" or "proxy"
};

// The upstream's known address first, then the addresses of its name, each through the
// physical adapter when it is a public address; with a forwarder's state, the name's lookup
// is kept for as long as the upstream is listed (and made again when none of its addresses
// answers).
rt::Task<Result<Connected>> connect_upstream(Adapter adapter, Upstream up, std::uint16_t own_port,
                                             std::shared_ptr<ForwarderState> st = nullptr);
rt::Task<Result<asio::ip::tcp::socket>> connect_via_interface(asio::ip::tcp::endpoint ep, std::uint32_t ifindex);

inline constexpr std::uint16_t COMMON_PORTS[] = {7890, 7891, 7892, 7893, 7897, 7898, 7899,
                                                  10808, 10809, 1080, 2080, 6152, 6153, 9090};
inline constexpr std::uint16_t SKIP_PORTS[] = {9090};

std::optional<std::string> registry_value(std::string_view reg_output, std::string_view name);
// The port of a ProxyServer value when it names this computer.
std::optional<std::uint16_t> proxy_server_port(std::string_view proxy_server);
// The system proxy setting's port when it is on and names this computer.
rt::Task<std::optional<std::uint16_t>> system_proxy_address();
// A tunnel to the upstream through the first of the local proxy's ports that makes one
// (SOCKS5, then HTTP CONNECT).
rt::Task<Result<asio::ip::tcp::socket>> connect_via_local_proxy(LocalProxyPorts ports, Upstream up);
Error proxy_error(std::string_view reason);

}  // namespace pexil::net
