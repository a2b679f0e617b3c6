// The LAN service commands: the machine's list of services in the client state; the tunnel
// session picks each change up from the store.
#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "lantunnel_shared.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/text.hpp"
#include "pexil/net/lantunnel.hpp"

namespace pexil::net {

namespace {

constexpr std::size_t kMaxServices = 20;
constexpr std::uint16_t kLowestVmPort = 1024;
constexpr std::size_t kNameChars = 40;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal port from 1 to 65535, or nothing. The five-digit limit keeps the sum at 99999 or less,
// so it cannot overflow before the range check; signs, spaces and an empty text fail in
// all_digits.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!all_digits(s) || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Checks the name label by label: 1 to 63 letters, digits or hyphens each, with no hyphen at
// either end. An empty label fails, so "a..b" and a trailing dot as in "nas.local." are both
// refused.
bool valid_host_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (std::size_t start = 0;;) {
    auto dot = h.find('.', start);
    auto label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::unexpected<Error> no_service() { return fail_coded("LAN_MISSING", "找不到这个内网服务"); }

// Twelve hexadecimal digits from a new random UUID.
std::string new_service_id() {
  std::string out;
  // The hyphens of the UUID are skipped, so the id holds no separator and is safe to join into the
  // "<id>/<service id>" status key.
  for (char c : app::new_uuid())
    if (out.size() < 12 && std::isalnum(static_cast<unsigned char>(c))) out += c;
  return out;
}

constexpr const char* kNoVm = "找不到这台虚拟机";

}  // namespace

// Splits "host:port" and returns the host without brackets. "[fe80::1]:22" gives "fe80::1" and 22;
// an IPv6 address without brackets is refused, because its colons fail the host name check.
std::optional<std::pair<std::string, std::uint16_t>> parse_target(std::string_view t) {
  std::string host;
  std::string_view port_text;
  if (t.starts_with("[")) {
    auto close = t.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(t.substr(1, close - 1));
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::nullopt;
    port_text = t.substr(close + 2);
  } else {
    auto colon = t.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto h = t.substr(0, colon);
    if (h.empty() || h.size() > 253) return std::nullopt;
    host = std::string(h);
    bool dotted = std::all_of(h.begin(), h.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
    if (dotted) {
      in_addr a4{};
      if (::inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::nullopt;
    } else if (!valid_host_name(h)) {
      return std::nullopt;
    }
    port_text = t.substr(colon + 1);
  }
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  return std::make_pair(std::move(host), *port);
}

// Checks and insertion run inside one store update, so the limit and the port check see the same
// list that receives the service. A failed check returns its error before the list is touched, and
// no session is started.
rt::Task<Status> LanTunnels::lan_add(std::string id, std::string name, std::string target, std::uint16_t vm_port_arg) {
  auto saved = co_await s_->store.update([&](app::State& st, log::Pending& told) -> Status {
    auto* vm = app::find_vm(st.vms, id);
    if (!vm) return fail(kNoVm);
    auto nm = std::string(text::trim_unicode(name));
    auto tg = text::trim_unicode(target);
    auto parsed = parse_target(tg);
    if (!parsed) return fail_coded("LAN_TARGET", "内网地址要写成「地址:端口」，如 192.168.1.10:3306");
    auto& [host, port] = *parsed;
    std::uint16_t vm_port = vm_port_arg == 0 ? port : vm_port_arg;
    if (vm_port < kLowestVmPort)
      return fail_coded("LAN_PORT", fmt::format("虚拟机里的端口要在 {}–65535 之间（{} 需要管理员权限才能监听）",
                                                kLowestVmPort, vm_port));
    if (vm->lan.size() >= kMaxServices)
      return fail_coded("LAN_MAX", fmt::format("每台虚拟机最多 {} 个内网服务", kMaxServices));
    // Disabled services count as well, so each keeps its port reserved and can be enabled later
    // without a new conflict check.
    for (const auto& s : vm->lan)
      if (s.vm_port == vm_port)
        return fail_coded("LAN_TAKEN", fmt::format("虚拟机端口 {} 已经给了「{}」", vm_port, s.name));
    app::LanService svc;
    svc.name = text::first_chars(nm, kNameChars);
    if (svc.name.empty()) svc.name = fmt::format("{}:{}", host, port);
    svc.id = new_service_id();
    svc.host = host;
    svc.port = port;
    svc.vm_port = vm_port;
    svc.enabled = true;
    told.info("lan", fmt::format("添加内网服务「{}」：虚拟机 127.0.0.1:{} → {}:{}", svc.name, vm_port, host, port));
    vm->lan.push_back(svc);
    return {};
  });
  if (!saved) co_return std::unexpected(saved.error());
  // Started only after the update succeeded, since start looks in the store for an enabled
  // service. If the machine already has a session, this does nothing and that session finds the
  // new service on its next pass.
  start(id);
  co_return Status{};
}

rt::Task<Status> LanTunnels::lan_set_enabled(std::string id, std::string svc, bool enabled) {
  auto saved = co_await s_->store.update([&](app::State& st) -> Status {
    auto* vm = app::find_vm(st.vms, id);
    if (!vm) return fail(kNoVm);
    auto it = std::find_if(vm->lan.begin(), vm->lan.end(), [&](const app::LanService& s) { return s.id == svc; });
    if (it == vm->lan.end()) return no_service();
    it->enabled = enabled;
    return {};
  });
  if (!saved) co_return std::unexpected(saved.error());
  // Called for both values: after disabling the last service start finds nothing wanted and
  // returns, while a running session drops the forward when it next compares the list.
  start(id);
  co_return Status{};
}

// Needs no call to start: a running session cancels the forward on its next pass, and ends by
// itself once no enabled service is left.
rt::Task<Status> LanTunnels::lan_remove(std::string id, std::string svc) {
  auto saved = co_await s_->store.update([&](app::State& st) -> Status {
    auto* vm = app::find_vm(st.vms, id);
    if (!vm) return fail(kNoVm);
    if (std::erase_if(vm->lan, [&](const app::LanService& s) { return s.id == svc; }) == 0) return no_service();
    return {};
  });
  if (!saved) co_return std::unexpected(saved.error());
  co_return Status{};
}

}  // namespace pexil::net
