// Resumption after login and at start: machines keep running while the client is away, so
// their entry forwarders and route cores come back on the ports the machines still use.
#include <fmt/format.h>

#include <algorithm>

#include "pexil/api/bootstrap.hpp"
#include "pexil/api/calls.hpp"
#include "pexil/api/service.hpp"
#include "pexil/api/session.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/text.hpp"
#include "pexil/net/net.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::net {

std::string core_inbound_key(std::string_view credential) {
  // A fixed label keeps this key apart from every other value derived from the credential.
  std::string input = "pexil-core-inbound-v1:";
  input += text::to_lower_ascii(text::trim(credential));
  const auto d = crypto::sha256(input);
  std::string out = api::bootstrap::base64url_encode(std::string_view(reinterpret_cast<const char*>(d.data()), 16));
  for (auto& c : out) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (out.size() % 4 != 0) out += '=';
  return out;
}

void fill_route_core(VmCoreParams& p, std::string_view credential, CoreGateway gw, std::uint16_t port,
                     std::uint16_t fwd_port, bool aead) {
  p.core_key = core_inbound_key(credential);
  p.uuid = std::string(credential);
  p.flow = std::move(gw.flow);
  p.server_name = std::move(gw.server_name);
  p.public_key = std::move(gw.public_key);
  p.short_id = std::move(gw.short_id);
  p.fingerprint = std::move(gw.fingerprint);
  p.port = port;
  p.fwd_port = fwd_port;
  p.core_aead = aead;
}

namespace {

std::vector<Upstream> parse_entries(const std::vector<std::string>& entries) {
  std::vector<Upstream> out;
  for (const auto& e : entries)
    if (auto u = app::parse_upstream_entry(e)) out.push_back(from_entry(*u));
  return out;
}

constexpr std::string_view kNotLoggedIn = "未登录，不恢复入口转发器（运行中的虚拟机保持断网，登录后自动恢复）";

struct Item {
  std::string id;
  std::uint16_t fwd_port = 0;
  std::vector<Upstream> upstreams;
};

}  // namespace

struct Net::Resume {
  // A logout may come while the resumption runs: it waits for the resumption's end, and the
  // resumption starts nothing more once the session is gone.
  static rt::Task<bool> logged_in(Net& net) {
    auto got = co_await net.api_.current_session();
    co_return got.has_value();
  }

  static rt::Task<Status> save_port(Net& net, std::string id, bool core, std::uint16_t port) {
    std::function<Status(app::State&)> set = [id, core, port](app::State& s) -> Status {
      if (app::VmEntry* vm = app::find_vm(s.vms, id)) (core ? vm->core_port : vm->fwd_port) = port;
      return {};
    };
    auto write = net.store_.update(std::move(set));
    auto r = co_await std::move(write);
    if (!r) co_return fail(r.error());
    co_return Status{};
  }

  static rt::Task<std::optional<AirportParams>> airport_part(Net& net, app::VmEntry vm);
  static rt::Task<Status> resume_core(Net& net, std::string email, app::VmEntry vm, bool& logged_out);
  static rt::Task<bool> resume_machine(Net& net, std::string email, Item item);
};

// The airport route of a machine whose last core offered it: the service's current nodes
// behind the machine's first gateway entry, as at boot. Without it a user who chose that
// route would find it gone after every sign-in and start of the client.
rt::Task<std::optional<AirportParams>> Net::Resume::airport_part(Net& net, app::VmEntry vm) {
  if (std::find(vm.core_routes.begin(), vm.core_routes.end(), kAirport) == vm.core_routes.end()) co_return std::nullopt;
  const auto gateways = parse_entries(vm.fwd_upstreams);
  if (gateways.empty()) co_return std::nullopt;
  auto got = co_await net.api_.current_session();
  if (!got) co_return std::nullopt;
  auto fetch = api::device_airport(*got, vm.device_id);
  auto nodes = co_await std::move(fetch);
  if (!nodes) {
    log::warn("core", fmt::format("「{}」没取到机场节点，这次恢复的内核没有机场线路：{}", vm.name, nodes.error().chain()));
    co_return std::nullopt;
  }
  if (nodes->empty()) co_return std::nullopt;
  AirportParams a;
  a.server = gateways.front().host;
  a.port = gateways.front().port;
  for (const auto& n : *nodes) a.nodes.push_back(AirportRouteNode{n.name, n.id, n.outbound});
  co_return a;
}

// The host-core part of one machine; the first failing step's error.
rt::Task<Status> Net::Resume::resume_core(Net& net, std::string email, app::VmEntry vm, bool& logged_out) {
  auto info_q = net.forwarders_.info(vm.id);
  auto info = co_await std::move(info_q);
  if (!info) co_return fail("入口转发器没有恢复");
  // The credential store may wait on an unlock prompt: off the runtime's threads.
  auto read_device = [entry = fmt::format("credential:{}:{}", email, vm.id)] { return api::read_credential(entry); };
  const auto credential = co_await rt::blocking(std::move(read_device));
  if (!credential || !app::is_uuid_v4(*credential)) co_return fail("找不到设备凭证");
  auto find = net.core_program_.find(app::resource_dir());
  auto core_path = co_await std::move(find);
  if (!core_path) co_return fail(std::string(no_core_error().message()));  // logged, not shown

  VmCoreParams p;
  const auto alt = parse_entries(vm.alt_upstreams);
  if (!alt.empty() && !vm.alt_key.empty()) {
    auto start = net.forwarders_.start(vm.id + "#alt", alt, ForwarderSettings::alt(), 0);
    PEXIL_CO_AWAIT(auto port, std::move(start));
    p.alt = AltParams{port, vm.alt_key};
  }
  auto relay = app::parse_upstream_entry(vm.relay_upstream);
  auto read_relay = [entry = fmt::format("relay:{}:{}", email, vm.id)] { return api::read_credential(entry); };
  const auto relay_password = co_await rt::blocking(std::move(read_relay));
  if (relay && relay_password && !vm.relay_user.empty()) {
    std::vector<Upstream> one{from_entry(*relay)};
    auto start = net.forwarders_.start(vm.id + "#relay", one, ForwarderSettings::relay(), 0);
    PEXIL_CO_AWAIT(auto port, std::move(start));
    p.relay = RelayParams{vm.relay_user, port, *relay_password};
  }
  fill_route_core(p, *credential, CoreGateway{vm.gw_flow, vm.gw_sni, vm.gw_pbk, vm.gw_sid, vm.gw_fp}, vm.core_port,
                  info->port, vm.core_aead);

  auto session_check = logged_in(net);
  if (!co_await std::move(session_check)) {
    logged_out = true;
    co_return Status{};
  }
  auto airport = airport_part(net, vm);
  p.airport = co_await std::move(airport);
  auto start = net.cores_.start(vm.id, std::move(*core_path), std::move(p));
  PEXIL_CO_AWAIT(const std::uint16_t port, std::move(start));
  auto pinned = net.cores_.apply_route_pref(vm.id, vm.name, vm.route_pref);
  co_await std::move(pinned);
  if (port == vm.core_port) {
    log::info("core", "已为仍在运行的虚拟机恢复内核");
  } else {
    // The new port is stored before the line that names it.
    auto saved = save_port(net, vm.id, true, port);
    const Status kept = co_await std::move(saved);
    log::warn("core", fmt::format("内核原来的端口 {} 被占用，换成了 {}：这台虚拟机需要点「重新连接」才能连上", vm.core_port,
                                     port));
    if (!kept) co_return fail(kept.error());
  }
  co_return Status{};
}

// False when the session ended meanwhile: nothing more is resumed.
rt::Task<bool> Net::Resume::resume_machine(Net& net, std::string email, Item item) {
  auto session_check = logged_in(net);
  if (!co_await std::move(session_check)) co_return false;
  auto start = net.forwarders_.start(item.id, item.upstreams, ForwarderSettings::main(), item.fwd_port);
  auto started = co_await std::move(start);
  if (!started) {
    log::error("forward", fmt::format("恢复入口转发器失败：{}", started.error().logged()));
  } else if (*started == item.fwd_port) {
    log::info("forward", "已为仍在运行的虚拟机恢复入口转发器");
  } else {
    auto saved = save_port(net, item.id, false, *started);
    (void)co_await std::move(saved);
    log::warn("forward", fmt::format("入口转发器原来的端口 {} 被占用，换成了 {}：这台虚拟机需要点「重新连接」才能连上",
                                        item.fwd_port, *started));
  }

  const app::State s = net.store_.state();
  const app::VmEntry* vm = app::find_vm(s.vms, item.id);
  if (!vm || vm->core_port == 0) co_return true;
  bool logged_out = false;
  auto core = resume_core(net, email, *vm, logged_out);
  Status done = co_await std::move(core);
  if (logged_out) co_return false;
  if (!done) log::error("core", fmt::format("恢复内核失败（这台虚拟机需要点「重新连接」）：{}", done.error().chain()));
  co_return true;
}

rt::Task<void> Net::resume_routes() {
  // One resumption at a time: a second one then finds the first one's forwarders and cores
  // alive with equal parameters and keeps them.
  auto serial = co_await resume_lock_.lock();
  // Cores an earlier run left behind (killed outright, the host proxy's among them) go at
  // every start, logged in or not.
  auto sweep = [] { end_cores_left_behind(); };
  co_await rt::blocking(std::move(sweep));
  auto got = co_await api_.current_session();
  if (!got) {
    log::info("forward", std::string(kNotLoggedIn));
    co_return;
  }
  host_proxy_.resume_after_login();

  if (!vbox_.installed()) co_return;
  auto list = vbox_.running();
  auto listed = co_await std::move(list);
  const std::vector<std::string> running = listed ? *listed : std::vector<std::string>{};

  const app::State s = store_.state();
  std::vector<Item> items;
  for (const auto& vm : s.vms) {
    if (!vm.fwd_ready || vm.fwd_port == 0) continue;
    if (std::find(running.begin(), running.end(), vm.machine) == running.end()) continue;
    auto ups = parse_entries(vm.fwd_upstreams);
    if (ups.empty()) continue;
    items.push_back(Item{vm.id, vm.fwd_port, std::move(ups)});
  }
  for (const auto& item : items) {
    auto one = Resume::resume_machine(*this, s.email, item);
    if (!co_await std::move(one)) {
      log::info("forward", std::string(kNotLoggedIn));
      co_return;
    }
  }
}

rt::Task<void> Net::stop_routes() {
  auto serial = co_await resume_lock_.lock();
  auto cores = cores_.stop_all();
  co_await std::move(cores);
  auto forwarders = forwarders_.stop_all();
  co_await std::move(forwarders);
}

}  // namespace pexil::net
