// The user's own local proxy: finding its ports and tunnelling through it.
#include <fmt/format.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "aio.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/text.hpp"
#include "pexil/net/forward_io.hpp"
#include "pexil/net/netprobe.hpp"
#include "pexil/platform/netif.hpp"

namespace pexil::net {

using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts one leading plus sign and leading zeros. The limit is tested after each digit, so a long
// text stops at the first value above 65535 and never overflows. Zero is a valid result here;
// proxy_server_port rejects it.
std::optional<std::uint16_t> parse_u16(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

struct LocalProxy::Shared {
  struct Found {
    std::chrono::steady_clock::time_point at;
    LocalProxyPorts ports;
  };
  // The last result of detect with its time, shared by copies of the handle and by calls still
  // running. It stays empty until a first search finishes.
  rt::Guarded<std::optional<Found>> found;
};

LocalProxy::LocalProxy() : s_(std::make_shared<Shared>()) {}

Error proxy_error(std::string_view reason) { return Error(fmt::format("proxy: {}", reason)); }

// Returns the third word of the first line that begins with the name: "ProxyEnable REG_DWORD 0x1"
// gives "0x1". If that line has fewer than three words the search ends with nothing, without
// looking at later lines.
std::optional<std::string> registry_value(std::string_view out, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= out.size()) {
    auto nl = out.find('\n', pos);
    std::string_view line = out.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (trim(line).starts_with(name)) {
      std::vector<std::string_view> words;
      std::size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        std::size_t b = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > b) words.push_back(line.substr(b, i - b));
      }
      if (words.size() < 3) return std::nullopt;
      return std::string(words[2]);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> proxy_server_port(std::string_view server) {
  std::size_t pos = 0;
  while (pos <= server.size()) {
    auto semi = server.find(';', pos);
    std::string_view entry = server.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    if (auto eq = entry.rfind('='); eq != std::string_view::npos) entry = entry.substr(eq + 1);
    entry = trim(entry);
    if (auto colon = entry.rfind(':'); colon != std::string_view::npos) {
      // The last colon separates the port, so "[::1]:1080" leaves "[::1]", which matches only once
      // its brackets are gone.
      std::string_view host = entry.substr(0, colon);
      while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
      while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
      if (host == "127.0.0.1" || host == "localhost" || host == "::1") {
        auto port = parse_u16(trim(entry.substr(colon + 1)));
        if (port && *port != 0) return port;
      }
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return std::nullopt;
}

// The port of the system's proxy setting, if it is switched on and points to this computer. The
// settings are read on the blocking pool, and an exception there counts as no proxy, so detect can
// go on with its common ports.
rt::Task<std::optional<std::uint16_t>> system_proxy_address() {
  auto job = [] { return platform::internet_settings_text(); };
  std::optional<std::string> raw;
  try {
    raw = co_await rt::blocking(std::move(job));
  } catch (...) {
    co_return std::nullopt;
  }
  if (!raw) co_return std::nullopt;
  std::string out = text::to_utf8_lossy(*raw);
  auto enable = registry_value(out, "ProxyEnable");
  if (!enable || *enable != "0x1") co_return std::nullopt;
  auto server = registry_value(out, "ProxyServer");
  if (!server) co_return std::nullopt;
  co_return proxy_server_port(*server);
}

// Ports that may hold a local proxy, in the order they should be tried. A result is reused for 30
// seconds, an empty one too, so a proxy started just after a search may stay unnoticed that long.
// Calls that overlap without a fresh result each probe for themselves, and the last to finish sets
// the stored one.
rt::Task<LocalProxyPorts> LocalProxy::detect() const {
  auto s = s_;  // the caller's handle may be gone by the time this resumes
  if (auto c = s->found.copy(); c && clock().now() - c->at < 30s) co_return c->ports;
  LocalProxyPorts out;
  // The system's port goes first and is not probed; connect_via_local_proxy finds out whether it
  // answers. SKIP_PORTS does not apply to it, only to the common ports below.
  if (auto sys = co_await system_proxy_address()) out.push_back(*sys);
  std::vector<std::uint16_t> cands;
  for (auto p : COMMON_PORTS) {
    if (std::find(std::begin(SKIP_PORTS), std::end(SKIP_PORTS), p) != std::end(SKIP_PORTS)) continue;
    if (std::find(out.begin(), out.end(), p) != out.end()) continue;
    cands.push_back(p);
  }
  // All probes at once; results kept in list order.
  std::vector<std::shared_ptr<aio::Done>> dones;
  // One char per candidate, not vector<bool>, whose packed bits would make writes to neighbouring
  // entries touch the same memory. Shared ownership keeps it alive for probes that outlast this
  // call.
  auto accepted = std::make_shared<std::vector<char>>(cands.size(), 0);
  for (std::size_t i = 0; i < cands.size(); ++i) {
    // Room for one message lets a probe report before the loop below waits for it.
    auto done = std::make_shared<aio::Done>(rt::executor(), 1);
    dones.push_back(done);
    // The lambda captures nothing and takes its data as parameters, which are kept in the
    // coroutine's own frame. Captures would be gone with the temporary lambda at the first
    // suspension.
    rt::spawn([](std::uint16_t p, std::size_t i, std::shared_ptr<std::vector<char>> acc,
                 std::shared_ptr<aio::Done> d) -> rt::Task<void> {
      auto r = co_await probe_local_port(p);
      (*acc)[i] = r.first ? 1 : 0;
      d->try_send(std::error_code(), true);
    }(cands[i], i, accepted, done));
  }
  for (auto& d : dones) {
    (void)co_await d->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  }
  for (std::size_t i = 0; i < cands.size(); ++i)
    if ((*accepted)[i]) out.push_back(cands[i]);
  *s->found.lock() = Shared::Found{clock().now(), out};
  co_return out;
}

namespace {

rt::Task<Result<tcp::socket>> open_port(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                       asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ec.message());
  co_return std::move(s);
}

// Succeeds only when all n bytes have arrived. The socket and the buffer belong to the caller and
// must live until the read ends.
rt::Task<Status> read_exact(tcp::socket& s, char* out, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out, n), asio::experimental::as_tuple(asio::use_awaitable));
  (void)got;
  if (ec == asio::error::eof) co_return fail("early eof");
  if (ec) co_return fail(ec.message());
  co_return Status{};
}

// Takes the data by value so that the bytes stay in this coroutine's frame for the whole write.
rt::Task<Status> write_all(tcp::socket& s, std::string data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return fail(ec.message());
  co_return Status{};
}

// Asks the proxy for a tunnel without authentication. On success the whole reply has been read, so
// the next byte on the socket belongs to the tunnel. After a failure the stream is in an unknown
// state and must not be used for another attempt.
rt::Task<Status> socks5(tcp::socket& s, const std::string& target, std::uint16_t port) {
  // The length is given because the text ends in a zero byte, at which a plain C string would
  // stop.
  std::string greeting("\x05\x01\x00", 3);
  PEXIL_CO_AWAIT(std::ignore, write_all(s, std::move(greeting)));
  char hello[2];
  // An HTTP-only proxy never answers the greeting; its silence must leave time for the
  // HTTP CONNECT attempt inside the caller's slot.
  auto greet = read_exact(s, hello, 2);
  auto r0 = co_await aio::within(std::move(greet), 1s);
  if (!r0) co_return fail(proxy_error("socks5 refused"));
  auto r = std::move(*r0);
  if (!r) co_return r;
  if (hello[0] != 5 || hello[1] != 0) co_return fail(proxy_error("socks5 refused"));
  std::string req("\x05\x01\x00", 3);
  std::error_code ec;
  // Chooses the address form: a literal IPv4 or IPv6 address is sent as raw bytes, anything else
  // as a name that the proxy resolves.
  auto addr = asio::ip::make_address(target, ec);
  if (!ec && addr.is_v4()) {
    req.push_back('\x01');
    auto b = addr.to_v4().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!ec && addr.is_v6()) {
    req.push_back('\x04');
    auto b = addr.to_v6().to_bytes();
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    // The name's length travels in one byte, hence the limit of 255.
    if (target.empty() || target.size() > 255) co_return fail(proxy_error("bad host"));
    req.push_back('\x03');
    req.push_back(static_cast<char>(target.size()));
    req += target;
  }
  // High byte first: port 443 is sent as 1 and 187.
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  PEXIL_CO_AWAIT(std::ignore, write_all(s, std::move(req)));
  char head[4];
  PEXIL_CO_AWAIT(std::ignore, read_exact(s, head, 4));
  if (head[0] != 5 || head[1] != 0) co_return fail(proxy_error("socks5 connect failed"));
  // Holds the longest address that can follow: a name of 255 bytes and 2 for the port, 257 in all.
  char skip[258];
  if (head[3] == 1) {
    // The address in the reply is not used but must be read off: 4 bytes and a port of 2 here, 16
    // and 2 for IPv6 below.
    PEXIL_CO_AWAIT(std::ignore, read_exact(s, skip, 6));
  } else if (head[3] == 4) {
    PEXIL_CO_AWAIT(std::ignore, read_exact(s, skip, 18));
  } else if (head[3] == 3) {
    PEXIL_CO_AWAIT(std::ignore, read_exact(s, skip, 1));
    // The length is taken before the read overwrites skip[0]. The unsigned cast keeps lengths
    // above 127 from turning negative.
    PEXIL_CO_AWAIT(std::ignore, read_exact(s, skip, static_cast<unsigned char>(skip[0]) + 2u));
  } else {
    co_return fail(proxy_error("socks5 bad reply"));
  }
  co_return Status{};
}

// Asks for the tunnel with an HTTP CONNECT request, and accepts only status 200. A target
// containing a colon is taken as IPv6 and put in brackets.
rt::Task<Status> http_connect(tcp::socket& s, const std::string& target, std::uint16_t port) {
  std::string authority = target.find(':') != std::string::npos ? fmt::format("[{}]:{}", target, port)
                                                                 : fmt::format("{}:{}", target, port);
  std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n\r\n", authority, authority);
  PEXIL_CO_AWAIT(std::ignore, write_all(s, std::move(request)));
  std::string head;
  // One byte at a time: nothing after the header is taken from the tunnel.
  for (;;) {
    char c;
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&c, 1), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || n != 1) co_return fail(proxy_error("http connect: bad reply"));
    head.push_back(c);
    if (head.ends_with("\r\n\r\n")) break;
    // Stops a peer that never ends its header: the attempt fails once more than 4096 bytes have
    // come without the blank line.
    if (head.size() > 4096) co_return fail(proxy_error("http connect: bad reply"));
  }
  std::string decoded = text::to_utf8_lossy(head);
  std::vector<std::string_view> words;
  std::string_view v(decoded);
  std::size_t i = 0;
  // Two words are enough: in "HTTP/1.1 200 OK" the second is the status.
  while (i < v.size() && words.size() < 2) {
    while (i < v.size() && is_space(v[i])) ++i;
    std::size_t b = i;
    while (i < v.size() && !is_space(v[i])) ++i;
    if (i > b) words.push_back(v.substr(b, i - b));
  }
  if (words.size() < 2 || words[1] != "200") co_return fail(proxy_error("http connect refused"));
  co_return Status{};
}

}  // namespace

// Tries the ports in order, SOCKS5 first and then HTTP CONNECT on each, and returns the first
// socket with an open tunnel to the upstream.
rt::Task<Result<tcp::socket>> connect_via_local_proxy(LocalProxyPorts ports, Upstream up) {
  if (ports.empty()) co_return fail("no local proxy");
  // A known address is preferred over the host name, so the proxy has no name to resolve.
  const std::string target = up.addr.empty() ? up.host : up.addr;
  std::optional<Error> last;
  for (auto port : ports) {
    auto first = co_await open_port(port);
    if (!first) {
      last = first.error();
      continue;
    }
    auto s5 = co_await socks5(*first, target, up.port);
    if (s5) co_return std::move(*first);
    std::error_code ignore;
    // The SOCKS5 bytes already sent would spoil an HTTP request, so the second attempt gets a new
    // connection. The SOCKS5 error is dropped; what is kept comes from this second attempt.
    first->close(ignore);
    auto second = co_await open_port(port);
    if (!second) {
      last = second.error();
      continue;
    }
    auto h = co_await http_connect(*second, target, up.port);
    if (h) co_return std::move(*second);
    last = h.error();
  }
  // Set by now: the list is not empty, and each port that failed has left its error.
  co_return fail(*last);
}

}  // namespace pexil::net
