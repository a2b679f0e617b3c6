/*
 * Resolves a host and port to TCP endpoints without holding the awaiting thread, and lets callers
 * asking for the same pair at the same time share one lookup. resolve() answers a literal address
 * at once; otherwise join() finds or starts a flight, whose blocking lookup runs on the pool. The
 * job stores the answer, takes the flight off the map and wakes the waiters. Nothing is cached
 * beyond that, so a later call looks up afresh.
 */
#include "pexil/base/dns.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "pexil/base/clock.hpp"

namespace pexil::dns {

namespace {

using asio::ip::tcp;
using Wake = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

// One run of the resolver and everyone waiting for its answer.
struct Flight {
  std::mutex mu;
  // Set once, under mu. A caller that finds it set does not join the waiters.
  std::optional<Result<Endpoints>> answer;
  std::vector<std::shared_ptr<Wake>> waiters;
};

using Key = std::pair<std::string, std::uint16_t>;

// Guards the map and g_lookup. It is never held together with a flight's mu, so the two have no
// lock order to keep.
std::mutex g_mu;
std::map<Key, std::shared_ptr<Flight>> g_flights;
Lookup g_lookup;

Result<Endpoints> system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return fail(std::string(kLookupFailed));
  Endpoints out;
  for (const addrinfo* a = res; a; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || !a->ai_addr) continue;
    tcp::endpoint ep;
    // An address larger than the endpoint's storage would overrun it in the copy below.
    if (a->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return fail(std::string(kLookupFailed));
  return out;
}

// The flight to wait on: one under way for the same key, or a new one with its lookup
// posted to the pool. None when too many lookups already hold blocking threads.
std::shared_ptr<Flight> join(const std::string& host, std::uint16_t port) {
  Key key{host, port};
  Lookup lookup;
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard<std::mutex> l(g_mu);
    if (auto it = g_flights.find(key); it != g_flights.end()) return it->second;
    // Checked after the search, so joining a lookup under way works even at the limit.
    if (g_flights.size() >= kMaxLookups) return nullptr;
    flight = std::make_shared<Flight>();
    g_flights.emplace(key, flight);
    lookup = g_lookup ? g_lookup : Lookup(&system_lookup);
  }
  rt::post_blocking([flight, key, lookup = std::move(lookup)] {
    // Starts as a failure so that a lookup that throws still leaves an answer and its waiters are
    // woken.
    Result<Endpoints> r = fail(std::string(kLookupFailed));
    try {
      r = lookup(key.first, key.second);
    } catch (...) {
    }
    std::vector<std::shared_ptr<Wake>> waiters;
    {
      std::lock_guard<std::mutex> l(flight->mu);
      // Stored before the flight leaves the map: a caller that still finds it there reads the
      // answer instead of waiting for a wake.
      flight->answer = std::move(r);
      waiters.swap(flight->waiters);
    }
    {
      std::lock_guard<std::mutex> l(g_mu);
      if (auto it = g_flights.find(key); it != g_flights.end() && it->second == flight) g_flights.erase(it);
    }
    for (auto& w : waiters) w->try_send(std::error_code(), true);
  });
  return flight;
}

}  // namespace

// The limit bounds this caller's wait, not the lookup. With a limit of 2 s and a lookup of 5 s it
// fails after 2 s, yet the flight runs on and serves others who joined.
rt::Task<Result<Endpoints>> resolve(std::string host, std::uint16_t port, std::chrono::nanoseconds limit) {
  std::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return Endpoints{tcp::endpoint(literal, port)};

  const std::shared_ptr<Flight> flight = join(host, port);
  if (!flight) co_return fail(std::string(kLookupFailed));
  const auto ex = co_await asio::this_coro::executor;
  // Room for one message keeps a wake that is sent before the receive below has started.
  auto wake = std::make_shared<Wake>(ex, 1);
  {
    std::lock_guard<std::mutex> l(flight->mu);
    // Checking and registering under one lock leaves no gap in which the answer could arrive
    // unnoticed.
    if (flight->answer) co_return *flight->answer;
    flight->waiters.push_back(wake);
  }
  try {
    using namespace asio::experimental::awaitable_operators;
    auto answered = wake->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    auto timer = clock().sleep(limit);
    auto race = std::move(answered) || std::move(timer);
    (void)co_await std::move(race);
  } catch (const std::exception&) {
    // Cancelled from outside: whoever cancelled does not look at the result.
  }
  std::lock_guard<std::mutex> l(flight->mu);
  // The stored answer decides, not which side won the race, so one arriving just as the time runs
  // out is still used.
  if (flight->answer) co_return *flight->answer;
  std::erase(flight->waiters, wake);
  co_return fail(std::string(kLookupFailed));
}

std::size_t lookups_running() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_flights.size();
}

void set_lookup(Lookup fn) {
  std::lock_guard<std::mutex> l(g_mu);
  // Affects only flights started later; an empty function brings back the system resolver.
  g_lookup = std::move(fn);
}

}  // namespace pexil::dns
