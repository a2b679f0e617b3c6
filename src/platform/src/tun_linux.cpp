#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "pexil/platform/tun.hpp"

namespace pexil::tun {

namespace {

std::string lowercase(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// ARPHRD_NONE: a layer-3 device without a link-level address (tun, WireGuard).
constexpr int kArphrdNone = 65534;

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
  const std::string dir = "/sys/class/net/" + name;
  std::error_code ec;
  if (std::filesystem::exists(dir + "/tun_flags", ec)) f.tunnel_kind = true;
  std::ifstream type(dir + "/type");
  int t = 0;
  if (type >> t && t == kArphrdNone) f.tunnel_kind = true;
  return f;
}

}  // namespace

bool tun_like_name(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kMarks{"wintun", "tun",    "tap",  "clash", "meta",
                                                           "sing-box", "mihomo", "v2ray", "xray", "wireguard"};
  const std::string n = lowercase(name);
  return std::any_of(kMarks.begin(), kMarks.end(), [&](std::string_view m) { return n.find(m) != std::string::npos; });
}

std::optional<std::string> tun_adapter_in_routes(std::string_view route_table,
                                                 const std::function<AdapterFacts(const std::string&)>& facts) {
  std::istringstream in{std::string(route_table)};
  std::string line;
  std::getline(in, line);  // header
  std::optional<std::pair<unsigned long, std::string>> best;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dest != "00000000" || mask != "00000000") continue;
    if (!(std::strtoul(flags.c_str(), nullptr, 16) & 0x1)) continue;
    const unsigned long m = std::strtoul(metric.c_str(), nullptr, 10);
    if (best && m >= best->first) continue;
    const AdapterFacts a = facts(iface);
    if (!a.up || !(a.tunnel_kind || tun_like_name(iface))) continue;
    best = std::make_pair(m, iface);
  }
  if (!best) return std::nullopt;
  return best->second;
}

std::optional<std::string> default_routes() {
  std::ifstream f("/proc/net/route");
  if (!f) return std::nullopt;
  std::stringstream all;
  all << f.rdbuf();
  return tun_adapter_in_routes(all.str(), system_facts);
}

}  // namespace pexil::tun
