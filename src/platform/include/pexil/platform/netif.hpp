#pragma once
// The host's network adapters and proxy settings as the machine routes need them.
// Linux: the default route from /proc/net/route, adapters from getifaddrs, pinning with
// SO_BINDTODEVICE; the user's proxy settings from the desktop's (a proxy named by hand), else
// from the proxy environment variables.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pexil/base/error.hpp"

namespace pexil::platform {

// Adapters whose name looks virtual (VPN, tunnel, bridge, hypervisor, loopback) never count.
bool looks_virtual_adapter(std::string_view name);
// Index of the up, non-virtual adapter holding the IPv4 default route with the lowest
// metric; none when there is none. Blocking.
std::optional<std::uint32_t> query_physical_ifindex();
// That adapter's name. Blocking.
std::optional<std::string> query_adapter_name(std::uint32_t index);
// Pins a socket's outgoing traffic to an adapter: 0, or the errno of the refusal.
int pin_socket_to_interface(int fd, std::uint32_t index, bool ipv6);
// Binds 127.0.0.1:<port> (0: the system chooses), closes it again at once and returns the
// port that was bound: whether a local port is free to listen on, or a free one. A port
// still held only by the connections of a listener that has ended counts as free.
Result<std::uint16_t> bind_loopback_port(std::uint16_t port);

// The current user's proxy settings in the text form the local-proxy detection reads (that
// of a registry query of the Internet Settings), or none when they cannot be read. Blocking.
std::optional<std::string> internet_settings_text();
// The same text made from proxy environment variables (http_proxy, https_proxy, all_proxy,
// either case); exposed for tests.
std::string internet_settings_from_env();

}  // namespace pexil::platform
