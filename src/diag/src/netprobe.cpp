// The hop probes toward one gateway entry and the hops they make.
#include "pexil/diag/netprobe.hpp"

#include <net/if.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>

#include "diag_internal.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/platform/desktop.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/text.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/net/forward_io.hpp"

namespace pexil::diag {

using asio::ip::tcp;
using Instant = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

namespace {

// Longest waits for each step. In run_probes the lookup, the connects and the handshake follow one
// another, so a gateway given by name can take about 3 + 3 + 4 = 10 s; the reach tests run beside
// the connects and add nothing.
constexpr auto kLookupLimit = 3s;
constexpr auto kConnectLimit = 3000ms;
constexpr auto kReachLimit = 1500ms;
constexpr auto kHandshakeLimit = 4s;

// Truncates to whole milliseconds (1.9 ms gives 1). Zero or negative durations give 0, and values
// too large for 32 bits stop at UINT32_MAX instead of wrapping.
std::uint32_t whole_ms(std::chrono::steady_clock::duration d) {
  if (d.count() <= 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > static_cast<std::int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<std::uint32_t>(ms);
}
std::uint32_t ms_since(Instant t0) { return whole_ms(clock().now() - t0); }

// Blocks in getaddrinfo, so it must run off the event loop; lookup_timeout hands it to
// rt::blocking. AF_UNSPEC asks for both IPv4 and IPv6, and SOCK_STREAM avoids getting the same
// address once for each socket type.
Result<std::vector<asio::ip::address>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const auto service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) return fail(::gai_strerror(rc));
  std::vector<asio::ip::address> out;
  for (auto* a = res; a; a = a->ai_next) {
    tcp::endpoint ep;
    // The size check has to come before the memcpy, which writes into the endpoint's fixed
    // storage. An entry that does not fit is skipped and the rest are still used.
    if (a->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.push_back(ep.address());
  }
  ::freeaddrinfo(res);
  return out;
}

// Accepts only an IPv4 literal and a nonzero port, split at the last colon. Host names, an empty
// setting or a missing port give nullopt, which reach_test turns into false.
std::optional<tcp::endpoint> reach_endpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::error_code ec;
  auto a = asio::ip::make_address_v4(text.substr(0, colon), ec);
  auto port = text::parse_port(std::string_view(text).substr(colon + 1));
  if (ec || !port || *port == 0) return std::nullopt;
  return tcp::endpoint(a, *port);
}

// A bounded connect and how long it took, with its stream when it connected.
struct Timed {
  // When performed is false the code is empty too, so performed must be read before an empty code
  // is taken as success.
  ConnectOutcome outcome;
  std::optional<tcp::socket> stream;
};

// Turns the end of a connect into the form hops_of reads: success has ms and no code, failure has
// a code and no ms, and Unavailable has neither and counts as not performed.
Timed timed_outcome(ConnectEnd end, Instant t0) {
  Timed t;
  t.outcome.performed = end.state != ConnectState::Unavailable;
  switch (end.state) {
    case ConnectState::Connected:
      t.outcome.ms = ms_since(t0);
      t.stream = std::move(end.stream);
      break;
    case ConnectState::TimedOut: t.outcome.code = "timeout"; break;
    case ConnectState::Failed: t.outcome.code = std::string(io_error_kind(end.error)); break;
    case ConnectState::Unavailable: break;
  }
  return t;
}

// The clock starts before the deadline is made, so the reported time covers the whole attempt.
// This connect follows the default route, unlike timed_bypass.
rt::Task<Timed> timed_plain(tcp::endpoint to) {
  const auto t0 = clock().now();
  auto pending = connect_timeout(to, kConnectLimit);
  auto end = co_await connect_addr(std::move(pending));
  co_return timed_outcome(std::move(end), t0);
}

// Same measure for a connect bound to the adapter. Finding the adapter's index happens inside the
// awaited call, so it counts in the time as well.
rt::Task<Timed> timed_bypass(net::Adapter adapter, tcp::endpoint to) {
  const auto t0 = clock().now();
  auto pending = connect_bypass_timeout(to, kConnectLimit);
  auto end = co_await connect_bypass_addr(std::move(adapter), std::move(pending));
  co_return timed_outcome(std::move(end), t0);
}

// Returns the error as a value instead of throwing. The race in tls_probe needs this: the ||
// operator waits for the first operand that succeeds, so a handshake that threw would leave the
// probe waiting for the sleep. The stream is held by reference and must outlive the task.
rt::Task<std::error_code> tls_handshake(asio::ssl::stream<tcp::socket>& tls) {
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                           asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec;
}

bool is_ip_text(std::string_view s) {
  std::error_code ec;
  (void)asio::ip::make_address(s, ec);
  return !ec;
}

// Handshakes over an already connected socket, which it takes over and closes. Setup problems,
// such as an invalid name, end as "other" before anything is sent; otherwise the result is a time,
// "timeout" or a kind from tls_error_kind.
rt::Task<ConnectOutcome> tls_probe(tcp::socket sock, std::string sni, std::string ca_file) {
  using namespace asio::experimental::awaitable_operators;
  ConnectOutcome out;
  out.performed = true;
  std::optional<asio::ssl::context> ctx;
  if (valid_server_name(sni)) {
    try {
      ctx.emplace(asio::ssl::context::tls_client);
    } catch (const std::exception&) {
      ctx.reset();
    }
  }
  // An empty ctx means the name was refused or the context could not be created. The short circuit
  // keeps ctx from being dereferenced in that case. TLS 1.2 is the oldest version offered.
  if (!ctx || SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    out.code = "other";
    co_return out;
  }
  std::error_code ignore;
  // The public roots this computer trusts, and the extra anchors of the deployment (tests).
  ctx->set_default_verify_paths(ignore);
  // Adds to the default roots and does not replace them. Errors from loading either set are
  // dropped, and a missing root then shows up as a "cert" failure in the handshake.
  if (!ca_file.empty()) ctx->load_verify_file(ca_file, ignore);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  // The stream uses the context, so ctx is declared first and destroyed last.
  asio::ssl::stream<tcp::socket> tls(std::move(sock), *ctx);
  tls.set_verify_callback(asio::ssl::host_name_verification(sni));
  // The server name extension carries host names only, so an IP literal is not sent. The
  // verification callback above still checks the certificate against it.
  if (!is_ip_text(sni) && SSL_set_tlsext_host_name(tls.native_handle(), sni.c_str()) != 1) {
    out.code = "other";
    co_return out;
  }
  const auto t0 = clock().now();
  auto hs = tls_handshake(tls);
  auto limit = clock().sleep(kHandshakeLimit);
  // The first to finish cancels the other. Index 0 is the handshake, with or without an error
  // code, and index 1 is the time limit.
  auto race = std::move(hs) || std::move(limit);
  auto r = co_await std::move(race);
  if (r.index() == 1) {
    out.code = "timeout";
  } else if (const auto ec = std::get<0>(r)) {
    out.code = std::string(tls_error_kind(ec));
  } else {
    out.ms = ms_since(t0);
  }
  // Closes the TCP socket without a TLS shutdown, so the probe does not wait for the peer's
  // answer.
  tls.lowest_layer().close(ignore);
  co_return out;
}

}  // namespace

Sources host_sources(const api::Settings& settings, net::Adapter adapter) {
  Sources src;
  src.adapter = std::move(adapter);
  src.processes = platform::process_names;
  src.desktop_proxy = platform::read_desktop_proxy;
  src.resolve = system_resolve;
  src.ports = proxy_ports();
  src.reach_test_addr = settings.reach_test_addr;
  src.ca_file = settings.ca_file;
  return src;
}

bool in_fake_range(const asio::ip::address& a) {
  if (!a.is_v4()) return false;
  const auto b = a.to_v4().to_bytes();
  return b[0] == 198 && (b[1] == 18 || b[1] == 19);
}

// Passes IP literals and dotted ASCII names. label counts the characters since the last dot:
// "a..b" fails at the second dot with label 0, a trailing dot fails at the final check, and a
// label's 64th character fails the limit of 63.
bool valid_server_name(std::string_view name) {
  if (is_ip_text(name)) return true;
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// Reduces handshake errors to "cert", "reset", "timeout" or "other". An OpenSSL error packs
// several fields into one number, so the reason is extracted before it is compared. A peer that
// closes midway, with eof or a truncated stream, counts as "reset".
std::string_view tls_error_kind(std::error_code ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    const auto reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    return reason == SSL_R_CERTIFICATE_VERIFY_FAILED ? "cert" : "other";
  }
  if (ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) return "reset";
  const auto kind = io_error_kind(ec);
  if (kind == "reset" || kind == "timeout") return kind;
  return "other";
}

rt::Task<Lookup> lookup_timeout(Sources src, std::string host, std::uint16_t port) {
  // The job owns its resolver, host and port, so it refers to nothing in this coroutine's frame if
  // the wait ends first.
  auto job = [resolve = std::move(src.resolve), host = std::move(host), port] { return resolve(host, port); };
  auto work = rt::blocking(std::move(job));
  auto got = co_await diag::detached_within(std::move(work), kLookupLimit);
  Lookup out;
  // An empty outer result means the time ran out, and an empty inner one that the resolver failed.
  // The failure case leaves out.state at its default; run_probes treats everything but Found as a
  // failed lookup.
  if (!got) {
    out.state = LookupState::TimedOut;
  } else if (*got) {
    out.state = LookupState::Found;
    out.addrs = std::move(**got);
  }
  co_return out;
}

// Connects through one adapter instead of the default route. Unavailable means no attempt was
// made, which hops_of must not mistake for a failed connect.
rt::Task<ConnectEnd> connect_bypass(net::Adapter adapter, tcp::endpoint to) {
  ConnectEnd end;
  auto index = co_await adapter.index();
  // A loopback address lives on the loopback interface only: a connect bound to another
  // adapter leaves by it and never arrives, which says nothing of this computer's routes (a
  // gateway on loopback is a local test gateway).
  if (!index || (to.address().is_loopback() && *index != ::if_nametoindex("lo"))) {
    end.state = ConnectState::Unavailable;
    co_return end;
  }
  auto op = net::connect_via_interface(to, *index);
  auto r = co_await std::move(op);
  if (!r) {
    end.state = ConnectState::Failed;
    end.error = std::move(r.error());
    co_return end;
  }
  end.state = ConnectState::Connected;
  end.stream.emplace(std::move(*r));
  co_return end;
}

// The time limit starts running here, not when connect_bypass_addr is awaited.
PendingBypass connect_bypass_timeout(const tcp::endpoint& to, std::chrono::milliseconds limit) {
  auto p = connect_timeout(to, limit);
  return PendingBypass{p.to, p.deadline};
}

rt::Task<ConnectEnd> connect_bypass_addr(net::Adapter adapter, PendingBypass pending) {
  using namespace asio::experimental::awaitable_operators;
  const auto left = time_left(pending.deadline);
  // Without a deadline the connect runs unbounded. With one already passed, the result is TimedOut
  // and no socket is opened.
  if (!left) {
    auto op = connect_bypass(adapter, pending.to);
    co_return co_await std::move(op);
  }
  ConnectEnd end;
  end.state = ConnectState::TimedOut;
  if (left->count() == 0) co_return end;
  auto op = connect_bypass(std::move(adapter), pending.to);
  auto limit = clock().sleep(*left);
  // end is already TimedOut, so only a finished connect replaces it. The adapter lookup is inside
  // the race and uses up the same limit.
  auto race = std::move(op) || std::move(limit);
  auto r = co_await std::move(race);
  if (r.index() == 0) end = std::move(std::get<0>(r));
  co_return end;
}

// Gives false for a missing test address, a timeout, a failure and an unavailable adapter alike.
// Success is a warning sign: hops_of then reports a working gateway connect on the same path as
// "intercepted".
rt::Task<bool> reach_test(Sources src, bool bypass) {
  auto ep = reach_endpoint(src.reach_test_addr);
  if (!ep) co_return false;
  ConnectEnd end;
  if (bypass) {
    auto pending = connect_bypass_timeout(*ep, kReachLimit);
    end = co_await connect_bypass_addr(std::move(src.adapter), std::move(pending));
  } else {
    auto pending = connect_timeout(*ep, kReachLimit);
    end = co_await connect_addr(std::move(pending));
  }
  co_return end.state == ConnectState::Connected;
}

rt::Task<GatewayProbe> run_probes(Sources src, std::string exit_state, std::optional<ProbeTarget> target) {
  using namespace asio::experimental::awaitable_operators;
  GatewayProbe g;
  g.exit_state = std::move(exit_state);
  // Returning here leaves gw_kind empty, which hops_of shows as "no_gateway". The exit state is
  // already set, so the exit hop is still reported.
  if (!target || target->host.empty() || target->port == 0) co_return g;

  asio::ip::address addr;
  std::error_code ec;
  addr = asio::ip::make_address(target->host, ec);
  if (!ec) {
    g.gw_kind = "ip";
    g.dns_code = "skip";
  } else {
    g.gw_kind = "domain";
    const auto t0 = clock().now();
    auto lq = lookup_timeout(src, target->host, target->port);
    auto lookup = co_await std::move(lq);
    // Taken before the result is checked, so a failed lookup reports its time too.
    g.dns_ms = ms_since(t0);
    if (lookup.state != LookupState::Found || lookup.addrs.empty()) {
      g.dns_code = "fail";
      co_return g;
    }
    std::vector<asio::ip::address> ordered;
    for (const auto& a : lookup.addrs)
      if (a.is_v4()) ordered.push_back(a);
    for (const auto& a : lookup.addrs)
      if (!a.is_v4()) ordered.push_back(a);
    const bool all_fake = std::all_of(ordered.begin(), ordered.end(), [](const auto& a) { return in_fake_range(a); });
    g.dns_code = all_fake ? "fake_ip" : "ok";
    // Used when every address is fake. The list cannot be empty, as that case returned above.
    addr = ordered.front();
    for (const auto& a : ordered)
      if (!in_fake_range(a)) {
        addr = a;
        break;
      }
  }
  g.resolved = in_fake_range(addr) ? std::string() : addr.to_string();

  const tcp::endpoint to(addr, target->port);
  auto bypass = timed_bypass(src.adapter, to);
  auto plain = timed_plain(to);
  auto plain_reach = reach_test(src, false);
  auto bypass_reach = reach_test(src, true);
  // Runs all four at once and waits for all of them, so this step lasts as long as the slowest
  // one. The results come back in operand order, which the binding below relies on.
  auto all = std::move(bypass) && std::move(plain) && std::move(plain_reach) && std::move(bypass_reach);
  auto [b, p, pr, br] = co_await std::move(all);
  g.bypass_connect = b.outcome;
  g.plain_connect = p.outcome;
  g.plain_reach = pr;
  g.bypass_reach = br;

  std::optional<tcp::socket> used;
  // The adapter's connection is preferred, the same order hops_of uses to judge the tcp hop.
  if (b.stream) used = std::move(b.stream);
  else if (p.stream) used = std::move(p.stream);
  // The connection not used for the handshake goes now.
  b.stream.reset();
  p.stream.reset();
  const auto sni = std::string(text::trim_unicode(target->sni));
  // With a blank name no handshake is made, which hops_of shows as "no_sni".
  if (used && !sni.empty()) {
    auto hs = tls_probe(std::move(*used), sni, src.ca_file);
    g.handshake = co_await std::move(hs);
  }
  co_return g;
}

// Works from the probe results alone, without I/O. The order of each chain of conditions matters,
// as later branches rely on earlier ones having failed.
Hops hops_of(const GatewayProbe& g) {
  Hops out;
  // dns
  Hop dns{"dns", "", "", std::nullopt};
  if (g.gw_kind.empty()) dns = {"dns", "skip", "no_gateway", std::nullopt};
  else if (g.dns_code == "ok") dns = {"dns", "ok", "ok", g.dns_ms};
  else if (g.dns_code == "fake_ip") dns = {"dns", "warn", "fake_ip", g.dns_ms};
  else if (g.dns_code == "skip") dns = {"dns", "skip", "ip", std::nullopt};
  else dns = {"dns", "fail", "fail", g.dns_ms};

  // tcp
  const auto& bc = g.bypass_connect;
  const auto& pc = g.plain_connect;
  Hop tcp_hop;
  // The adapter's connect decides whenever it was performed: if it fails but the plain one
  // succeeds, the hop is "default_only". The plain result decides alone only when the adapter was
  // unavailable.
  if (g.dns_code == "fail") tcp_hop = {"tcp", "skip", "no_target", std::nullopt};
  else if (bc.performed && !bc.code && g.bypass_reach) tcp_hop = {"tcp", "warn", "intercepted", bc.ms};
  else if (bc.performed && !bc.code) tcp_hop = {"tcp", "ok", "direct", bc.ms};
  else if (bc.performed && pc.performed && !pc.code) tcp_hop = {"tcp", "warn", "default_only", pc.ms};
  else if (bc.performed) tcp_hop = {"tcp", "fail", bc.code.value_or("other"), std::nullopt};
  else if (!pc.performed) tcp_hop = {"tcp", "skip", "no_target", std::nullopt};
  else if (!pc.code && g.plain_reach) tcp_hop = {"tcp", "warn", "intercepted", pc.ms};
  else if (!pc.code) tcp_hop = {"tcp", "ok", "ok", pc.ms};
  else tcp_hop = {"tcp", "fail", *pc.code, std::nullopt};

  // tls
  Hop tls_hop;
  // A "warn" on tcp still means a connection was made, so the handshake result is worth showing.
  if (tcp_hop.level != "ok" && tcp_hop.level != "warn") tls_hop = {"tls", "skip", "no_tcp", std::nullopt};
  else if (!g.handshake.performed) tls_hop = {"tls", "skip", "no_sni", std::nullopt};
  else if (!g.handshake.code) tls_hop = {"tls", "ok", "ok", g.handshake.ms};
  else tls_hop = {"tls", "fail", *g.handshake.code, std::nullopt};

  // exit
  Hop exit_hop{"exit", "skip", "no_report", std::nullopt};
  // A state not listed here keeps the "no_report" default.
  const auto& s = g.exit_state;
  if (s == "up") exit_hop = {"exit", "ok", "up", std::nullopt};
  else if (s == "connecting") exit_hop = {"exit", "warn", "connecting", std::nullopt};
  else if (s == "vm_off") exit_hop = {"exit", "skip", "vm_off", std::nullopt};
  else if (s == "failed" || s == "down") exit_hop = {"exit", "fail", "failed", std::nullopt};
  else if (s == "exit_unreachable" || s == "gateway_unreachable") exit_hop = {"exit", "fail", s, std::nullopt};

  out.hops = {std::move(dns), std::move(tcp_hop), std::move(tls_hop), std::move(exit_hop)};
  // Only the first "fail" counts; "warn" and "skip" are passed over. If dns and exit both fail,
  // stuck is "dns".
  for (const auto& h : out.hops)
    if (h.level == "fail") {
      out.stuck = h.id;
      break;
    }
  return out;
}

}  // namespace pexil::diag
