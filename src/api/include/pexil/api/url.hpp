#pragma once
// URL rules of the service client.
#include <optional>
#include <string>
#include <string_view>

namespace pexil::api {

// A plain-http address the client accepts because it cannot leave this computer: scheme
// "http://", no user-info, host exactly 127.0.0.1, localhost or [::1], an optional
// numeric port, then nothing or a path, query or fragment. Decided on the parsed
// authority, so "http://localhost.evil.example" and "http://127.0.0.1@evil.example" fail.
bool is_local_http_url(std::string_view url);

// The host (brackets kept for IPv6) and port text of a URL with the given scheme prefix
// ("https://"). None when the scheme differs, the authority holds user-info (which makes
// an address read as one host while it opens another), a bracket is unclosed, or a port
// separator is followed by nothing, by more than five characters or by a non-digit.
struct Authority {
  std::string_view host;
  std::string_view port;
};
std::optional<Authority> parse_authority(std::string_view url, std::string_view scheme);

// One path segment taken from data (a device or order id): everything but the unreserved
// characters is percent-encoded, and a segment of only dots is encoded whole so that it
// can never climb out of its path.
std::string encode_segment(std::string_view segment);

}  // namespace pexil::api
