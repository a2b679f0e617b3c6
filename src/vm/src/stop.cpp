// stop_vm, the host side of a machine's network, and ending host processes by id.
#include <fmt/format.h>

#include <vector>

#include "lifecycle_internal.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/net/net.hpp"
#include "pexil/platform/process.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/vm/lifecycle.hpp"
#include "pexil/vm/vm.hpp"

namespace pexil::vm {

// Closing a machine ends its recorded host processes, asks VirtualBox to shut it down, and then
// stops its route core and, after that, its forwarder. FusionClients holds the process ids in a
// locked table keyed by machine id and a second string; take and close remove entries and end the
// process trees behind them. stop_vm works on a snapshot of the store's state and logs what
// stop_body returns as an error.
rt::Task<void> stop_vm_network(net::Net& routes, std::string id) {
  co_await routes.cores().stop(id);
  co_await routes.forwarders().stop(id);
}

// Zero is skipped, so an entry recorded with pid 0 is dropped without ending anything.
void kill_process_tree(std::uint32_t id) {
  if (id != 0) platform::end_process_tree(id);
}

// Overwrites an earlier pid under the same key without ending that process; only take and close do
// that.
void FusionClients::record(const std::string& id, const std::string& which, std::uint32_t pid) {
  (*table_.lock())[{id, which}] = pid;
}

void FusionClients::take(const std::string& id, const std::string& which) {
  auto table = table_.lock();
  auto it = table->find({id, which});
  if (it == table->end()) return;
  const auto pid = it->second;
  table->erase(it);
  kill_process_tree(pid);
}

// Drops the entry only while it still holds this pid, and ends no process. If 100 was recorded and
// then replaced by 200, a late forget with 100 leaves 200 in place.
void FusionClients::forget(const std::string& id, const std::string& which, std::uint32_t pid) {
  auto table = table_.lock();
  auto it = table->find({id, which});
  if (it != table->end() && it->second == pid) table->erase(it);
}

bool FusionClients::recorded(std::uint32_t pid) const {
  auto table = table_.lock();
  for (const auto& [k, v] : *table)
    if (v == pid) return true;
  return false;
}

void FusionClients::close(const std::string& id) {
  auto table = table_.lock();
  for (auto it = table->begin(); it != table->end();) {
    if (it->first.first != id) {
      ++it;
      continue;
    }
    const auto pid = it->second;
    // The pid is read first because erase invalidates the iterator; erase returns the next entry,
    // so the loop must not advance again.
    it = table->erase(it);
    kill_process_tree(pid);
  }
}

std::map<FusionKey, std::uint32_t> FusionClients::entries() const { return table_.copy(); }

// A clock set before 1970 gives "0" rather than a negative number.
std::string unix_secs_text() { return std::to_string(std::max<std::int64_t>(0, unix_seconds())); }


Error logged_failure(std::string_view prefix, Error e) {
  log::error("vm", std::string(prefix) + e.chain());
  return e;
}

namespace {

rt::Task<Status> stop_body(app::State st, const virtualbox::Hypervisor& vbox, net::Net& routes, FusionClients& fusion,
                           std::string id) {
  if (!vbox.installed()) co_return fail(std::string(kNoVirtualBox));
  const auto* found = app::find_vm(st.vms, id);
  if (!found) co_return fail(std::string(app::kNoVm));
  const app::VmEntry vm = *found;
  log::info("vm", fmt::format("正在关闭「{}」", vm.name));
  auto close = [&fusion, id] { fusion.close(id); };
  // Awaited before the shutdown is asked for, so the table entries are gone even if the shutdown
  // then fails.
  co_await rt::blocking(std::move(close));
  auto down = co_await vbox.shutdown(vm.machine);
  if (!down) {
    // A machine VirtualBox no longer has cannot be running: its forwarder and route core
    // would otherwise stay behind with nothing to serve. A machine that still runs keeps them.
    auto listed = co_await vbox.registered(vm.machine);
    // Only a definite "not registered" stops the network; a failed query leaves it up. Either way
    // the shutdown's own error is returned.
    if (listed && !*listed) co_await stop_vm_network(routes, id);
    co_return std::unexpected(std::move(down).error());
  }
  co_await stop_vm_network(routes, id);
  co_return Status{};
}

}  // namespace

rt::Task<Status> Machines::stop_vm(std::string id) {
  app::State st = store_.state();
  auto r = co_await stop_body(std::move(st), vbox_, net_, *fusion_clients_, std::move(id));
  if (!r) co_return std::unexpected(logged_failure("关闭失败：", std::move(r).error()));
  co_return Status{};
}

}  // namespace pexil::vm
