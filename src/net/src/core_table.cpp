// The table of machine route cores and the supervisor of each core.
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <mutex>
#include <map>
#include <set>

#include "aio.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/net/core_record.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/platform/netif.hpp"

namespace pexil::net {

// The leased set is shared by the cores, so a number erased here can be handed out again by
// lease_port. This runs when the last holder of the lease lets go, which can be later than the
// core's removal from the table: whoever still holds the CoreRecord holds its ports too.
PortLease::~PortLease() {
  auto held = leased->lock();
  for (auto p : ports) held->erase(p);
}

// Both halves are needed: the supervisor writes an error a moment before its task finishes, and a
// task that was aborted finishes without writing one.
bool CoreRecord::alive() const { return !task->finished() && !status->lock()->error; }

// A pending flag and at most one waiter under a mutex. (A buffered asio channel would do,
// but the asio of this build leaves such a channel full after a cancelled receive, and the
// supervisor cancels its receive at every evaluation: later wake-ups would be dropped.)
struct CoreWake::Impl {
  std::mutex mu;
  bool pending = false;
  std::uint64_t waiter_id = 0;
  std::function<void(std::error_code)> waiter;
  std::uint64_t next_id = 0;
};
CoreWake::CoreWake() : impl(std::make_unique<Impl>()) {}
CoreWake::~CoreWake() = default;
// The waiter is taken out under the mutex and called after it is released, since the resumed code
// may come straight back to this object. Without a waiter the flag remembers the call; several
// calls in a row leave one wake-up, not several.
void CoreWake::give() {
  std::function<void(std::error_code)> fire;
  {
    std::lock_guard<std::mutex> l(impl->mu);
    if (impl->waiter) fire = std::exchange(impl->waiter, nullptr);
    else impl->pending = true;
  }
  if (fire) fire(std::error_code{});
}
rt::Task<void> CoreWake::wait() {
  // The raw pointer means that the CoreWake must outlive the wait; the supervisor and pin_outcome
  // each hold a shared pointer to theirs while they wait.
  Impl* w = impl.get();
  auto arm = [w](rt::Fire fire) -> std::uint64_t {
    std::lock_guard<std::mutex> l(w->mu);
    // A wake-up given earlier is used up here and no waiter is stored. Ids start at 1 because
    // next_id is raised before use, so 0 cannot be mistaken for a stored waiter.
    if (std::exchange(w->pending, false)) return 0;
    w->waiter_id = ++w->next_id;
    w->waiter = std::move(fire);
    return w->waiter_id;
  };
  // The id check keeps a late cancellation of one wait from removing the waiter of a newer one.
  // When give has already taken the waiter, there is nothing to hand back.
  auto disarm = [w](std::uint64_t id) -> rt::Fire {
    std::lock_guard<std::mutex> l(w->mu);
    if (w->waiter && w->waiter_id == id) return std::exchange(w->waiter, nullptr);
    return nullptr;
  };
  // A cancelled wait returns like a wake-up; the caller's next await sees the cancellation.
  (void)co_await rt::wait_fired(std::move(arm), std::move(disarm));
}

bool PinWatch::add(const std::shared_ptr<CoreWake>& w) {
  std::lock_guard<std::mutex> l(mu);
  // A waiter added after the end would sleep on, because the wake-up from end() has already gone
  // out. The false result tells the caller not to wait.
  if (ended) return false;
  waiting.push_back(w);
  return true;
}
void PinWatch::remove(const std::shared_ptr<CoreWake>& w) {
  std::lock_guard<std::mutex> l(mu);
  std::erase(waiting, w);
}
void PinWatch::wake_all() {
  std::vector<std::shared_ptr<CoreWake>> all;
  {
    std::lock_guard<std::mutex> l(mu);
    // The copy lets the wake-ups go out without the mutex, which a resumed waiter needs for its
    // remove(). It also keeps each CoreWake alive until it has been given its wake-up.
    all = waiting;
  }
  for (auto& w : all) w->give();
}
void PinWatch::end() {
  {
    std::lock_guard<std::mutex> l(mu);
    // Set before the waiters are woken, so that each of them finds the flag when it looks again.
    ended = true;
  }
  wake_all();
}

using namespace std::chrono_literals;

Cores::Cores(Forwarders& forwarders, const OwnCores& own) : forwarders_(forwarders), own_(own) {}

// Gives the mutex that puts the starts and removals of one machine in a row, made at its first
// use. The shared pointer lets the caller wait on it after the map's own lock is released.
std::shared_ptr<rt::AsyncMutex> Cores::gate(const std::string& id) {
  auto g = gates_.lock();
  auto& slot = (*g)[id];
  if (!slot) slot = std::make_shared<rt::AsyncMutex>();
  return slot;
}

namespace {

// Leases a loopback port: the wanted one when it can be bound, else one the system assigns.
Result<std::uint16_t> lease_port(std::uint16_t wanted, PortLease& lease) {
  // The set stays locked from the check to the insert, so two cores starting together cannot both
  // take one number. A wanted port of 0 means no preference.
  auto leased = lease.leased->lock();
  if (wanted != 0 && !leased->count(wanted) && platform::bind_loopback_port(wanted)) {
    leased->insert(wanted);
    lease.ports.push_back(wanted);
    return wanted;
  }
  // The system may offer a number that another core has leased but has not bound yet; such a
  // number is passed over and another is asked for. A failed bind ends the search at once, and 32
  // passed-over numbers end it as well.
  for (int attempt = 0; attempt < 32; ++attempt) {
    auto p = platform::bind_loopback_port(0);
    if (!p) return fail(p.error());
    if (leased->count(*p)) continue;
    leased->insert(*p);
    lease.ports.push_back(*p);
    return *p;
  }
  return fail("no free loopback port");
}

std::string labels_of(const VmCoreParams& p) {
  std::string out;
  for (auto k : available_routes(p)) {
    if (!out.empty()) out += " / ";
    out += route_label(k);
  }
  return out;
}

// ---- supervisor ---------------------------------------------------------------------
struct Supervisor {
  // Not owned: it points at the member of the Cores that started this supervisor, which must
  // therefore outlive it.
  const OwnCores* own = nullptr;
  std::string id;
  std::filesystem::path core_path;
  VmCoreParams params;
  std::unique_ptr<CoreProcess> process;
  CoreController ctl;
  // Shared with the CoreRecord in the table: the supervisor writes what it finds, and the methods
  // of Cores read it and place their pins in it.
  std::shared_ptr<rt::Guarded<CoreStatus>> status;
  std::shared_ptr<CoreWake> wake;
  std::shared_ptr<PinWatch> watch;
  // Where the restarted processes' clock-difference reports go.
  std::shared_ptr<ClockSkewRecord> skew;
};

using Instant = std::chrono::steady_clock::time_point;

// Fractions are cut off, so the limits below work in full seconds: 59.9 s counts as 59 and is
// still within a limit of 59, while 60.0 s is past it.
long whole_seconds(std::chrono::steady_clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// What one evaluation hands to the next. `since` is the time from which the current route's ten
// minutes are counted, and `last_pin` shows whether a pin has been lifted in between.
struct Evaluation {
  std::vector<RouteKind> routes;
  Instant since;
  std::optional<std::string> last_pin;
  std::uint32_t seen_switches = 0;
};

// One evaluation; returns whether the traffic is on a route that answered.
rt::Task<bool> evaluate(Supervisor& s, Evaluation& ev) {
  const std::string url(CONNECTIVITY_TEST_URL);
  auto probe = [&](std::string_view route) { return probe_delay(std::string(route), url, s.ctl.port, s.ctl.secret); };
  auto select = [&](std::string_view route) { return select_route(std::string(route), s.ctl.port, s.ctl.secret); };
  auto offered = [&](const std::string& r) {
    return std::find(ev.routes.begin(), ev.routes.end(), r) != ev.routes.end();
  };

  std::string current;
  std::optional<std::string> pin;
  std::optional<std::string> pin_seen;  // a later pin makes this evaluation's verdict stale
  std::uint64_t pins_seen = 0;          // the pins this evaluation acts on
  // Tells those waiting on a pin that this evaluation has acted on it.
  auto acted = [&] {
    {
      auto st = s.status->lock();
      // The number comes from the snapshot, not from the present count: a pin given during this
      // evaluation has a higher number and stays open until the next one. The maximum keeps the
      // value from going back.
      st->pins_acted = std::max(st->pins_acted, pins_seen);
    }
    s.watch->wake_all();
  };
  {
    auto st = s.status->lock();
    // An empty route is read as kReality, the route that a newly started core is on.
    current = st->route.empty() ? std::string(kReality) : st->route;
    pin_seen = st->pin;
    pins_seen = st->pins_given;
    // A pin that this machine's routes do not include is passed over, and the evaluation chooses
    // as if there were none.
    if (st->pin && offered(*st->pin)) pin = st->pin;
    if (st->switches != ev.seen_switches) ev.since = clock().now();
  }
  const bool was_pinned = ev.last_pin.has_value();
  const bool back_to_auto = was_pinned && !pin;
  ev.last_pin = pin;

  // A lifted pin moves the traffic back before anything is tested. If the switch is refused,
  // `current` keeps the old route and the choice below goes through the whole list.
  if (back_to_auto && current != kReality) {
    auto sw = select(kReality);
    if (co_await std::move(sw)) {
      {
        auto st = s.status->lock();
        st->route = std::string(kReality);
        ++st->switches;
      }
      // Logged once the status shows it: whoever reads the line finds the route it names.
      log::info("core", fmt::format("虚拟机「{}」改回自动，外层连接先换回 {}", s.id, route_label(kReality)));
      ev.since = clock().now();
      current = std::string(kReality);
    }
  }

  std::optional<std::string> answered;
  std::optional<std::uint32_t> delay;
  bool pin_switch_failed = false;  // asked once per evaluation: a refusal is not asked again below
  if (pin) {
    if (*pin != current) {
      // Assumed to fail until the core accepts the switch, so a refusal needs no branch of its
      // own.
      pin_switch_failed = true;
      auto sw = select(*pin);
      if (co_await std::move(sw)) {
        {
          auto st = s.status->lock();
          st->route = *pin;
          ++st->switches;
        }
        log::info("core", fmt::format("虚拟机「{}」的线路手动切到 {}", s.id, route_label(*pin)));
        current = *pin;
        pin_switch_failed = false;
      }
    }
    acted();  // the switch's outcome is known before the pinned route is probed
    auto p = probe(*pin);
    delay = co_await std::move(p);
    // The pinned route counts as having answered even when the switch to it was refused. With
    // `current` on kReality and a refused pin that answers, the status shows ok and a delay, but
    // `carried` stays false and the next evaluation follows in 20 s.
    if (delay) answered = pin;
  } else {
    bool tried_current = false;
    // Another route than kReality is tested first for less than 600 s after it was taken. From
    // then on the list is gone through from its start, so an earlier route that works again gets
    // the traffic back. Directly after a lifted pin, a route other than kReality has no such
    // precedence.
    if (current == kReality || (!back_to_auto && whole_seconds(clock().now() - ev.since) <= 599)) {
      auto p = probe(current);
      delay = co_await std::move(p);
      tried_current = true;
      if (delay) answered = current;
    }
    (void)tried_current;
    if (!answered) {
      // The order of the routes is the order of preference, and the first that answers ends the
      // search. A current route that has just failed gets a second test here if the list reaches
      // it.
      for (auto r : ev.routes) {
        auto p = probe(r);
        delay = co_await std::move(p);
        if (delay) {
          answered = std::string(r);
          break;
        }
      }
    }
  }

  // A route that answered but could not be switched to (the switch refused or past its
  // limit) does not carry the traffic yet: the next evaluation follows as after a failed test.
  bool carried = false;
  if (!answered) {
    auto st = s.status->lock();
    // If the pin has changed since the snapshot, the result belongs to the earlier choice and
    // would overwrite the values that pin_route has cleared for the new one.
    if (st->pin == pin_seen) {
      st->ok = false;
      st->delay_ms.reset();
    }
  } else {
    bool switched = false;
    if (*answered != current && !pin_switch_failed) {
      auto sw = select(*answered);
      switched = static_cast<bool>(co_await std::move(sw));
    }
    carried = *answered == current || switched;
    {
      auto st = s.status->lock();
      if (st->pin == pin_seen) {
        st->ok = true;
        st->delay_ms = delay;
      }
      // Recorded even when the verdict is stale: the traffic has moved, whatever pin was given
      // meanwhile.
      if (switched) {
        st->route = *answered;
        ++st->switches;
      }
    }
    if (switched) {
      log::info("core", fmt::format("虚拟机「{}」的外层连接换成 {}", s.id, route_label(*answered)));
      ev.since = clock().now();
    }
  }

  // Which airport node the group "air" uses, while the airport route carries the traffic.
  bool on_airport = s.status->lock()->route == kAirport;
  // Both stay empty when the request fails, the answer cannot be read or no node matches, and the
  // empty values then replace those of the previous evaluation.
  std::optional<std::string> node_name;
  std::optional<std::int64_t> node_id;
  if (on_airport && s.params.airport) {
    auto q = controller_get(s.ctl, "/proxies/air");
    auto body = co_await std::move(q);
    if (body) {
      // Parsed without exceptions: a malformed body gives a discarded value, which the next check
      // catches.
      auto v = Json::parse(*body, nullptr, false);
      if (!v.is_discarded() && v.is_object() && v.contains("now") && v["now"].is_string()) {
        std::string now = v["now"].get<std::string>();
        // The suffix is cut off before the comparison, so "air-7-pub" and "air-7" both lead to the
        // node whose id is 7.
        if (now.size() >= 4 && now.ends_with("-pub")) now.resize(now.size() - 4);
        for (const auto& n : s.params.airport->nodes) {
          if ("air-" + std::to_string(n.id) == now) {
            node_name = n.name;
            node_id = n.id;
            break;
          }
        }
      }
    }
  }
  {
    auto st = s.status->lock();
    st->air_node = node_name;
    st->air_index = node_id;
    // Read under the same lock as the final write, so this evaluation's own switches do not look
    // like a change when the next one compares the counts.
    ev.seen_switches = st->switches;
    ++st->evaluations;
  }
  acted();
  co_return carried;
}

// Owns the core process for as long as it runs. Each turn waits for the first of three events, in
// the order of the operands below: 0 the process exits, 1 someone gives a wake-up, 2 the deadline
// passes.
rt::Task<void> run_vm_core(Supervisor s) {
  // However the supervisor ends (given up, aborted), those waiting on a pin hear of it.
  struct EndWatch {
    std::shared_ptr<PinWatch> watch;
    ~EndWatch() { watch->end(); }
  } end_watch{s.watch};
  Evaluation ev;
  ev.routes = available_routes(s.params);
  ev.since = clock().now();
  // The new core gets three seconds before its first test; a wake-up, such as a pin, brings the
  // test forward.
  Instant deadline = clock().now() + 3s;
  std::deque<Instant> exits;
  for (;;) {
    using namespace asio::experimental::awaitable_operators;
    auto now = clock().now();
    // A deadline already past gives a sleep of zero, not a negative one.
    auto left = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
    auto exit_op = s.process->wait_exit();
    auto wake_op = s.wake->wait();
    auto sleep_op = clock().sleep(left);
    auto race = std::move(exit_op) || std::move(wake_op) || std::move(sleep_op);
    // The two waits that lose are cancelled, so all three are made anew in each turn. A wake-up
    // given while an evaluation runs is not lost: CoreWake keeps it pending and the next turn
    // picks it up.
    auto got = co_await std::move(race);
    if (got.index() == 1) {
      // A wake-up only moves the deadline. The evaluation itself starts in the next turn, through
      // the sleep that is then due at once.
      deadline = clock().now();
      continue;
    }
    if (got.index() == 2) {
      auto carried = co_await evaluate(s, ev);
      deadline = clock().now() + (carried ? 120s : 20s);
      continue;
    }
    // The core has exited. At the client's exit it was ended on purpose: nothing to restart.
    if (s.own->ending()) co_return;
    std::string reason = fmt::format("内核意外退出（{}）", std::get<0>(got));
    now = clock().now();
    while (!exits.empty() && whole_seconds(now - exits.front()) > 59) exits.pop_front();
    exits.push_back(now);
    // The list holds the exits of the last minute, this one included. Five of them are each
    // followed by a restart; a sixth within the same minute makes the size 6 and ends the
    // supervisor.
    if (exits.size() > 5) {
      // With an error set, alive() is false, so the next start of this machine replaces the record
      // instead of keeping it.
      s.status->lock()->error = "restart_loop";
      log::error("core", fmt::format("{}，一分钟内重启太多次，停止（虚拟机「{}」下次连接时退回端到端模式）", reason, s.id));
      co_return;
    }
    log::warn("core", fmt::format("{}，重启", reason));
    co_await sleep_for(1s);
    // Built from the same parameters and controller as before, so the ports and the secret in the
    // CoreRecord stay valid across restarts.
    auto config = build_vm_core_config(s.params, s.ctl);
    auto spawn = spawn_core(*s.own, s.core_path, s.ctl, std::move(config), s.skew);
    auto fresh = co_await std::move(spawn);
    if (!fresh) {
      s.status->lock()->error = "restart_failed";
      log::error("core", fmt::format("内核重启失败：{}", fresh.error().chain()));
      co_return;
    }
    s.process = std::move(*fresh);
    {
      auto st = s.status->lock();
      ++st->restarts;
      // The fresh process is back on its first route, while the pin in the status is kept. The
      // evaluation that follows at once sees that the two differ and switches to the pinned route
      // again.
      st->route = std::string(kReality);
    }
    deadline = clock().now();
  }
}

rt::Task<void> end_record(std::shared_ptr<CoreRecord> rec) {
  // Waiting matters as much as aborting: the supervisor owns the process, and the ports can be
  // used again only after both are gone. A null record is accepted.
  if (rec && rec->task) co_await rec->task->abort_and_wait();
}

}  // namespace

// What a revival asks of a start (Cores::revive).
struct Cores::Revival {
  // The serial of the core the caller saw, or 0 when it saw none.
  std::uint64_t seen = 0;
  // Asked at the last moment, with the machine's gate and the table held, so it must be quick and
  // must not wait for either.
  std::function<bool()> go;
  // The pin to carry over to the new core, since a new status starts without one.
  std::optional<std::string> pin;
};

// start, and the revival's start: none when the revival stood down.
rt::Task<Result<std::optional<Revived>>> Cores::start_core(std::string id, std::filesystem::path core_path,
                                                           VmCoreParams params, const Revival* revival) {
  // The gate is held for the whole start, so another start or removal of this machine waits its
  // turn. The table is locked for short steps only, which leaves the other machines free. The
  // order is gate first, then table, as in remove_core.
  auto g = gate(id);
  auto held = co_await g->lock();
  std::shared_ptr<CoreRecord> old;
  {
    auto table = co_await table_.lock();
    auto it = table->find(id);
    if (revival) {
      // A changed serial means that someone else has acted since. With `seen` at 4, an entry with
      // serial 5 makes the revival stand down, and so does a missing entry, which counts as 0.
      const std::uint64_t now = it == table->end() ? 0 : it->second->serial;
      if (now != revival->seen || !revival->go()) co_return std::optional<Revived>();
    }
    if (it != table->end()) {
      auto& rec = *it->second;
      // A running core is kept when the parameters describe the same one and the caller either
      // names no port or names the port it already has.
      if (rec.params.same_core(params) && rec.alive() && (params.port == 0 || params.port == rec.params.port))
        co_return std::optional<Revived>(Revived{rec.params.port, rec.serial});
      // Taken out of the table before it is ended, so that nobody looks up a core that is going
      // down.
      old = it->second;
      table->erase(it);
    }
  }
  if (old) {
    // A caller without a preference gets the old port again where possible, so addresses already
    // given out keep working.
    if (params.port == 0) params.port = old->params.port;
    co_await end_record(old);
    co_await sleep_for(200ms);
    // Dropping the record gives back its lease; while that is held, lease_port refuses the old
    // port. If someone else still holds the record, the new core gets another port.
    old.reset();
  }
  // The ports are leased, so that two of this client's cores never pick the same one.
  const std::uint16_t wanted = params.port;
  std::shared_ptr<PortLease> lease;
  CoreController ctl;
  // Made so that it can be called again: `wanted` stays as it was while params.port is
  // overwritten, and a new lease replaces the one of the previous call, which returns those ports.
  auto pick = [&]() -> Result<CorePick> {
    lease = std::make_shared<PortLease>(leased_);
    auto in_port = lease_port(wanted, *lease);
    if (!in_port) return fail(in_port.error());
    params.port = *in_port;
    auto ctl_port = lease_port(0, *lease);
    if (!ctl_port) return fail(ctl_port.error());
    ctl = CoreController{*ctl_port, random_secret()};
    return CorePick{ctl, build_vm_core_config(params, ctl)};
  };
  auto spawn = spawn_core_on_picked_ports(own_, core_path, pick, skew_);
  auto spawned = co_await std::move(spawn);
  if (!spawned) co_return fail(spawned.error());
  std::unique_ptr<CoreProcess> process = std::move(*spawned);

  auto rec = std::make_shared<CoreRecord>();
  // A new number for each start, by which stop_if and revive tell this core from a later one of
  // the same machine.
  rec->serial = ++serials_;
  rec->params = params;
  rec->controller_port = ctl.port;
  rec->controller_secret = ctl.secret;
  CoreStatus st;
  st.route = std::string(kReality);
  for (auto k : available_routes(params)) st.routes.emplace_back(k);
  st.port = params.port;
  // A pin that the new core does not offer is dropped, and the core starts on automatic choice.
  if (revival && revival->pin && std::find(st.routes.begin(), st.routes.end(), *revival->pin) != st.routes.end())
    st.pin = revival->pin;
  rec->status = std::make_shared<rt::Guarded<CoreStatus>>(std::move(st));
  rec->wake = std::make_shared<CoreWake>();
  rec->watch = std::make_shared<PinWatch>();
  rec->ports = lease;
  // From here on the supervisor owns the process, while the record shares its status, wake and
  // watch. The parameters already contain the port that was picked.
  Supervisor sup{&own_, id, core_path, params, std::move(process), ctl, rec->status, rec->wake, rec->watch, skew_};
  rec->task = aio::TaskHandle::spawn(run_vm_core(std::move(sup)));
  {
    // The entry is made last. When the start fails earlier, the machine has no entry at all, as
    // the old one is already gone.
    auto table = co_await table_.lock();
    (*table)[id] = rec;
  }
  // Logged once the table holds the core: whoever reads the line finds the core listed.
  log::info("core", fmt::format("内核已启动：127.0.0.1:{}（{}）", params.port, labels_of(params)));
  co_return std::optional<Revived>(Revived{params.port, rec->serial});
}

rt::Task<Result<std::uint16_t>> Cores::start(std::string id, std::filesystem::path core_path, VmCoreParams params) {
  auto start = start_core(std::move(id), std::move(core_path), std::move(params), nullptr);
  PEXIL_CO_AWAIT(auto started, std::move(start));
  co_return started->port;  // a plain start never stands down
}

rt::Task<std::optional<CoreStatus>> Cores::info(std::string id) {
  auto table = co_await table_.lock();
  auto it = table->find(id);
  if (it == table->end()) co_return std::nullopt;
  CoreStatus copy = it->second->status->copy();
  // A supervisor that was aborted or left at the client's exit writes no error. The word is put
  // into the copy alone, so the shared status stays as it was.
  if (it->second->task->finished() && !copy.error) copy.error = "stopped";
  co_return copy;
}

rt::Task<std::optional<PinTicket>> Cores::pin_route(std::string id, std::optional<std::string> kind) {
  auto table = co_await table_.lock();
  auto it = table->find(id);
  if (it == table->end()) co_return std::nullopt;
  PinTicket ticket{it->second, 0};
  auto& rec = *it->second;
  {
    auto st = rec.status->lock();
    std::optional<std::string> pin;
    // A kind that the core does not offer becomes no pin, but it is still counted and gets a
    // ticket like any other.
    if (kind && std::find(st->routes.begin(), st->routes.end(), *kind) != st->routes.end()) pin = kind;
    // The last verdict was about another choice and is cleared. Giving the same pin again keeps
    // it.
    if (pin != st->pin) {
      st->ok.reset();
      st->delay_ms.reset();
    }
    st->pin = pin;
    // Numbered under the same lock that stores the pin: an evaluation that reads this count has
    // also read this pin or a later one.
    ticket.number = ++st->pins_given;
  }
  // Given after the status is written, so the supervisor that it wakes finds the new pin.
  rec.wake->give();
  co_return ticket;
}

// Goes through pin_route, so it sets the pin as well. The result says whether the machine has a
// core; a kind that is not offered also gives true and leaves the core without a pin.
rt::Task<bool> Cores::has_route(std::string id, std::optional<std::string> kind) {
  auto pinned = pin_route(std::move(id), std::move(kind));
  auto ticket = co_await std::move(pinned);
  co_return ticket.has_value();
}

rt::Task<void> Cores::apply_route_pref(std::string id, std::string name, std::string route_pref) {
  const auto kind = parse_route_kind(route_pref);
  if (!kind) {
    // Automatic choice: a new core has no pin, one kept running may have one to clear.
    auto got = info(id);
    // Cleared only when there is something to clear, because each call of pin_route causes a new
    // evaluation.
    if (const auto st = co_await std::move(got); st && st->pin) {
      auto cleared = pin_route(id, std::nullopt);
      (void)co_await std::move(cleared);
    }
    co_return;
  }
  auto pinned = pin_route(id, std::string(*kind));
  auto ticket = co_await std::move(pinned);
  if (!ticket) co_return;
  const auto routes = ticket->core->status->lock()->routes;
  // In this case pin_route has already turned the wish into no pin, so there is no switch to wait
  // for.
  if (std::find(routes.begin(), routes.end(), *kind) == routes.end()) {
    log::warn("core", fmt::format("「{}」固定的线路（{}）这次没有提供，先自动选择", name, route_label(*kind)));
    co_return;
  }
  // The machine's connection starts on the chosen route, not on the first one.
  auto acted = pin_outcome(*ticket);
  (void)co_await std::move(acted);
}

rt::Task<std::optional<CoreStatus>> Cores::pin_outcome(PinTicket ticket) {
  auto& rec = *ticket.core;
  auto woken = std::make_shared<CoreWake>();
  // Added before the status is first read. An evaluation that ends between the reading and the
  // wait then leaves a pending wake-up, and the wait returns at once.
  const bool watching = rec.watch->add(woken);
  struct Leave {
    PinWatch& watch;
    std::shared_ptr<CoreWake>& w;
    // Runs on every way out, a cancelled wait included, so the watch does not collect waiters that
    // have left.
    ~Leave() { watch.remove(w); }
  } leave{*rec.watch, woken};
  for (;;) {
    CoreStatus st = rec.status->copy();
    // One evaluation can answer several tickets: when pins 3 and 4 were both given before it
    // began, it reports 4 and both callers return. This is checked before the end of the
    // supervisor, so an answer that arrived in time still counts.
    if (st.pins_acted >= ticket.number) co_return st;
    if (!watching || rec.task->finished()) co_return std::nullopt;
    {
      std::lock_guard<std::mutex> l(rec.watch->mu);
      if (rec.watch->ended) co_return std::nullopt;
    }
    co_await woken->wait();
  }
}

rt::Task<void> Cores::restore_pin(std::string id, PinTicket ticket, std::optional<std::string> previous) {
  auto table = co_await table_.lock();
  auto it = table->find(id);
  // The record itself is compared, so a ticket from a core that has since been replaced changes
  // nothing on the new one.
  if (it == table->end() || it->second != ticket.core) co_return;
  auto& rec = *it->second;
  {
    auto st = rec.status->lock();
    // Someone has pinned since: with ticket 5 and a count of 6, the newer choice stands.
    if (st->pins_given != ticket.number) co_return;
    std::optional<std::string> pin;
    if (previous && std::find(st->routes.begin(), st->routes.end(), *previous) != st->routes.end()) pin = previous;
    if (pin != st->pin) {
      st->ok.reset();
      st->delay_ms.reset();
    }
    st->pin = pin;
    // Putting the pin back counts as a pin of its own, so the same ticket cannot be used a second
    // time.
    ++st->pins_given;
  }
  rec.wake->give();
}

// Removes and ends the machine's core (only the entry of `serial`, when one is given).
rt::Task<bool> Cores::remove_core(const std::string& id, std::optional<std::uint64_t> serial) {
  auto g = gate(id);
  auto held = co_await g->lock();
  std::shared_ptr<CoreRecord> rec;
  {
    auto table = co_await table_.lock();
    // With a serial given, an entry of another number is left alone. The entry goes first and the
    // core is ended afterwards, outside the table's lock, so other machines do not wait for it.
    if (auto it = table->find(id); it != table->end() && (!serial || it->second->serial == *serial)) {
      rec = it->second;
      table->erase(it);
    }
  }
  if (!rec) co_return false;
  co_await end_record(rec);
  log::info("core", "内核已停止");
  co_return true;
}

rt::Task<void> Cores::stop(std::string id) {
  (void)co_await remove_core(id, std::nullopt);
  // The two forwarders belong to the machine by their key alone. A key without a forwarder is
  // simply passed over.
  co_await forwarders_.stop(id + "#alt");
  co_await forwarders_.stop(id + "#relay");
}

rt::Task<void> Cores::stop_all() {
  std::vector<std::string> ids;
  {
    auto table = co_await table_.lock();
    // The names are copied because remove_core locks the table itself and would wait forever if it
    // were still held here.
    for (const auto& [k, v] : *table) ids.push_back(k);
  }
  for (const auto& id : ids) (void)co_await remove_core(id, std::nullopt);
}

rt::Task<Result<std::optional<Revived>>> Cores::revive(std::string id, std::filesystem::path core_path,
                                                       VmCoreParams params, std::optional<std::string> pin,
                                                       std::uint64_t seen, std::function<bool()> go) {
  // start_core gets a pointer to this, so it must stay in this frame until the start has been
  // awaited.
  const Revival revival{seen, std::move(go), std::move(pin)};
  auto start = start_core(std::move(id), std::move(core_path), std::move(params), &revival);
  auto started = co_await std::move(start);
  co_return started;
}

// The serial lets a caller act on what it saw earlier: if the machine has a newer core by now,
// that one keeps running.
rt::Task<void> Cores::stop_if(std::string id, std::uint64_t serial) {
  auto removed = remove_core(id, serial);
  (void)co_await std::move(removed);
}

rt::Task<std::shared_ptr<const CoreRecord>> Cores::record(std::string id) {
  auto table = co_await table_.lock();
  auto it = table->find(id);
  if (it == table->end()) co_return nullptr;
  // The caller shares ownership: the record and its leased ports last as long as the pointer, even
  // after the core has been removed.
  co_return it->second;
}

rt::Task<std::vector<std::shared_ptr<const CoreRecord>>> Cores::records() {
  auto table = co_await table_.lock();
  std::vector<std::shared_ptr<const CoreRecord>> out;
  for (const auto& [id, rec] : *table)
    if (rec) out.push_back(rec);
  co_return out;
}

// Makes each supervisor test its route now instead of at its deadline; one that is busy does so
// directly afterwards.
rt::Task<void> Cores::wake_all() {
  auto table = co_await table_.lock();
  for (auto& [id, rec] : *table)
    if (rec && rec->wake) rec->wake->give();
}

}  // namespace pexil::net
