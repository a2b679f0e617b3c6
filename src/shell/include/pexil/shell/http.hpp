#pragma once
// The small HTTP/1.1 subset the headless host speaks on 127.0.0.1.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexil/base/error.hpp"

namespace pexil::shell::http {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // undecoded path part of the target
  std::string query;   // after "?", undecoded
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Case-insensitive; the first header of that name.
  std::optional<std::string_view> header(std::string_view name) const;
  bool keep_alive() const;
};

inline constexpr std::size_t kMaxHead = 64 * 1024;
// The largest command call a page makes: a chat message carrying a file of this computer
// (up to 30 MiB, so 40 MiB in base64) with pictures and texts beside it.
inline constexpr std::size_t kMaxBody = 64 * 1024 * 1024;

// The request line and headers, up to and including the blank line.
Result<Request> parse_head(std::string_view head);
// Content-Length as a number; none when absent; an error when malformed or too large.
Result<std::optional<std::size_t>> content_length(const Request& r);

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space);
// The decoded value of `key` in a query text ("a=1&token=x").
std::optional<std::string> query_param(std::string_view query, std::string_view key);
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);
// "127.0.0.1:<port>" or "localhost:<port>" exactly (host name case-insensitive).
bool host_allowed(std::string_view host, std::uint16_t port);
// "Bearer <token>" with the given token; compared in constant time.
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view token);
bool same_secret(std::string_view a, std::string_view b);
// The asset for a URL path: "/" → "index.html"; none for traversal or malformed text.
std::optional<std::string> asset_for_path(std::string_view url_path);

// How the owner showed the token: the bearer header (/invoke, /window), the query's `token`
// (a page's first load, which then gets the cookie) or the cookie.
enum class Proof { None, Bearer, Query, Cookie };

// What the host makes of a request from its head alone, before any of its body is read:
// refused (`status` and `text`; the connection ends with the answer), or let through with
// the length of its body and how the owner proved itself. The Host header comes first, then
// the method, the token, and last the body's framing and size.
struct Gate {
  int status = 0;  // 0: let through
  std::string text;
  std::size_t body = 0;
  Proof proof = Proof::None;
};
Gate gate(const Request& r, std::uint16_t port, std::string_view token, std::string_view cookie_name);

std::string_view reason_phrase(int status);
std::string response(int status, std::string_view content_type, std::string_view body,
                     const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace pexil::shell::http
