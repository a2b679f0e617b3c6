// The host proxy's watcher: keeps a running proxy alive and in step with the service. A core
// that ended (noted by the system-proxy take's exit watch, or reported by the TUN helper) is
// started again at the next look; the proxy goes off only when that fails.
#include <fmt/format.h>

#include "pexil/api/service.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/text.hpp"
#include "pexil/hostproxy/hostproxy.hpp"
#include "pexil/hostproxy/runtime.hpp"
#include "pexil/hostproxy/tun.hpp"
#include "pexil/net/net.hpp"
#include "pexil/app/state.hpp"

namespace pexil::hostproxy {

using namespace std::chrono_literals;

namespace {
constexpr auto kTick = 5s;
constexpr auto kRefreshAfter = 299s;
}  // namespace

// Starts again from `reply`; a failed start leaves the proxy off. True when it runs.
rt::Task<bool> HostProxy::restart(HostProxyState reply, bool log_failure) {
  auto find = net_.core_program().find(app::resource_dir());
  auto core = co_await std::move(find);
  if (!core) co_return false;
  auto start = start_proxy(std::move(*core), std::move(reply), StartBy::Restart);
  Status started = co_await std::move(start);
  if (started) co_return true;
  if (log_failure) log::warn("proxy", "代理服务重启失败：" + started.error().chain());
  auto stopping = stop(false);
  co_await std::move(stopping);
  co_return false;
}

rt::Task<void> HostProxy::watch_cycle() {
  auto& hp = hp_;
  auto first = is_running(hp);
  if (!co_await std::move(first)) co_return;
  auto got = api_.current_session();
  auto session = co_await std::move(got);

  bool core_ended = false, helper_gone = false, restarted = false;
  std::string exit_text;
  {
    auto running = co_await hp.running.lock();
    if (*running && !(*running)->helper) {
      if (auto end = *(*running)->core_end.lock()) {
        core_ended = true;
        exit_text = *end;
      }
    } else if (*running) {
      auto& shared = (*running)->helper->shared();
      if (helper_alive(shared)) {
        if (auto e = take_exit_message(shared)) {
          core_ended = true;
          exit_text = net::clean_core_line(*e);
        }
      } else {
        helper_gone = true;
      }
    }
  }

  // Each stop stores why with it, so that its line finds the status saying why.
  if (helper_gone) {
    auto stopping = stop(false, "HP_TUN_GONE");
    co_await std::move(stopping);
  } else if (session) {
    bool refresh = core_ended;
    const auto now = clock().now();
    {
      auto m = hp.members.lock();
      if (!m->refresh_at || now - *m->refresh_at > kRefreshAfter) refresh = true;
      if (refresh) m->refresh_at = now;
    }
    if (refresh) {
      auto fetch = fetch_nodes(hp, *session);
      auto fetched = co_await std::move(fetch);
      if (fetched && fetched->allowed) {
        std::vector<std::int64_t> ids;
        for (const auto& n : fetched->nodes) ids.push_back(n.id);
        bool changed = false;
        {
          auto running = co_await hp.running.lock();
          changed = *running && (*running)->node_ids != ids;
        }
        if (changed || core_ended) {
          auto again = restart(std::move(*fetched), true);
          restarted = co_await std::move(again);
        }
      } else if (fetched) {
        auto stopping = stop(false, "HP_" + text::to_upper_ascii(fetched->reason));
        co_await std::move(stopping);
        log::info("proxy", "代理服务停用：" + fetched->reason);
        core_ended = false;
      } else {
        if (core_ended) {
          std::optional<HostProxyState> stored = hp.members.lock()->nodes;
          if (stored) {
            auto again = restart(std::move(*stored), false);
            restarted = co_await std::move(again);
          }
        }
        log::warn("proxy", "取代理服务状态失败：" + fetched.error().logged());
      }
    }
  }
  if (core_ended && !restarted) {
    // A core that ended and cannot be started again never stays as a proxy that runs
    // nothing: the proxy goes off and the status says why.
    auto stopping = stop(false, "内核退出了：" + exit_text);
    co_await std::move(stopping);
  }

  auto last = is_running(hp);
  if (!co_await std::move(last)) emit_changed();
}

rt::Task<void> HostProxy::watch_task() {
  auto next = clock().now();
  for (;;) {
    if (rt::stopping()) co_return;
    auto cycle = watch_cycle();
    co_await std::move(cycle);
    next += kTick;
    const auto now = clock().now();
    if (next > now) co_await sleep_for(next - now);
  }
}

}  // namespace pexil::hostproxy
