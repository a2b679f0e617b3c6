// The headless host's requests: the head, then what the host reads from it (length,
// query token, cookie, host, authorization, asset path, what it lets through).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pexil/shell/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexil;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = shell::http::parse_head(in);
  if (!r) return 0;
  (void)shell::http::content_length(*r);
  (void)r->keep_alive();
  (void)shell::http::query_param(r->query, "token");
  if (auto c = r->header("Cookie")) (void)shell::http::cookie_value(*c, "pexil_token");
  if (auto h = r->header("Host")) (void)shell::http::host_allowed(*h, 8080);
  (void)shell::http::bearer_matches(r->header("Authorization"), "0123456789abcdef");
  // What is let through has shown the token and has a body the host takes.
  auto g = shell::http::gate(*r, 8080, "0123456789abcdef", "pexil_token");
  if (g.status == 0 && (g.proof == shell::http::Proof::None || g.body > shell::http::kMaxBody)) std::abort();
  // An asset name never leaves the asset tree.
  if (auto a = shell::http::asset_for_path(r->path)) {
    if (a->empty() || a->front() == '/' || a->find('\\') != std::string::npos || a->find('\0') != std::string::npos)
      std::abort();
    for (std::string_view rest = *a; !rest.empty();) {
      auto seg = rest.substr(0, rest.find('/'));
      if (seg.empty() || seg == "." || seg == "..") std::abort();
      rest.remove_prefix(std::min(rest.size(), seg.size() + 1));
    }
  }
  (void)shell::http::percent_decode(r->path, false);
  return 0;
}
