// The entry forwarder table, its accept loop, and how one upstream connection is made.
#include <fmt/format.h>
#include <sys/socket.h>

#include <asio/connect.hpp>

#include "aio.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/dns.hpp"
#include "pexil/net/forward_io.hpp"
#include "pexil/net/netprobe.hpp"
#include "pexil/platform/netif.hpp"
#include "relay.hpp"

namespace pexil::net {

using namespace std::chrono_literals;
using asio::ip::tcp;

// The state is held apart from the task because the accept loop and its relays share it, and its
// counters can still be read after the task has finished.
struct Forwarders::Entry {
  std::shared_ptr<ForwarderState> state;
  std::shared_ptr<aio::TaskHandle> task;
};

std::string Upstream::display() const {
  std::string s = fmt::format("{}:{}", host, port);
  if (!addr.empty()) s += "@" + addr;
  return s;
}

Upstream from_entry(const app::UpstreamEntry& e) { return Upstream{e.host, e.ip, e.port}; }

// A negative age is cut to 0, since the conversion to unsigned would turn it into a huge number.
// proxy_until_ms is measured on this same scale.
std::uint64_t ForwarderState::age_ms() const {
  auto d = clock().now() - created;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// ---- accept loop ----------------------------------------------------------------------
namespace {

// Gives back one place in the connection count when its last holder lets go. It cannot be copied,
// because a copy would give the same place back twice.
struct Permit {
  explicit Permit(std::shared_ptr<ForwarderState> s) : st(std::move(s)) {}
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { st->permits.fetch_sub(1); }
  std::shared_ptr<ForwarderState> st;
};

// Comparing the top byte takes in the whole loopback block, not just its usual address. An IPv4
// address wrapped in IPv6 is unwrapped first, as the plain IPv6 test would not recognise it.
bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return (asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_uint() >> 24) == 127;
  return a.is_loopback();
}

// Accepts local connections and starts one relay task for each, until the accept is cancelled. The
// relays belong to this loop: it ends them before it finishes itself.
rt::Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<ForwarderState> st, RelayKit kit) {
  std::vector<std::shared_ptr<aio::TaskHandle>> relays;
  std::exception_ptr ended;
  try {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      // Finished relays are dropped at each accept; otherwise the list would grow with every
      // connection ever made.
      std::erase_if(relays, [](const auto& h) { return h->finished(); });
      // A cancelled accept means that the forwarder is being stopped. Leaving by an exception
      // takes it through the same clean-up as any other end.
      if (ec == asio::error::operation_aborted) throw std::system_error(ec);
      if (ec) {
        // Other failures, such as running out of descriptors, may pass. The pause keeps the loop
        // from spinning meanwhile.
        co_await sleep_for(100ms);
        continue;
      }
      std::error_code pec;
      auto peer = sock.remote_endpoint(pec);
      if (pec || !is_loopback(peer.address())) continue;  // closed by going out of scope
      // The place is taken first and judged by the count before it. With a limit of 2, the third
      // connection reads 2, hands its place back and is counted as rejected. No Permit exists yet
      // at this point, so the place is returned just once.
      if (st->permits.fetch_add(1) >= st->settings.max_connections) {
        st->permits.fetch_sub(1);
        st->rejected.fetch_add(1);
        continue;
      }
      st->accepted.fetch_add(1);
      auto permit = std::make_shared<Permit>(st);
      relays.push_back(aio::TaskHandle::spawn(relay_connection(std::move(sock), permit, st, kit)));
    }
  } catch (...) {
    // C++ allows no co_await inside a catch block, so the exception is kept and the waiting is
    // done below.
    ended = std::current_exception();
  }
  // Stopping the forwarder cuts every relayed connection.
  std::error_code ignore;
  acceptor->close(ignore);
  // All are told to stop before the first is waited for, so they wind down side by side and not
  // one after another.
  for (auto& h : relays) h->abort();
  for (auto& h : relays) co_await h->wait();
  if (ended) std::rethrow_exception(ended);
}

// Each step runs only if the one before it worked, so the first error is the one returned. The
// socket listens on the loopback address alone; port 0 lets the system choose.
std::expected<tcp::acceptor, std::error_code> listen_on(std::uint16_t port) {
  tcp::acceptor a(rt::executor());
  std::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  a.open(ep.protocol(), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return a;
}

template <class E>
bool finished(const E& f) {
  return !f.task || f.task->finished();
}

// The key of an upstream's kept lookup.
std::string resolved_key(const Upstream& up) { return fmt::format("{}:{}", up.host, up.port); }

}  // namespace

Forwarders::Forwarders(Adapter adapter, LocalProxy local_proxy, bool kernel_copy)
    : adapter_(std::move(adapter)),
      local_proxy_(std::move(local_proxy)),
      pools_(std::make_shared<RelayPools>(kernel_copy)) {}

rt::Task<Result<std::uint16_t>> Forwarders::start(std::string key, std::vector<Upstream> upstreams,
                                                  ForwarderSettings settings, std::uint16_t requested) {
  if (upstreams.empty()) co_return fail("no upstream");
  // The table stays locked for the whole start, the waits for a busy port included, so two calls
  // with one key cannot both open a forwarder.
  auto table = co_await table_.lock();
  if (auto it = table->find(key); it != table->end()) {
    if (!finished(*it->second)) {
      auto& st = *it->second->state;
      auto list = st.upstreams.lock();
      // A running forwarder keeps its socket, port and connections, and only its list is
      // exchanged. The settings and the requested port of this call have no effect on it.
      if (*list != upstreams) {
        auto cur = st.current.load();
        std::uint64_t next = 0;
        // The upstream in use is looked up in the new list, because its position may have changed:
        // with B current in {A, B} and a new list {B, C}, the index goes from 1 to 0. If it is no
        // longer listed, the first one is used.
        if (cur < list->size()) {
          for (std::size_t i = 0; i < upstreams.size(); ++i)
            if (upstreams[i] == (*list)[cur]) {
              next = i;
              break;
            }
        }
        *list = std::move(upstreams);
        st.current.store(next);
        // Kept lookups go with the upstreams that leave the list.
        auto kept = st.resolved.lock();
        // The key is made of host and port without the address, so a lookup stays as long as any
        // upstream in the new list has the same name and port.
        std::erase_if(*kept, [&](const auto& e) {
          return std::none_of(list->begin(), list->end(), [&](const Upstream& u) { return resolved_key(u) == e.first; });
        });
      }
      co_return st.port;
    }
    table->erase(it);
  }
  std::optional<tcp::acceptor> acc;
  if (requested != 0) {
    // A port that was just given up can stay busy for a moment, so it is tried 8 times with 7
    // pauses, about 0.7 s in all. Another error ends the attempts at once.
    for (int attempt = 1; attempt <= 8; ++attempt) {
      auto a = listen_on(requested);
      if (a) {
        acc.emplace(std::move(*a));
        break;
      }
      if (a.error() != std::errc::address_in_use || attempt == 8) break;
      co_await sleep_for(100ms);
    }
  }
  // Reached without a requested port or when that one could not be had. The caller must therefore
  // use the returned port, not the one it asked for.
  if (!acc) {
    auto a = listen_on(0);
    if (!a) co_return fail(a.error().message());
    acc.emplace(std::move(*a));
  }
  auto st = std::make_shared<ForwarderState>();
  st->settings = settings;
  st->created = clock().now();
  // Counted now because the list is moved away in the next step and the log line still needs the
  // number.
  const auto count = upstreams.size();
  *st->upstreams.lock() = std::move(upstreams);
  // Asked from the socket, as the system may have chosen the port.
  st->port = acc->local_endpoint().port();
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(*acc));
  auto fwd = std::make_shared<Entry>();
  fwd->state = st;
  fwd->task = aio::TaskHandle::spawn(accept_loop(acceptor, st, RelayKit{adapter_, local_proxy_, pools_}));
  // Starts the adapter query in the background, so the first connection is less likely to have to
  // wait for it.
  adapter_.warm();
  std::string note = requested != 0 && requested != st->port
                         ? fmt::format("（原来的端口 {} 被占用，换了新端口）", requested)
                         : std::string();
  (*table)[key] = fwd;
  log::info("forward", fmt::format("入口转发器已启动：127.0.0.1:{}，{} 个入口{}", st->port, count, note));
  co_return st->port;
}

rt::Task<void> Forwarders::stop(std::string key) {
  auto table = co_await table_.lock();
  auto it = table->find(key);
  if (it == table->end()) co_return;
  auto fwd = it->second;
  table->erase(it);
  // Waited for with the table locked: a start that follows finds the old socket closed and can
  // take the same port.
  if (fwd->task) co_await fwd->task->abort_and_wait();
  log::info("forward", fmt::format("入口转发器已停止（端口 {}）", fwd->state->port));
}

rt::Task<void> Forwarders::stop_all() {
  auto table = co_await table_.lock();
  auto all = std::move(*table);
  table->clear();
  // Everything is aborted first and waited for afterwards, so the total wait is that of the
  // slowest forwarder, not the sum.
  for (auto& [k, f] : all)
    if (f->task) f->task->abort();
  for (auto& [k, f] : all)
    if (f->task) co_await f->task->wait();
}

rt::Task<std::optional<ForwarderInfo>> Forwarders::info(std::string key) {
  auto table = co_await table_.lock();
  auto it = table->find(key);
  if (it == table->end() || finished(*it->second)) co_return std::nullopt;
  auto& st = *it->second->state;
  co_return ForwarderInfo{st.port, st.active.load(), st.accepted.load(), st.rejected.load(), st.failed.load()};
}

rt::Task<std::vector<std::string>> Forwarders::keys() {
  auto table = co_await table_.lock();
  std::vector<std::string> out;
  for (const auto& [k, f] : *table)
    if (!finished(*f)) out.push_back(k);
  co_return out;
}

// Also returns the state of a forwarder whose task has finished but whose entry is still there, so
// its counts can still be read. running_state leaves those out.
rt::Task<std::shared_ptr<ForwarderState>> Forwarders::state(std::string key) {
  auto table = co_await table_.lock();
  auto it = table->find(key);
  if (it == table->end()) co_return nullptr;
  co_return it->second->state;
}

rt::Task<std::shared_ptr<ForwarderState>> Forwarders::running_state(std::string key) {
  auto table = co_await table_.lock();
  auto it = table->find(key);
  if (it == table->end() || !it->second || finished(*it->second)) co_return nullptr;
  co_return it->second->state;
}

rt::Task<std::optional<std::map<std::string, std::uint64_t>>> Forwarders::failure_stats(std::string key) {
  auto st = co_await state(std::move(key));
  if (!st) co_return std::nullopt;
  co_return st->failures.copy();
}

rt::Task<std::optional<PathSummary>> Forwarders::path_summary(std::string key) {
  auto st = co_await state(std::move(key));
  if (!st) co_return std::nullopt;
  co_return PathSummary{st->active.load(), st->accepted.load(), st->rejected.load(), st->failed.load()};
}

rt::Task<std::optional<std::map<std::string, std::uint64_t>>> Forwarders::path_counts(std::string key) {
  auto st = co_await state(std::move(key));
  if (!st) co_return std::nullopt;
  auto b = st->via_bound.load(), d = st->via_default.load(), p = st->via_proxy.load();
  // With all three counts at 0 there is nothing to report. Otherwise "bound" and "default" are
  // both listed, even at 0, while "proxy" appears only when it was used.
  if (b == 0 && d == 0 && p == 0) co_return std::nullopt;
  std::map<std::string, std::uint64_t> out{{"bound", b}, {"default", d}};
  if (p) out["proxy"] = p;
  co_return out;
}

rt::Task<std::optional<bool>> Forwarders::using_local_proxy(std::string key) {
  auto st = co_await state(std::move(key));
  if (!st) co_return std::nullopt;
  // Both numbers are milliseconds since the forwarder was created. With an age of 5000 and a limit
  // of 65000 the answer is true for another minute; a limit of 0, as reset_paths sets it, gives
  // false.
  co_return st->age_ms() < st->proxy_until_ms.load();
}

// Sends the forwarders back to their first upstream and ends any period on the local proxy. The
// listening sockets are not touched.
rt::Task<void> Forwarders::reset_paths() {
  auto table = co_await table_.lock();
  for (auto& [k, f] : *table) {
    f->state->current.store(0);
    f->state->proxy_until_ms.store(0);
  }
}

// ---- physical adapter -----------------------------------------------------------------
struct Adapter::Shared {
  explicit Shared(Queries q) : queries(std::move(q)) {}
  // An empty index is an answer too: the query found no adapter. That differs from having no
  // IfCache at all, which means that nobody has asked yet.
  struct IfCache {
    std::chrono::steady_clock::time_point at;
    std::optional<std::uint32_t> index;
  };
  const Queries queries;
  rt::Guarded<std::optional<IfCache>> index;
  // Set while a background refresh runs, so a burst of connections starts just one.
  std::atomic<bool> refreshing{false};
  rt::AsyncMutex first_fill;
  // Kept together with the index it was asked for, because a name says nothing about another
  // adapter.
  rt::Guarded<std::optional<std::pair<std::uint32_t, std::string>>> name;
};

Adapter::Queries Adapter::system() {
  return Queries{[] { return platform::query_physical_ifindex(); },
                 [](std::uint32_t index) { return platform::query_adapter_name(index); }};
}

Adapter::Adapter(Queries queries) : s_(std::make_shared<Shared>(std::move(queries))) {}

rt::Task<std::optional<std::uint32_t>> Adapter::refresh() const {
  // This copy keeps the shared part alive while the query runs, even if the Adapter it was called
  // on is gone.
  auto s = s_;
  auto job = [s] { return s->queries.index(); };
  std::optional<std::uint32_t> r;
  try {
    r = co_await rt::blocking(std::move(job));
  } catch (...) {
    // A failed query is stored like one that found nothing, so it is not repeated for each
    // connection.
    r.reset();
  }
  *s->index.lock() = Shared::IfCache{clock().now(), r};
  co_return r;
}

// The member coroutines work on a copy of the handle: the caller's may be gone by the time
// they resume.
rt::Task<std::optional<std::uint32_t>> Adapter::index() const {
  const Adapter self = *this;
  auto& s = *self.s_;
  if (auto c = s.index.copy()) {
    // An answer younger than 15 s is used as it is. An older one is still returned at once, and
    // one refresh is started for the callers to come: at 20 s this caller gets the old index
    // without waiting.
    if (clock().now() - c->at < 15s) co_return c->index;
    if (!s.refreshing.exchange(true)) {
      // The handle is a parameter and not a capture: parameters are copied into the coroutine's
      // frame, while the captures would be gone with the lambda at the end of this statement.
      rt::spawn([](Adapter a) -> rt::Task<void> {
        (void)co_await a.refresh();
        a.s_->refreshing.store(false);
      }(self));
    }
    co_return c->index;
  }
  auto held = co_await s.first_fill.lock();
  // Callers that come before the first answer queue at the mutex. Whoever gets in after the first
  // one finds the cache filled here and does not ask again.
  if (auto c = s.index.copy()) co_return c->index;
  co_return co_await self.refresh();
}

rt::Task<std::optional<std::string>> Adapter::name() const {
  const Adapter self = *this;
  auto s = self.s_;
  auto idx = co_await self.index();
  if (!idx) co_return std::nullopt;
  // The kept name counts only for the present index; after a change of adapter it is asked for
  // again.
  if (auto c = s->name.copy(); c && c->first == *idx) co_return c->second;
  auto i = *idx;
  auto job = [s, i] { return s->queries.name(i); };
  std::optional<std::string> name;
  try {
    name = co_await rt::blocking(std::move(job));
  } catch (...) {
    co_return std::nullopt;
  }
  // An empty result is not kept, so the next call tries again.
  if (name) *s->name.lock() = std::make_pair(i, *name);
  co_return name;
}

void Adapter::warm() const {
  rt::spawn([](Adapter self) -> rt::Task<void> { (void)co_await self.index(); }(*this));
}

// ---- one upstream connection ------------------------------------------------------------
namespace {

// An address to try, with a mark for those that order_resolved considers made up and puts last.
struct Candidate {
  tcp::endpoint ep;
  bool made_up = false;
};

// Compares the first `bits` bits. For 0xAC1F0001 and the net 0xAC100000 with 12 bits, both sides
// give 0xAC1 and match. `bits` must be from 1 to 32, since a shift by 32 is undefined.
bool in_v4(std::uint32_t a, std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); }

// True for addresses that are left to the system's routing: made-up ones and those in local
// ranges, which may be reachable by a way other than the physical adapter.
bool ordinary_only(const Candidate& c) {
  if (c.made_up) return true;
  auto a = c.ep.address();
  if (a.is_v4()) {
    auto v = a.to_v4().to_uint();
    return in_v4(v, 0x0A000000, 8) || in_v4(v, 0x7F000000, 8) || in_v4(v, 0xAC100000, 12) ||
           in_v4(v, 0xC0A80000, 16) || in_v4(v, 0xA9FE0000, 16) || v == 0;
  }
  auto b = a.to_v6().to_bytes();
  // The masks let through a range and not one value: the first takes both 0xfc and 0xfd, the last
  // takes second bytes from 0x80 to 0xbf.
  return a.to_v6().is_unspecified() || a.is_loopback() || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

bool loopback_ep(const tcp::endpoint& ep) {
  auto a = ep.address();
  return a.is_v4() ? (a.to_v4().to_uint() >> 24) == 127 : a.is_loopback();
}

}  // namespace

rt::Task<Result<tcp::socket>> connect_via_interface(tcp::endpoint ep, std::uint32_t ifindex) {
  tcp::socket s(co_await asio::this_coro::executor);
  std::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) co_return fail(io_error(ec));
  // Must come after open, which creates the handle, and before the connect, which fixes the way
  // out. A result other than 0 is a system error number.
  if (int e = platform::pin_socket_to_interface(s.native_handle(), ifindex, ep.address().is_v6()))
    co_return fail(io_error(std::error_code(e, std::system_category())));
  auto [cec] = co_await s.async_connect(ep, asio::experimental::as_tuple(asio::use_awaitable));
  if (cec) co_return fail(io_error(cec));
  co_return std::move(s);
}

namespace {

// Resolved addresses in the order they are tried: IPv4, IPv6, then made-up ones.
std::vector<Candidate> order_resolved(const std::vector<tcp::endpoint>& eps) {
  std::vector<Candidate> v4, v6, fake;
  for (const auto& ep : eps) {
    if (ep.address().is_v4()) {
      // The first 15 bits decide, so 0xC6120000 to 0xC613FFFF count as made up: 0xC6130001 and the
      // net both give 0x6309 after the shift by 17.
      if (in_v4(ep.address().to_v4().to_uint(), 0xC6120000, 15)) fake.push_back({ep, true});
      else v4.push_back({ep, false});
    } else {
      v6.push_back({ep, false});
    }
  }
  for (auto* g : {&v6, &fake}) v4.insert(v4.end(), g->begin(), g->end());
  return v4;
}

// The addresses of the upstream's name: a literal as it is, else the forwarder's kept
// lookup, else a lookup (kept when there is a forwarder). Empty: the lookup failed.
rt::Task<std::vector<tcp::endpoint>> upstream_addresses(const Upstream& up, const std::shared_ptr<ForwarderState>& st) {
  std::error_code ec;
  auto literal = asio::ip::make_address(up.host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, up.port)};
  const std::string key = resolved_key(up);
  if (st) {
    auto kept = st->resolved.lock();
    if (auto it = kept->find(key); it != kept->end()) {
      std::vector<tcp::endpoint> eps;
      // The kept texts have no port, so it is added from the upstream again.
      for (const auto& a : it->second) eps.emplace_back(asio::ip::make_address(a, ec), up.port);
      co_return eps;
    }
  }
  // A lookup that hangs must not hold the caller past its own limit or its cancel.
  auto lookup = dns::resolve(up.host, up.port);
  auto results = co_await std::move(lookup);
  std::vector<tcp::endpoint> eps;
  // Repeated addresses are dropped, so that a dead one does not cost its waiting time twice.
  if (results)
    for (const tcp::endpoint& ep : *results)
      if (std::find(eps.begin(), eps.end(), ep) == eps.end()) eps.push_back(ep);
  if (st) {
    st->lookups.fetch_add(1);
    // A failed lookup is counted but not kept, so the next connection asks again.
    if (!eps.empty()) {
      std::vector<std::string> texts;
      for (const auto& ep : eps) texts.push_back(ep.address().to_string());
      (*st->resolved.lock())[key] = std::move(texts);
    }
  }
  co_return eps;
}

}  // namespace

rt::Task<Result<Connected>> connect_upstream(Adapter adapter, Upstream up, std::uint16_t own_port,
                                             std::shared_ptr<ForwarderState> st) {
  std::optional<Error> last;
  // One address: through the physical adapter when it is public, else (or when that fails)
  // by the system's own routing.
  auto attempt = [&](Candidate c) -> rt::Task<std::optional<Connected>> {
    // Connecting to the forwarder's own port would make it accept its own connection and start the
    // same again without end.
    if (loopback_ep(c.ep) && c.ep.port() == own_port) co_return std::nullopt;
    if (!ordinary_only(c)) {
      if (auto idx = co_await adapter.index()) {
        auto pinned = connect_via_interface(c.ep, *idx);
        // The attempt through the adapter gets 2.5 s. A refusal or timeout is not reported, as the
        // same address is then tried by the system's routing.
        auto r = co_await aio::within(std::move(pinned), 2500ms);
        if (r && *r) co_return Connected{std::move(**r), "bound"};
      }
    }
    // A new socket, because the earlier one was tied to the adapter.
    tcp::socket s(co_await asio::this_coro::executor);
    auto [cec] = co_await s.async_connect(c.ep, asio::experimental::as_tuple(asio::use_awaitable));
    if (!cec) co_return Connected{std::move(s), "default"};
    // Holds the error of the latest attempt by the system's routing, which is what the caller sees
    // if nothing answers.
    last = io_error(cec);
    co_return std::nullopt;
  };

  // The known address first: the name is looked up only when it does not answer.
  std::optional<tcp::endpoint> known;
  std::error_code ec;
  if (!up.addr.empty()) {
    auto a = asio::ip::make_address(up.addr, ec);
    // An address that cannot be parsed is ignored, and the connection goes on with the name.
    if (!ec) {
      known = tcp::endpoint(a, up.port);
      auto first = attempt(Candidate{*known, false});
      if (auto got = co_await std::move(first)) co_return std::move(*got);
    }
  }
  auto lookup = upstream_addresses(up, st);
  const auto eps = co_await std::move(lookup);
  // A failed lookup is the reported cause only when there was no known address. Otherwise the loop
  // below has nothing to do and the error of the known address is returned.
  if (eps.empty() && !known) co_return fail(dns_error());
  for (const auto& c : order_resolved(eps)) {
    // The known address has just been tried and is not given a second turn.
    if (known && c.ep == *known) continue;
    auto next = attempt(c);
    if (auto got = co_await std::move(next)) co_return std::move(*got);
  }
  // None of the name's addresses answered: the next connection looks it up again.
  if (st && !eps.empty()) st->resolved.lock()->erase(resolved_key(up));
  if (last) co_return fail(*last);
  // Reached when no attempt left an error, for example when the one address was the forwarder's
  // own port.
  co_return fail("no usable address");
}

}  // namespace pexil::net
