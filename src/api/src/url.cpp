/*
 * Splits URLs and encodes path segments by plain text rules, without keeping state.
 * is_local_http_url builds on parse_authority so that it compares a whole host rather than a
 * prefix of the URL.
 */
#include "pexil/api/url.hpp"

namespace pexil::api {

std::optional<Authority> parse_authority(std::string_view url, std::string_view scheme) {
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  Authority out{authority, {}};
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      out.port = after.substr(1);
      if (out.port.empty()) return std::nullopt;
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    out.host = authority.substr(0, colon);
    out.port = authority.substr(colon + 1);
    if (out.port.empty()) return std::nullopt;
  }
  if (out.port.size() > 5) return std::nullopt;
  for (char c : out.port)
    if (c < '0' || c > '9') return std::nullopt;
  return out;
}

bool is_local_http_url(std::string_view url) {
  auto a = parse_authority(url, "http://");
  return a && (a->host == "127.0.0.1" || a->host == "localhost" || a->host == "[::1]");
}

std::string encode_segment(std::string_view segment) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // A segment made of dots alone could act as a path step, so its dots are encoded: ".." becomes
  // "%2E%2E", while "1.2.3" stays as it is. A slash becomes "%2F" and cannot start a new segment.
  bool all_dots = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : segment) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '~' || (c == '.' && !all_dots);
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace pexil::api
