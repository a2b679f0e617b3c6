// Resumption after login and at start: machines keep running while the client is away, so
// their entry forwarders and route cores come back on the ports the machines still use.
#include <fmt/format.h>

#include <algorithm>

#include "pexil/api/bootstrap.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/text.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/net/hostcore.hpp"
#include "pexil/net/route_state.hpp"
#include "pexil/net/routes.hpp"
#include "pexil/net/startup.hpp"
#include "pexil/virtualbox/install.hpp"
#include "pexil/virtualbox/vboxmanage.hpp"

namespace pexil::commands {

std::string core_inbound_key(std::string_view credential) {
  // A fixed label keeps this key apart from every other value derived from the credential.
  std::string input = "pexil-core-inbound-v1:";
  input += text::to_lower_ascii(text::trim(credential));
  const auto d = crypto::sha256(input);
  std::string out = bootstrap::base64url_encode(std::string_view(reinterpret_cast<const char*>(d.data()), 16));
  for (auto& c : out) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (out.size() % 4 != 0) out += '=';
  return out;
}

}  // namespace pexil::commands

namespace pexil::net {

namespace {

std::vector<forward::Upstream> parse_entries(const std::vector<std::string>& entries) {
  std::vector<forward::Upstream> out;
  for (const auto& e : entries)
    if (auto u = parse_upstream_entry(e)) out.push_back(forward::from_entry(*u));
  return out;
}

struct Item {
  std::string id;
  std::uint16_t fwd_port = 0;
  std::vector<forward::Upstream> upstreams;
};

rt::Task<Status> save_port(std::string id, bool core, std::uint16_t port) {
  auto r = commands::update_state([&](State& s) -> Status {
    if (VmEntry* vm = commands::find_vm(s.vms, id)) (core ? vm->core_port : vm->fwd_port) = port;
    return {};
  });
  if (!r) co_return fail(r.error());
  co_return Status{};
}

// The host-core part of one machine; the first failing step's error.
rt::Task<Status> resume_core(AppState& app, const std::string& email, const VmEntry& vm) {
  auto info_q = forward::forwarder_info(app, vm.id);
  auto info = co_await std::move(info_q);
  if (!info) co_return fail("入口转发器没有恢复");
  const auto credential = api::read_credential(fmt::format("credential:{}:{}", email, vm.id));
  if (!credential || !keys::is_uuid_v4(*credential)) co_return fail("找不到设备凭证");
  auto find = hostcore::find_builtin_core(virtualbox::resource_dir());
  auto core_path = co_await std::move(find);
  if (!core_path) co_return fail("没有可用的内置内核");

  hostcore::VmCoreParams p;
  const auto alt = parse_entries(vm.alt_upstreams);
  if (!alt.empty() && !vm.alt_key.empty()) {
    auto start = forward::start_entry_forwarder(app, vm.id + "#alt", alt, forward::ForwarderSettings::alt(), 0);
    PEXIL_CO_AWAIT(auto port, std::move(start));
    p.alt = hostcore::AltParams{port, vm.alt_key};
  }
  auto relay = parse_upstream_entry(vm.relay_upstream);
  const auto relay_password = api::read_credential(fmt::format("relay:{}:{}", email, vm.id));
  if (relay && relay_password && !vm.relay_user.empty()) {
    std::vector<forward::Upstream> one{forward::from_entry(*relay)};
    auto start = forward::start_entry_forwarder(app, vm.id + "#relay", one, forward::ForwarderSettings::relay(), 0);
    PEXIL_CO_AWAIT(auto port, std::move(start));
    p.relay = hostcore::RelayParams{vm.relay_user, port, *relay_password};
  }
  p.core_key = commands::core_inbound_key(*credential);
  p.uuid = *credential;
  p.flow = vm.gw_flow;
  p.server_name = vm.gw_sni;
  p.public_key = vm.gw_pbk;
  p.short_id = vm.gw_sid;
  p.fingerprint = vm.gw_fp;
  p.port = vm.core_port;
  p.fwd_port = info->port;
  p.core_aead = vm.core_aead;

  auto start = hostcore::start_vm_core(app, vm.id, std::move(*core_path), std::move(p));
  PEXIL_CO_AWAIT(const std::uint16_t port, std::move(start));
  std::optional<std::string> pin;
  if (auto k = hostcore::parse_route_kind(vm.route_pref)) pin = std::string(*k);
  auto pinned = hostcore::has_route(app, vm.id, pin);
  (void)co_await std::move(pinned);
  if (port == vm.core_port) {
    logbuf::info("core", "已为仍在运行的虚拟机恢复内核");
  } else {
    logbuf::warn("core", fmt::format("内核原来的端口 {} 被占用，换成了 {}：这台虚拟机需要点「重新连接」才能连上", vm.core_port,
                                     port));
    auto saved = save_port(vm.id, true, port);
    PEXIL_CO_AWAIT(std::ignore, std::move(saved));
  }
  co_return Status{};
}

rt::Task<void> resume_machine(AppState& app, const std::string& email, const Item& item) {
  auto start = forward::start_entry_forwarder(app, item.id, item.upstreams, forward::ForwarderSettings::main(),
                                              item.fwd_port);
  auto started = co_await std::move(start);
  if (!started) {
    logbuf::error("forward", fmt::format("恢复入口转发器失败：{}", started.error().text()));
  } else if (*started == item.fwd_port) {
    logbuf::info("forward", "已为仍在运行的虚拟机恢复入口转发器");
  } else {
    logbuf::warn("forward", fmt::format("入口转发器原来的端口 {} 被占用，换成了 {}：这台虚拟机需要点「重新连接」才能连上",
                                        item.fwd_port, *started));
    auto saved = save_port(item.id, false, *started);
    (void)co_await std::move(saved);
  }

  const State s = commands::load_state();
  const VmEntry* vm = commands::find_vm(s.vms, item.id);
  if (!vm || vm->core_port == 0) co_return;
  const VmEntry copy = *vm;
  auto core = resume_core(app, email, copy);
  Status done = co_await std::move(core);
  if (!done) logbuf::error("core", fmt::format("恢复内核失败（这台虚拟机需要点「重新连接」）：{}", done.error().chain()));
}

}  // namespace

rt::Task<void> resume_routes(AppState& app, app::AppHandle* handle) {
  // One resumption at a time: a second one then finds the first one's forwarders and cores
  // alive with equal parameters and keeps them.
  auto serial = co_await routes(app).resume_lock.lock();
  auto got = co_await api::current_session(app);
  if (!got) {
    logbuf::info("forward", "未登录，不恢复入口转发器（运行中的虚拟机保持断网，登录后自动恢复）");
    co_return;
  }
  auto sweep = [] { hostcore::end_cores_left_behind(); };
  co_await rt::blocking(std::move(sweep));
  host_proxy_hooks().resume_after_login(handle, app);

  const auto tool = virtualbox::vboxmanage_path();
  if (!tool) co_return;
  auto list = virtualbox::running_vms(*tool);
  auto listed = co_await std::move(list);
  const std::vector<std::string> running = listed ? *listed : std::vector<std::string>{};

  const State s = commands::load_state();
  std::vector<Item> items;
  for (const auto& vm : s.vms) {
    if (!vm.fwd_ready || vm.fwd_port == 0) continue;
    if (std::find(running.begin(), running.end(), vm.machine) == running.end()) continue;
    auto ups = parse_entries(vm.fwd_upstreams);
    if (ups.empty()) continue;
    items.push_back(Item{vm.id, vm.fwd_port, std::move(ups)});
  }
  for (const auto& item : items) {
    auto one = resume_machine(app, s.email, item);
    co_await std::move(one);
  }
}

}  // namespace pexil::net

namespace pexil::commands {

rt::Task<void> resume_forwarders_after_login(app::AppHandle* handle, AppState& app) {
  auto resume = net::resume_routes(app, handle);
  co_await std::move(resume);
}

}  // namespace pexil::commands
