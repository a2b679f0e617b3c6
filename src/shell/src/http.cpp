/*
 * Turns the text of an HTTP request head into a Request, decides whether to go on with it, and
 * builds the reply text. parse_head comes first; gate then checks host, method, credential and
 * body length in that order, and gives either a refusal status with its text or the kind of proof
 * found and the body size to expect. The smaller parsers work on views of the caller's text and
 * report bad input through their return value. No socket is touched and no state is kept between
 * calls, so the caller does the reading and writing.
 */
#include "pexil/shell/http.hpp"

#include <fmt/format.h>

#include "pexil/base/text.hpp"

namespace pexil::shell::http {

namespace {

// Folds only ASCII A-Z, so the result does not depend on the locale.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The first match in arrival order wins. The view points into this Request's own headers, so it
// must not outlive them.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return std::string_view(v);
  return std::nullopt;
}

bool Request::keep_alive() const {
  auto c = header("Connection");
  // HTTP/1.0 closes unless asked to stay open; HTTP/1.1 stays open unless asked to close.
  if (version == "HTTP/1.0") return c && iequal(text::trim(*c), "keep-alive");
  return !(c && iequal(text::trim(*c), "close"));
}

Result<Request> parse_head(std::string_view head) {
  Request r;
  auto eol = head.find("\r\n");
  if (eol == std::string_view::npos) return fail("malformed request line");
  auto line = head.substr(0, eol);
  auto sp1 = line.find(' ');
  // The first and the last space bound the target, so an extra space in the middle stays inside
  // it. Equal positions mean there was only one space.
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return fail("malformed request line");
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.version = std::string(line.substr(sp2 + 1));
  // The empty test must come before front(). Requiring a leading slash also refuses the "*" and
  // full-URL forms.
  if (r.method.empty() || r.target.empty() || r.target.front() != '/') return fail("malformed request line");
  for (char c : r.method)
    if (!is_token_char(c)) return fail("malformed request line");
  if (r.version != "HTTP/1.1" && r.version != "HTTP/1.0") return fail("unsupported HTTP version");
  // "/invoke?a=1" gives path "/invoke" and query "a=1". Without a "?", q is npos and the path is
  // the whole target.
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  auto rest = head.substr(eol + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    if (e == std::string_view::npos) return fail("malformed header");
    auto h = rest.substr(0, e);
    rest.remove_prefix(e + 2);
    if (h.empty()) break;
    // Only the first colon splits, so "Host: localhost:80" keeps its port in the value.
    auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("malformed header");
    auto name = h.substr(0, colon);
    for (char c : name)
      if (!is_token_char(c)) return fail("malformed header");
    r.headers.emplace_back(std::string(name), std::string(text::trim(h.substr(colon + 1))));
  }
  return r;
}

// An error means a bad or too large length, an empty optional means no such header. A repeated
// header passes if the numbers agree.
Result<std::optional<std::size_t>> content_length(const Request& r) {
  std::optional<std::size_t> out;
  for (const auto& [k, v] : r.headers) {
    if (!iequal(k, "Content-Length")) continue;
    // Twelve digits stay below 10^12, so the sum below cannot overflow a 64-bit size_t.
    if (v.empty() || v.size() > 12) return fail("bad Content-Length");
    std::size_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return fail("bad Content-Length");
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    // Two different lengths are a request-smuggling shape; refuse.
    if (out && *out != n) return fail("bad Content-Length");
    out = n;
  }
  if (out && *out > kMaxBody) return fail("body too large");
  return out;
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 refuses it, while "%41" has size 3
      // and passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the slash. Output is not decoded again, so "%252F" becomes
      // "%2F".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The first pair whose decoded key matches decides. A key that cannot be decoded is skipped, but a
// matching key with an undecodable value gives nullopt, just like a missing one.
std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    auto k = percent_decode(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return std::string();
    return percent_decode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

// Names match case-sensitively and values are not percent-decoded. Splitting at the first "="
// keeps later ones in the value.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    auto item = text::trim(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::trim(item.substr(0, eq)) == name) return std::string(text::trim(item.substr(eq + 1)));
  }
  return std::nullopt;
}

// The port must be spelled out: for 8080, "localhost:8080" passes and "localhost" does not. The
// text is compared, not an address, so another name that resolves to this machine is refused.
bool host_allowed(std::string_view host, std::uint16_t port) {
  const auto suffix = fmt::format(":{}", port);
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
  auto name = host.substr(0, host.size() - suffix.size());
  return name == "127.0.0.1" || iequal(name, "localhost");
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered without an early exit, so the time taken does not show where the
  // first mismatch lies. Two empty strings compare equal, which is why callers test for an empty
  // token first.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool bearer_matches(std::optional<std::string_view> authorization, std::string_view token) {
  if (!authorization || token.empty()) return false;
  auto v = text::trim(*authorization);
  if (v.size() < 7 || !iequal(v.substr(0, 7), "Bearer ")) return false;
  return same_secret(text::trim(v.substr(7)), token);
}

std::optional<std::string> asset_for_path(std::string_view url_path) {
  // Decoding comes before the checks, so "%2e%2e" is seen as ".." below. A "+" stays a plus, since
  // this is a path.
  auto decoded = percent_decode(url_path, false);
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  std::string p = decoded->substr(1);
  if (p.empty()) return std::string("index.html");
  if (p.find('\0') != std::string::npos || p.find('\\') != std::string::npos) return std::nullopt;
  std::string_view rest = p;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto seg = rest.substr(0, slash);
    // An empty segment covers "a//b" and also a path such as "//etc", which would otherwise leave
    // an absolute "/etc".
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) return std::nullopt;  // trailing "/"
  }
  return p;
}

Gate gate(const Request& r, std::uint16_t port, std::string_view token, std::string_view cookie_name) {
  auto refuse = [](int status, std::string text) { return Gate{status, std::move(text)}; };
  auto host = r.header("Host");
  if (!host || !host_allowed(*host, port)) return refuse(403, "forbidden host\n");
  Gate g;
  // These two routes accept the token only in the Authorization header; a query or cookie token
  // does not count here.
  if (r.path == "/invoke" || r.path == "/window") {
    if (r.method != "POST") return refuse(405, "method not allowed\n");
    if (!bearer_matches(r.header("Authorization"), token)) return refuse(401, "unauthorized\n");
    g.proof = Proof::Bearer;
  } else {
    if (r.method != "GET") return refuse(405, "method not allowed\n");
    // A wrong or undecodable query token is not final: the cookie is still tried.
    if (auto t = query_param(r.query, "token"); t && !token.empty() && same_secret(*t, token)) {
      g.proof = Proof::Query;
    } else if (auto c = r.header("Cookie")) {
      if (auto v = cookie_value(*c, cookie_name); v && !token.empty() && same_secret(*v, token))
        g.proof = Proof::Cookie;
    }
    if (g.proof == Proof::None) return refuse(401, "unauthorized\n");
  }
  // The body size is taken from Content-Length alone, so a body framed in another way could not be
  // measured.
  if (r.header("Transfer-Encoding")) return refuse(411, "length required\n");
  auto len = content_length(r);
  if (!len) return refuse(413, len.error().text() + "\n");
  g.body = len->value_or(0);
  return g;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Content-Length counts the bytes of body, and the blank line must follow the last extra header.
std::string response(int status, std::string_view content_type, std::string_view body,
                     const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n",
                                status, reason_phrase(status), content_type, body.size());
  for (const auto& [k, v] : extra) out += fmt::format("{}: {}\r\n", k, v);
  out += "\r\n";
  out.append(body);
  return out;
}

}  // namespace pexil::shell::http
