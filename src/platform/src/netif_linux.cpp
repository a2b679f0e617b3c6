/*
 * Finds the interface behind the machine's default route, pins sockets to it, and gives proxy
 * settings as Windows registry text. The route table is filtered by looks_virtual_adapter and
 * is_up, and the index found can go to query_adapter_name or pin_socket_to_interface. The proxy
 * text comes from the desktop's manual settings first, then from environment variables, and both
 * paths end in settings_text. bind_loopback_port stands apart and tests whether a loopback port
 * can be bound.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "pexil/base/fd.hpp"
#include "pexil/base/process.hpp"
#include "pexil/platform/netif.hpp"
#include "pexil/platform/sysproxy.hpp"

namespace pexil::platform {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for a negative char, so each byte goes in as unsigned.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_up(const std::string& name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool up = false;
  for (auto* a = list; a; a = a->ifa_next)
    if (a->ifa_name && name == a->ifa_name && (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING)) up = true;
  ::freeifaddrs(list);
  return up;
}

// "http://127.0.0.1:7890/" → "127.0.0.1:7890".
std::string host_port_of(std::string v) {
  if (auto p = v.find("://"); p != std::string::npos) v = v.substr(p + 3);
  // Login details are cut off here: "user:pw@proxy:8080/" goes on as "proxy:8080/".
  if (auto at = v.rfind('@'); at != std::string::npos) v = v.substr(at + 1);
  if (auto slash = v.find('/'); slash != std::string::npos) v.resize(slash);
  return v;
}

}  // namespace

bool looks_virtual_adapter(std::string_view name) {
  static const char* const kBad[] = {"wintun", "tun", "tap", "clash", "meta", "sing-box", "mihomo", "v2ray", "xray",
                                     "wireguard", "wg", "tailscale", "zerotier", "zt", "openvpn", "hyper-v",
                                     "vethernet", "virtualbox", "vbox", "vmware", "vmnet", "loopback", "lo",
                                     "npcap", "bluetooth", "docker", "veth", "virbr", "br-", "cni", "flannel"};
  // The list is lower case, so the name must be too. "wlo1" passes since "lo" is not at its start,
  // while "lo" and "br-12ab" match and "br0" does not.
  std::string n = lower(name);
  for (const char* b : kBad) {
    std::string_view bad(b);
    // Short words only match at the start (so "eth0" is no "th"), long ones anywhere.
    if (bad.size() <= 3 ? n.starts_with(bad) : n.find(bad) != std::string::npos) return true;
  }
  return false;
}

// Gives the index of the interface behind the default route with the lowest metric, or nullopt
// when the table can't be read or no route is left after the filters.
std::optional<std::uint32_t> query_physical_ifindex() {
  std::ifstream f("/proc/net/route");
  if (!f) return std::nullopt;
  std::string line;
  std::getline(f, line);  // header
  std::optional<std::pair<unsigned long, std::string>> best;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(in >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dest != "00000000" || mask != "00000000") continue;
    // The flags are hex and bit 0x1 marks a route that is up; the metric below is decimal.
    if (!(std::strtoul(flags.c_str(), nullptr, 16) & 0x1)) continue;
    if (looks_virtual_adapter(iface) || !is_up(iface)) continue;
    unsigned long m = std::strtoul(metric.c_str(), nullptr, 10);
    // With metrics 600 and 100 the second wins; on a tie the route listed first stays.
    if (!best || m < best->first) best = std::make_pair(m, iface);
  }
  if (!best) return std::nullopt;
  // The interface can vanish after the table was read; index 0 means there is none by that name.
  unsigned idx = ::if_nametoindex(best->second.c_str());
  if (idx == 0) return std::nullopt;
  return idx;
}

std::optional<std::string> query_adapter_name(std::uint32_t index) {
  char buf[IF_NAMESIZE] = {};
  if (!::if_indextoname(index, buf)) return std::nullopt;
  std::string n(buf);
  if (n.empty()) return std::nullopt;
  return n;
}

int pin_socket_to_interface(int fd, std::uint32_t index, bool) {
  char buf[IF_NAMESIZE] = {};
  // SO_BINDTODEVICE takes a name, not an index. The result is 0 or an errno value, so errno is
  // read straight after the failed call.
  if (!::if_indextoname(index, buf)) return errno;
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, buf, static_cast<socklen_t>(std::strlen(buf))) != 0) return errno;
  return 0;
}

namespace {

std::string settings_text(const std::vector<std::string>& entries) {
  std::string out = "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n";
  out += std::string("    ProxyEnable    REG_DWORD    ") + (entries.empty() ? "0x0" : "0x1") + "\r\n";
  if (!entries.empty()) {
    std::string joined;
    // Entries join as "http=proxy:8080;https=proxy:8080", with no semicolon before the first.
    for (const auto& e : entries) joined += (joined.empty() ? "" : ";") + e;
    out += "    ProxyServer    REG_SZ    " + joined + "\r\n";
  }
  return out;
}

}  // namespace

std::string internet_settings_from_env() {
  auto get = [](const char* lo, const char* up) -> std::string {
    // Lower case wins, and a variable that is set but empty counts as unset, so the upper-case one
    // is tried.
    if (const char* v = std::getenv(lo); v && *v) return v;
    if (const char* v = std::getenv(up); v && *v) return v;
    return {};
  };
  std::vector<std::string> entries;
  if (auto v = get("http_proxy", "HTTP_PROXY"); !v.empty()) entries.push_back("http=" + host_port_of(v));
  if (auto v = get("https_proxy", "HTTPS_PROXY"); !v.empty()) entries.push_back("https=" + host_port_of(v));
  if (auto v = get("all_proxy", "ALL_PROXY"); !v.empty()) entries.push_back("socks=" + host_port_of(v));
  return settings_text(entries);
}

std::optional<std::string> internet_settings_text() {
  // The desktop's own proxy when it names one by hand; else what the session's variables say.
  if (auto d = read_desktop_proxy(); d && d->mode == "manual") {
    std::vector<std::string> entries;
    for (const auto& [kind, p] : {std::pair{"http", d->http}, std::pair{"https", d->https}, std::pair{"socks", d->socks}})
      if (!p.host.empty() && p.port != 0) {
        // A colon in the host means IPv6, which needs brackets to keep its port apart: "::1" and
        // 1080 become "[::1]:1080".
        const bool v6 = p.host.find(':') != std::string::npos && p.host.front() != '[';
        entries.push_back(std::string(kind) + "=" + (v6 ? "[" + p.host + "]" : p.host) + ":" + std::to_string(p.port));
      }
    if (!entries.empty()) return settings_text(entries);
  }
  return internet_settings_from_env();
}

// Port 0 lets the system choose a port, and the number returned is then the chosen one. The socket
// is not handed out, so the caller gets a number and no reservation.
Result<std::uint16_t> bind_loopback_port(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(proc::os_error_text(errno));
  // A named port is asked about for a listener, and listeners (the cores' and ours) bind with
  // SO_REUSEADDR: connections a listener of that port leaves behind when it ends (closing or
  // in TIME_WAIT) hold the port for a while, and only such a probe sees it free to listen on.
  if (port != 0) {
    const int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(proc::os_error_text(errno));
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(proc::os_error_text(errno));
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail(proc::os_error_text(errno));
  return ntohs(a.sin_port);
}

}  // namespace pexil::platform
