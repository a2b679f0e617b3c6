// Boot sources: DNS-over-HTTPS TXT records, npm package files and plain boot files.
#include "pexil/api/bootstrap.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/api/status.hpp"
#include "pexil/api/url.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"

namespace pexil::api::bootstrap {

using namespace std::chrono_literals;

// Writes base64url without padding. Fewer than six bits stay pending between bytes, so older bits
// may overflow out of acc unharmed. The single byte 0x66 gives index 25, "Z", and leaves two bits,
// which the last step fills up with zeros to 32, "g".
std::string base64url_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
  return out;
}

// Builds the DNS message by hand: a 12-byte header with recursion desired and one question, the
// name as length-prefixed labels, then the root label, type TXT and class IN. "a.b" becomes 1 a 1
// b 0. Trailing dots go first, since each would add an empty label, which ends a name early.
std::string build_txt_query(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string q = {0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (true) {
    auto dot = name.find('.', start);
    std::string_view piece = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::size_t len = std::min<std::size_t>(piece.size(), 63);
    q.push_back(static_cast<char>(len));
    q.append(piece.substr(0, len));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  q.append(std::string{0, 0, 0x10, 0, 1});
  return q;
}

// Damaged input is not reported as an error: parsing stops and the records read so far are
// returned, so an empty list means either no TXT record or an unreadable reply.
std::vector<std::string> parse_txt_records(std::string_view m) {
  std::vector<std::string> out;
  if (m.size() < 8) return out;
  auto u8 = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(m[i])); };
  auto u16 = [&](std::size_t i) { return (u8(i) << 8) | u8(i + 1); };
  const std::size_t end = m.size();
  std::size_t qd = u16(4), an = u16(6);
  std::size_t p = 12;
  // Skips a name at p; false when the message ends inside it.
  auto skip_name = [&]() -> bool {
    while (true) {
      if (p >= end) return false;
      std::size_t l = u8(p);
      if (l == 0) {
        p += 1;
        return true;
      }
      // Two set top bits mark a compression pointer, which takes two bytes and ends the name. It
      // is not followed, as only the position after the name matters.
      if ((l & 0xc0) == 0xc0) {
        p += 2;
        return true;
      }
      p += l + 1;
      if (p >= end) return false;
    }
  };
  for (std::size_t i = 0; i < qd; ++i) {
    if (p >= end) return out;
    if (!skip_name()) return out;
    p += 4;
  }
  for (std::size_t i = 0; i < an; ++i) {
    if (p >= end) return out;
    if (!skip_name()) return out;
    std::size_t q = p;
    // Type, class, TTL and data length take ten bytes, the last at q + 9, so this check has to
    // come before the u16 reads.
    if (!(q + 9 < end)) return out;
    std::size_t type = u16(q), rdlen = u16(q + 8);
    std::size_t r = q + 10;
    if (r + rdlen > end) return out;
    if (type == 16) {
      std::string joined;
      // TXT data is a run of length-prefixed strings, joined here without a separator: 3 abc 2 de
      // with rdlen 7 gives "abcde". A piece that reaches past rdlen is dropped and ends the loop.
      for (std::size_t j = 0; j < rdlen;) {
        std::size_t l = u8(r + j);
        if (j + 1 + l <= rdlen) joined.append(m.substr(r + j + 1, l));
        j += 1 + l;
      }
      out.push_back(text::to_utf8_lossy(joined));
    }
    p = r + rdlen;
  }
  return out;
}

namespace {

api::Request get(std::string url) {
  api::Request r;
  r.url = std::move(url);
  r.body_cap = kMaxSourceText;
  r.truncate_at_cap = true;
  return r;
}

}  // namespace

rt::Task<Result<std::string>> fetch_text(HttpClient client, std::string url) {
  auto r = co_await client.send(get(url));
  if (!r) co_return std::unexpected(std::move(r).error().error);
  if (!r->success()) co_return fail(url + " 返回 " + api::status_text(r->status));
  if (r->body_error) co_return std::unexpected(*r->body_error);
  // Only the first 64 KiB were read; a sequence cut there becomes U+FFFD.
  co_return text::to_utf8_lossy(r->body);
}

// Asks the resolvers in order and returns the first record that contains kCodePrefix. settings is
// held by reference across suspensions, so it must outlive the task.
rt::Task<Result<std::string>> fetch_dns_txt(HttpClient client, const api::Settings& settings, std::string name) {
  std::string q = base64url_encode(build_txt_query(name));
  // Returned as it is only when the resolver list is empty; otherwise the latest failure replaces
  // it.
  Error last("没有可用的 DoH");
  for (const auto& resolver : settings.doh_resolvers) {
    auto req = get(resolver + "?dns=" + q);
    req.headers.push_back({"Accept", "application/dns-message"});
    req.timeout = 6s;
    auto r = co_await client.send(std::move(req));
    if (!r) {
      last = Error(resolver, std::move(r).error().error);
      continue;
    }
    if (!r->success()) {
      last = Error(resolver + " 返回 " + api::status_text(r->status));
      continue;
    }
    if (r->body_error) co_return std::unexpected(*r->body_error);
    for (auto& rec : parse_txt_records(r->body))
      if (rec.find(kCodePrefix) != std::string::npos) co_return std::move(rec);
    last = Error(name + " 没有 TXT 记录");
  }
  co_return std::unexpected(std::move(last));
}

rt::Task<Result<std::string>> fetch_npm(HttpClient client, const api::Settings& settings, std::string package) {
  const api::Settings* st = &settings;
  std::string escaped = package;
  // The metadata lookup needs a scoped name as one path segment, so "@s/p" becomes "@s%2Fp". The
  // file URLs further down use the package name unescaped.
  if (auto slash = escaped.find('/'); slash != std::string::npos) escaped.replace(slash, 1, "%2F");
  std::optional<std::string> version;
  for (const auto& registry : st->npm_registries) {
    auto text = co_await fetch_text(client, registry + "/" + escaped + "/latest");
    // Lookup failures are not reported. The next registry is tried, and when none yields a version
    // the CDNs are asked for "latest" instead.
    if (!text) continue;
    auto v = json::parse(*text);
    if (!v || !v->is_object()) continue;
    auto it = v->find("version");
    if (it == v->end() || !it->is_string()) continue;
    version = it->get<std::string>();
    break;
  }
  std::vector<std::string> urls;
  if (version) {
    // The version comes from a third party: it may not change the path it is put into.
    std::string v = api::encode_segment(*version);
    if (!st->npm_registries.empty()) urls.push_back(st->npm_registries.front() + "/" + package + "/" + v + "/files/boot.txt");
    urls.push_back(st->cdn_a + "/npm/" + package + "@" + v + "/boot.txt");
    urls.push_back(st->cdn_b + "/" + package + "@" + v + "/boot.txt");
  } else {
    urls.push_back(st->cdn_a + "/npm/" + package + "@latest/boot.txt");
    urls.push_back(st->cdn_b + "/" + package + "@latest/boot.txt");
  }
  Error last("npm 包 " + package + " 取不到");
  for (const auto& u : urls) {
    auto text = co_await fetch_text(client, u);
    if (!text) {
      last = std::move(text).error();
      continue;
    }
    // A successful reply can still be some other page, so text without kCodePrefix counts as a
    // failure and the next URL is tried.
    if (text->find(kCodePrefix) != std::string::npos) co_return std::move(*text);
    last = Error(u + " 里没有配置");
  }
  co_return std::unexpected(std::move(last));
}

rt::Task<Result<std::string>> fetch_source(HttpClient client, const api::Settings& settings, std::string source) {
  // Both prefixes are four characters long, hence substr(4). Other sources are taken as URLs, and
  // their text is returned without the kCodePrefix check.
  if (source.starts_with("dns:")) co_return co_await fetch_dns_txt(std::move(client), settings, source.substr(4));
  if (source.starts_with("npm:")) co_return co_await fetch_npm(std::move(client), settings, source.substr(4));
  co_return co_await fetch_text(std::move(client), std::move(source));
}

}  // namespace pexil::api::bootstrap
