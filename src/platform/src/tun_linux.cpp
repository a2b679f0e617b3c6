/*
 * Works out whether IPv4 traffic leaves through a tunnel adapter, and through which. read_routes
 * asks the kernel's routing socket for a dump of the routes, kept where they cover all or half of
 * the address space, and for the route to two sample addresses. tun_adapter_in_routes chooses
 * among these, asking a callback about the adapters it considers. default_routes joins the two,
 * with system_facts as the callback.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "pexil/base/fd.hpp"

#include "pexil/platform/tun.hpp"

namespace pexil::platform::tun {

namespace {

std::string lowercase(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned because std::tolower is undefined for the negative values that a
  // plain char can hold for non-ASCII bytes.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// ARPHRD_NONE: a layer-3 device without a link-level address (tun, WireGuard).
constexpr int kArphrdNone = 65534;

// A step that fails leaves its fact at the default, so the result may be partial but is never an
// error.
AdapterFacts system_facts(const std::string& name) {
  AdapterFacts f;
  // The name comes from the kernel's own table, but it still only ever names one folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return f;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (auto* a = list; a; a = a->ifa_next)
      if (a->ifa_name && name == a->ifa_name && (a->ifa_flags & IFF_UP)) f.up = true;
    ::freeifaddrs(list);
  }
  // The link type as this process's own network namespace has it (sysfs may show another's).
  if (name.size() < IF_NAMESIZE) {
    // The size check leaves room for the terminating zero, which the zeroed ifreq supplies. The
    // datagram socket only carries the ioctl and sends nothing.
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq req{};
    std::memcpy(req.ifr_name, name.c_str(), name.size());
    if (sock && ::ioctl(sock.get(), SIOCGIFHWADDR, &req) == 0 && req.ifr_hwaddr.sa_family == kArphrdNone)
      f.tunnel_kind = true;
  }
  std::error_code ec;
  // A tap device reports an Ethernet link type, so the test above misses it.
  if (std::filesystem::exists("/sys/class/net/" + name + "/tun_flags", ec)) f.tunnel_kind = true;  // tap devices
  return f;
}

}  // namespace

bool tun_like_name(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kMarks{"wintun", "tun",    "tap",  "clash", "meta",
                                                           "sing-box", "mihomo", "v2ray", "xray", "wireguard"};
  // A mark may stand anywhere in the name and in any case: "Tun0" and "my-tap" both match.
  const std::string n = lowercase(name);
  return std::any_of(kMarks.begin(), kMarks.end(), [&](std::string_view m) { return n.find(m) != std::string::npos; });
}

std::optional<std::string> tun_adapter_in_routes(const RouteFacts& routes,
                                                 const std::function<AdapterFacts(const std::string&)>& facts) {
  auto tunnel = [&](const std::string& iface) {
    const AdapterFacts a = facts(iface);
    return a.up && (a.tunnel_kind || tun_like_name(iface));
  };
  // Lookups come first because they show the kernel's actual choice, policy rules included; the
  // default routes count only when no lookup leads to a tunnel.
  for (const auto& iface : routes.lookups)
    if (tunnel(iface)) return iface;
  // The lowest metric among tunnels wins, and the first one on a tie. With eth0 at 10, tun0 at 50
  // and tun1 at 50 the answer is tun0: eth0 is no tunnel, and 50 is not less than 50.
  const RouteFacts::Route* best = nullptr;
  for (const auto& r : routes.defaults)
    if ((!best || r.metric < best->metric) && tunnel(r.iface)) best = &r;
  if (!best) return std::nullopt;
  return best->iface;
}

namespace {

// One request to the kernel's routing socket; calls `each` with every route message of the
// answer (a dump's many, a lookup's one). False when the socket fails or the kernel refuses.
bool netlink_routes(const void* request, std::size_t size, const std::function<void(const nlmsghdr&)>& each) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return false;
  // Without a limit a missing answer would block for good. The two seconds apply to each recv, not
  // to the whole dump.
  timeval limit{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), request, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
  // The request has to begin with its nlmsghdr, whose dump flag decides when reading stops.
  const bool dump = reinterpret_cast<const nlmsghdr*>(request)->nlmsg_flags & NLM_F_DUMP;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // A timeout ends here too. Routes already passed to the callback stay with the caller, so
    // false does not mean that none arrived.
    if (n <= 0) return false;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      // A dump may span several datagrams and ends with this message; a lookup ends after its
      // first message.
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type == RTM_NEWROUTE) each(*h);
      if (!dump) return true;
    }
  }
}

struct RouteMsg {
  std::uint8_t dst_len = 0;
  std::uint32_t dst = 0;  // network order
  std::uint32_t table = 0;
  std::uint32_t metric = 0;
  std::uint8_t type = 0;
  // More than one entry when the route is multipath.
  std::vector<int> oifs;
};

RouteMsg read_route(const nlmsghdr& h) {
  RouteMsg m;
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
  m.dst_len = rt->rtm_dst_len;
  // This header field has only 8 bits; a RTA_TABLE attribute carries the full id, such as 1000,
  // and replaces it below.
  m.table = rt->rtm_table;
  m.type = rt->rtm_type;
  int len = static_cast<int>(RTM_PAYLOAD(&h));
  for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    const auto size = RTA_PAYLOAD(a);
    if (a->rta_type == RTA_DST && size == 4) std::memcpy(&m.dst, RTA_DATA(a), 4);
    else if (a->rta_type == RTA_TABLE && size == 4) std::memcpy(&m.table, RTA_DATA(a), 4);
    else if (a->rta_type == RTA_PRIORITY && size == 4) std::memcpy(&m.metric, RTA_DATA(a), 4);
    else if (a->rta_type == RTA_OIF && size == 4) {
      int oif = 0;
      std::memcpy(&oif, RTA_DATA(a), 4);
      m.oifs.push_back(oif);
    } else if (a->rta_type == RTA_MULTIPATH) {
      int left = static_cast<int>(size);
      for (auto* nh = static_cast<const rtnexthop*>(RTA_DATA(a)); RTNH_OK(nh, left); nh = RTNH_NEXT(nh)) {
        m.oifs.push_back(nh->rtnh_ifindex);
        // RTNH_NEXT moves the pointer but, unlike RTA_NEXT, does not reduce the remaining length,
        // so that is done here.
        left -= NLMSG_ALIGN(nh->rtnh_len);
      }
    }
  }
  return m;
}

std::string iface_name(int index) {
  char name[IF_NAMESIZE] = {};
  // Index 0 and an interface that is already gone both give an empty name, which the callers skip.
  return index > 0 && ::if_indextoname(static_cast<unsigned>(index), name) ? std::string(name) : std::string();
}

// Where the kernel would send a packet to `addr` (dotted IPv4) now, rules and tables included.
std::vector<std::string> lookup(const char* addr) {
  // The kernel reads header, route message and attribute as one block: 16 + 12 + 8 = 36 bytes, the
  // length set below.
  struct {
    nlmsghdr nh;
    rtmsg rt;
    char attrs[RTA_SPACE(4)];
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(4);
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.rt.rtm_family = AF_INET;
  // All 32 bits count, so this asks about one host address.
  req.rt.rtm_dst_len = 32;
  auto* a = reinterpret_cast<rtattr*>(req.attrs);
  a->rta_type = RTA_DST;
  a->rta_len = RTA_LENGTH(4);
  ::inet_pton(AF_INET, addr, RTA_DATA(a));
  std::vector<std::string> out;
  (void)netlink_routes(&req, req.nh.nlmsg_len, [&](const nlmsghdr& h) {
    for (int oif : read_route(h).oifs)
      if (auto n = iface_name(oif); !n.empty()) out.push_back(std::move(n));
  });
  return out;
}

}  // namespace

RouteFacts read_routes() {
  RouteFacts facts;
  struct {
    nlmsghdr nh;
    rtmsg rt;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.rt.rtm_family = AF_INET;
  std::uint32_t half = 0;
  ::inet_pton(AF_INET, "128.0.0.0", &half);
  (void)netlink_routes(&req, req.nh.nlmsg_len, [&](const nlmsghdr& h) {
    const RouteMsg m = read_route(h);
    const bool whole = m.dst_len == 0;
    const bool halves = m.dst_len == 1 && (m.dst == 0 || m.dst == half);
    // Other types, such as blackhole or local, do not send traffic out through an adapter.
    if (m.type != RTN_UNICAST || !(whole || halves)) return;
    for (int oif : m.oifs)
      if (auto n = iface_name(oif); !n.empty()) facts.defaults.push_back({std::move(n), m.table, m.metric});
  });
  // One public address in each half of the address space: no packet is sent.
  for (const char* addr : {"1.1.1.1", "149.112.112.112"})
    for (auto& n : lookup(addr)) facts.lookups.push_back(std::move(n));
  return facts;
}

// Yields an adapter name, or nothing when no tunnel that is up was found.
std::optional<std::string> default_routes() { return tun_adapter_in_routes(read_routes(), system_facts); }

}  // namespace pexil::platform::tun
