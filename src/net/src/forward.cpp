// The entry forwarder table, its accept loop, and how one upstream connection is made.
#include <fmt/format.h>
#include <sys/socket.h>

#include <asio/connect.hpp>

#include "aio.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/net/route_state.hpp"
#include "pexil/net/forward_io.hpp"
#include "pexil/net/netprobe.hpp"
#include "pexil/platform/netif.hpp"

namespace pexil::forward {

using namespace std::chrono_literals;
using asio::ip::tcp;
using net::Forwarder;

std::string Upstream::display() const {
  std::string s = fmt::format("{}:{}", host, port);
  if (!addr.empty()) s += "@" + addr;
  return s;
}

Upstream from_entry(const UpstreamEntry& e) { return Upstream{e.host, e.ip, e.port}; }

std::uint64_t ForwarderState::age_ms() const {
  auto d = clock().now() - created;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// ---- accept loop ----------------------------------------------------------------------
namespace {

struct Permit {
  explicit Permit(std::shared_ptr<ForwarderState> s) : st(std::move(s)) {}
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { st->permits.fetch_sub(1); }
  std::shared_ptr<ForwarderState> st;
};

bool is_loopback(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return (asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_uint() >> 24) == 127;
  return a.is_loopback();
}

rt::Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<ForwarderState> st) {
  std::vector<std::shared_ptr<net::aio::TaskHandle>> relays;
  std::exception_ptr ended;
  try {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      std::erase_if(relays, [](const auto& h) { return h->finished(); });
      if (ec == asio::error::operation_aborted) throw std::system_error(ec);
      if (ec) {
        co_await sleep_for(100ms);
        continue;
      }
      std::error_code pec;
      auto peer = sock.remote_endpoint(pec);
      if (pec || !is_loopback(peer.address())) continue;  // closed by going out of scope
      if (st->permits.fetch_add(1) >= st->settings.max_connections) {
        st->permits.fetch_sub(1);
        st->rejected.fetch_add(1);
        continue;
      }
      st->accepted.fetch_add(1);
      auto permit = std::make_shared<Permit>(st);
      relays.push_back(net::aio::TaskHandle::spawn(relay_connection(std::move(sock), permit, st)));
    }
  } catch (...) {
    ended = std::current_exception();
  }
  // Stopping the forwarder cuts every relayed connection.
  std::error_code ignore;
  acceptor->close(ignore);
  for (auto& h : relays) h->abort();
  for (auto& h : relays) co_await h->wait();
  if (ended) std::rethrow_exception(ended);
}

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

bool finished(const Forwarder& f) { return !f.task || f.task->finished(); }

}  // namespace

rt::Task<Result<std::uint16_t>> start_entry_forwarder(AppState& app, std::string key, std::vector<Upstream> upstreams,
                                                      ForwarderSettings settings, std::uint16_t requested) {
  if (upstreams.empty()) co_return fail("no upstream");
  auto table = co_await net::routes(app).forwarders.lock();
  if (auto it = table->find(key); it != table->end()) {
    if (!finished(*it->second)) {
      auto& st = *it->second->state;
      auto list = st.upstreams.lock();
      if (*list != upstreams) {
        auto cur = st.current.load();
        std::uint64_t next = 0;
        if (cur < list->size()) {
          for (std::size_t i = 0; i < upstreams.size(); ++i)
            if (upstreams[i] == (*list)[cur]) {
              next = i;
              break;
            }
        }
        *list = std::move(upstreams);
        st.current.store(next);
      }
      co_return st.port;
    }
    table->erase(it);
  }
  std::optional<tcp::acceptor> acc;
  if (requested != 0) {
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
  if (!acc) {
    auto a = listen_on(0);
    if (!a) co_return fail(a.error().message());
    acc.emplace(std::move(*a));
  }
  auto st = std::make_shared<ForwarderState>();
  st->settings = settings;
  st->created = clock().now();
  const auto count = upstreams.size();
  *st->upstreams.lock() = std::move(upstreams);
  st->port = acc->local_endpoint().port();
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(*acc));
  auto fwd = std::make_shared<Forwarder>();
  fwd->state = st;
  fwd->task = net::aio::TaskHandle::spawn(accept_loop(acceptor, st));
  warm_physical_ifindex();
  std::string note = requested != 0 && requested != st->port
                         ? fmt::format("（原来的端口 {} 被占用，换了新端口）", requested)
                         : std::string();
  logbuf::info("forward", fmt::format("入口转发器已启动：127.0.0.1:{}，{} 个入口{}", st->port, count, note));
  (*table)[key] = fwd;
  co_return st->port;
}

rt::Task<void> stop_entry_forwarder(AppState& app, std::string key) {
  auto table = co_await net::routes(app).forwarders.lock();
  auto it = table->find(key);
  if (it == table->end()) co_return;
  auto fwd = it->second;
  table->erase(it);
  if (fwd->task) co_await fwd->task->abort_and_wait();
  logbuf::info("forward", fmt::format("入口转发器已停止（端口 {}）", fwd->state->port));
}

rt::Task<void> stop_all_forwarders(AppState& app) {
  auto table = co_await net::routes(app).forwarders.lock();
  auto all = std::move(*table);
  table->clear();
  for (auto& [k, f] : all)
    if (f->task) f->task->abort();
  for (auto& [k, f] : all)
    if (f->task) co_await f->task->wait();
}

rt::Task<std::optional<ForwarderInfo>> forwarder_info(AppState& app, std::string key) {
  auto table = co_await net::routes(app).forwarders.lock();
  auto it = table->find(key);
  if (it == table->end() || finished(*it->second)) co_return std::nullopt;
  auto& st = *it->second->state;
  co_return ForwarderInfo{st.port, st.active.load(), st.accepted.load(), st.rejected.load(), st.failed.load()};
}

rt::Task<std::vector<std::string>> forwarder_keys(AppState& app) {
  auto table = co_await net::routes(app).forwarders.lock();
  std::vector<std::string> out;
  for (const auto& [k, f] : *table)
    if (!finished(*f)) out.push_back(k);
  co_return out;
}

rt::Task<std::shared_ptr<ForwarderState>> forwarder_state(AppState& app, std::string key) {
  auto table = co_await net::routes(app).forwarders.lock();
  auto it = table->find(key);
  if (it == table->end()) co_return nullptr;
  co_return it->second->state;
}

rt::Task<std::optional<std::map<std::string, std::uint64_t>>> failure_stats(AppState& app, std::string key) {
  auto st = co_await forwarder_state(app, std::move(key));
  if (!st) co_return std::nullopt;
  co_return st->failures.copy();
}

rt::Task<std::optional<PathSummary>> path_summary(AppState& app, std::string key) {
  auto st = co_await forwarder_state(app, std::move(key));
  if (!st) co_return std::nullopt;
  co_return PathSummary{st->active.load(), st->accepted.load(), st->rejected.load(), st->failed.load()};
}

rt::Task<std::optional<std::map<std::string, std::uint64_t>>> path_counts(AppState& app, std::string key) {
  auto st = co_await forwarder_state(app, std::move(key));
  if (!st) co_return std::nullopt;
  auto b = st->via_bound.load(), d = st->via_default.load(), p = st->via_proxy.load();
  if (b == 0 && d == 0 && p == 0) co_return std::nullopt;
  std::map<std::string, std::uint64_t> out{{"bound", b}, {"default", d}};
  if (p) out["proxy"] = p;
  co_return out;
}

rt::Task<std::optional<bool>> using_local_proxy(AppState& app, std::string key) {
  auto st = co_await forwarder_state(app, std::move(key));
  if (!st) co_return std::nullopt;
  co_return st->age_ms() < st->proxy_until_ms.load();
}

rt::Task<void> reset_paths(AppState& app) {
  auto table = co_await net::routes(app).forwarders.lock();
  for (auto& [k, f] : *table) {
    f->state->current.store(0);
    f->state->proxy_until_ms.store(0);
  }
}

// ---- physical adapter -----------------------------------------------------------------
namespace {
struct IfCache {
  std::chrono::steady_clock::time_point at;
  std::optional<std::uint32_t> index;
};
rt::Guarded<std::optional<IfCache>> g_if_cache;
std::atomic<bool> g_refreshing{false};
rt::AsyncMutex g_first_fill;
rt::Guarded<std::optional<std::pair<std::uint32_t, std::string>>> g_name_cache;
struct AdapterQueries {
  std::function<std::optional<std::uint32_t>()> index;
  std::function<std::optional<std::string>(std::uint32_t)> name;
};
rt::Guarded<AdapterQueries> g_queries;

std::optional<std::uint32_t> query_physical_ifindex() {
  auto q = g_queries.copy();
  return q.index ? q.index() : platform::query_physical_ifindex();
}
std::optional<std::string> query_adapter_name(std::uint32_t index) {
  auto q = g_queries.copy();
  return q.name ? q.name(index) : platform::query_adapter_name(index);
}
}  // namespace

void set_adapter_queries_for_tests(std::function<std::optional<std::uint32_t>()> index,
                                   std::function<std::optional<std::string>(std::uint32_t)> name) {
  *g_queries.lock() = AdapterQueries{std::move(index), std::move(name)};
}

void reset_adapter_caches_for_tests() {
  g_if_cache.lock()->reset();
  g_name_cache.lock()->reset();
}

rt::Task<std::optional<std::uint32_t>> refresh_physical_ifindex() {
  auto job = [] { return query_physical_ifindex(); };
  std::optional<std::uint32_t> r;
  try {
    r = co_await rt::blocking(std::move(job));
  } catch (...) {
    r.reset();
  }
  *g_if_cache.lock() = IfCache{clock().now(), r};
  co_return r;
}

rt::Task<std::optional<std::uint32_t>> physical_ifindex() {
  if (auto c = g_if_cache.copy()) {
    if (clock().now() - c->at < 15s) co_return c->index;
    if (!g_refreshing.exchange(true)) {
      rt::spawn([]() -> rt::Task<void> {
        (void)co_await refresh_physical_ifindex();
        g_refreshing.store(false);
      }());
    }
    co_return c->index;
  }
  auto held = co_await g_first_fill.lock();
  if (auto c = g_if_cache.copy()) co_return c->index;
  co_return co_await refresh_physical_ifindex();
}

rt::Task<std::optional<std::string>> physical_adapter_name() {
  auto idx = co_await physical_ifindex();
  if (!idx) co_return std::nullopt;
  if (auto c = g_name_cache.copy(); c && c->first == *idx) co_return c->second;
  auto i = *idx;
  auto job = [i] { return query_adapter_name(i); };
  std::optional<std::string> name;
  try {
    name = co_await rt::blocking(std::move(job));
  } catch (...) {
    co_return std::nullopt;
  }
  if (name) *g_name_cache.lock() = std::make_pair(i, *name);
  co_return name;
}

void warm_physical_ifindex() {
  rt::spawn([]() -> rt::Task<void> { (void)co_await physical_ifindex(); }());
}

// ---- one upstream connection ------------------------------------------------------------
namespace {

struct Candidate {
  tcp::endpoint ep;
  bool made_up = false;
};

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); }

bool ordinary_only(const Candidate& c) {
  if (c.made_up) return true;
  auto a = c.ep.address();
  if (a.is_v4()) {
    auto v = a.to_v4().to_uint();
    return in_v4(v, 0x0A000000, 8) || in_v4(v, 0x7F000000, 8) || in_v4(v, 0xAC100000, 12) ||
           in_v4(v, 0xC0A80000, 16) || in_v4(v, 0xA9FE0000, 16) || v == 0;
  }
  auto b = a.to_v6().to_bytes();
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
  if (ec) co_return fail(netprobe::io_error(ec));
  if (int e = platform::pin_socket_to_interface(s.native_handle(), ifindex, ep.address().is_v6()))
    co_return fail(netprobe::io_error(std::error_code(e, std::system_category())));
  auto [cec] = co_await s.async_connect(ep, asio::experimental::as_tuple(asio::use_awaitable));
  if (cec) co_return fail(netprobe::io_error(cec));
  co_return std::move(s);
}

rt::Task<Result<Connected>> connect_upstream(Upstream up, std::uint16_t own_port) {
  std::vector<Candidate> cands;
  std::error_code ec;
  if (!up.addr.empty()) {
    auto a = asio::ip::make_address(up.addr, ec);
    if (!ec) cands.push_back({tcp::endpoint(a, up.port), false});
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(up.host, std::to_string(up.port),
                                                        asio::experimental::as_tuple(asio::use_awaitable));
  if (rec && cands.empty()) co_return fail(netprobe::dns_error());
  if (!rec) {
    std::vector<Candidate> v4, v6, fake;
    for (const auto& r : results) {
      tcp::endpoint ep = r.endpoint();
      bool dup = std::any_of(cands.begin(), cands.end(), [&](const Candidate& c) { return c.ep == ep; }) ||
                 std::any_of(v4.begin(), v4.end(), [&](const Candidate& c) { return c.ep == ep; }) ||
                 std::any_of(v6.begin(), v6.end(), [&](const Candidate& c) { return c.ep == ep; }) ||
                 std::any_of(fake.begin(), fake.end(), [&](const Candidate& c) { return c.ep == ep; });
      if (dup) continue;
      if (ep.address().is_v4()) {
        if (in_v4(ep.address().to_v4().to_uint(), 0xC6120000, 15)) fake.push_back({ep, true});
        else v4.push_back({ep, false});
      } else {
        v6.push_back({ep, false});
      }
    }
    for (auto* g : {&v4, &v6, &fake}) cands.insert(cands.end(), g->begin(), g->end());
  }
  std::optional<Error> last;
  for (const auto& c : cands) {
    if (loopback_ep(c.ep) && c.ep.port() == own_port) continue;
    if (!ordinary_only(c)) {
      if (auto idx = co_await physical_ifindex()) {
        auto pinned = connect_via_interface(c.ep, *idx);
        auto r = co_await net::aio::within(std::move(pinned), 2500ms);
        if (r && *r) co_return Connected{std::move(**r), "bound"};
      }
    }
    tcp::socket s(co_await asio::this_coro::executor);
    auto [cec] = co_await s.async_connect(c.ep, asio::experimental::as_tuple(asio::use_awaitable));
    if (!cec) co_return Connected{std::move(s), "default"};
    last = netprobe::io_error(cec);
  }
  if (last) co_return fail(*last);
  co_return fail("no usable address");
}

}  // namespace pexil::forward
