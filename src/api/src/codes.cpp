// Configuration codes: "pexil1." + base64url(nonce | mask(signature | raw-deflate(JSON))).
#include <sodium.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "pexil/api/bootstrap.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/api/release_check.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"

namespace pexil::api::bootstrap {
// What boot.json holds: the code as text and where it came from. The signed text is stored instead
// of the decoded payload, so load_cache can check the signature again at each read.
struct Cache {
  std::string text;
  std::string from;
};
}  // namespace pexil::api::bootstrap

PEXIL_JSON_RECORD(pexil::api::bootstrap::Payload, "Payload",
                  required("v", &pexil::api::bootstrap::Payload::v),
                  required("seq", &pexil::api::bootstrap::Payload::seq),
                  optional("api", &pexil::api::bootstrap::Payload::api),
                  optional("src", &pexil::api::bootstrap::Payload::src));
PEXIL_JSON_RECORD(pexil::api::bootstrap::Cache, "Cache",
                  required("text", &pexil::api::bootstrap::Cache::text),
                  optional("from", &pexil::api::bootstrap::Cache::from));

namespace pexil::api::bootstrap {

namespace {

constexpr std::string_view kNotFound = "没有找到配置码（应该以 pexil1. 开头）";
constexpr std::string_view kInvalid = "配置码无效：可能复制不完整，或者不是官方发的";

// Damage, a bad signature and an unusable payload share this one error, so the caller cannot tell
// which step refused the code.
std::unexpected<Error> invalid() { return fail_coded("BOOT_SIGNATURE", kInvalid); }

// The masking label and the signing tag are put together when used, not kept as one text.
std::string masking_label() {
  std::string s;
  for (const char* part : {"pexil", ".boot", "strap", ".key", "stream", ".lab", "el.v1"}) s += part;
  return s;
}

// Goes in front of the inflated JSON when the signature is checked. A changed byte here makes
// codes signed with the present tag fail.
std::string signing_tag() {
  std::string s;
  for (const char* part : {"pex", "il.", "code", ".v1", ":"}) s += part;
  return s;
}

bool is_b64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Raw DEFLATE, at most `limit` bytes of output (what lies beyond is not looked at).
std::optional<std::string> raw_inflate(std::string_view in, std::size_t limit) {
  z_stream z{};
  // Negative window bits select raw DEFLATE, which has no zlib header or checksum; damage to the
  // text is left for the signature check in decode_code to find.
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  std::string out(limit, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(limit);
  int rc = inflate(&z, Z_FINISH);
  std::size_t produced = limit - z.avail_out;
  inflateEnd(&z);
  // Success is a finished stream or a full output buffer. Input that ends early while the buffer
  // still has room gives none.
  if (rc == Z_STREAM_END || (rc == Z_BUF_ERROR && z.avail_out == 0) || (rc == Z_OK && z.avail_out == 0)) {
    out.resize(produced);
    return out;
  }
  return std::nullopt;
}

// XORs the body in place with a SHA-256 keystream: block i is the hash of the label's hash, the
// nonce and i as four big-endian bytes. A 70-byte body uses blocks 0 to 2, the last for just 6
// bytes. The same operation masks and unmasks.
void unmask(std::string& body, std::string_view nonce) {
  auto key = crypto::sha256(masking_label());
  for (std::size_t off = 0, i = 0; off < body.size(); off += 32, ++i) {
    std::string msg(reinterpret_cast<const char*>(key.data()), key.size());
    msg.append(nonce);
    for (int shift = 24; shift >= 0; shift -= 8) msg.push_back(static_cast<char>((i >> shift) & 0xff));
    auto block = crypto::sha256(msg);
    for (std::size_t k = 0; k < 32 && off + k < body.size(); ++k)
      body[off + k] = static_cast<char>(static_cast<unsigned char>(body[off + k]) ^ block[k]);
  }
}

bool has_unicode_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = text::decode_utf8(s, i, cp);
    // A byte that does not decode is stepped over singly, so the loop still advances and later
    // characters are examined.
    if (n == 0) {
      ++i;
      continue;
    }
    if (text::is_unicode_whitespace(cp)) return true;
    i += n;
  }
  return false;
}

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool equal_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_lower_ascii(a) == text::to_lower_ascii(b);
}

// Serialises the read-compare-write of boot.json, so that of two codes applied at once
// the lower sequence number never replaces the higher one.

}  // namespace

// Finds the first code inside surrounding text. White space, double quotes and backslashes between
// its characters are dropped, so a code wrapped over two lines is joined: "pexil1.ab", a line
// break and "cd!x" give "pexil1.abcd", the "!" ending it.
std::optional<std::string> extract_code(std::string_view text) {
  auto pos = text.find(kCodePrefix);
  if (pos == std::string_view::npos) return std::nullopt;
  std::string code(kCodePrefix);
  for (std::size_t i = pos + kCodePrefix.size(); i < text.size(); ++i) {
    char c = text[i];
    if (is_b64url_char(c)) {
      code.push_back(c);
      // Stops one character past the limit, so decode_code can see the excess and refuse. A cut
      // exactly at the limit would look like a code of permitted length.
      if (code.size() > kMaxCodeChars) break;
    } else if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '"' || c == '\\') {
      continue;
    } else {
      break;
    }
  }
  return code;
}

bool passes_address_rule(std::string_view s) {
  return s.size() > 8 && s.starts_with("https://") && s[8] != '/' && s.find('@') == std::string_view::npos &&
         !has_unicode_space(s);
}

bool passes_source_rule(std::string_view s) {
  if (s.starts_with("dns:")) {
    // The 4-character prefix leaves 1 to 253 characters for the name, which must also contain a
    // dot.
    if (s.size() < 5 || s.size() > 257) return false;
    std::string_view name = s.substr(4);
    for (char c : name)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
        return false;
    return name.find('.') != std::string_view::npos;
  }
  if (s.starts_with("npm:")) {
    // Leaves 1 to 213 characters after the prefix; unlike in a dns name, capitals are refused.
    if (s.size() < 5 || s.size() > 217) return false;
    for (char c : s.substr(4))
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '@' ||
            c == '/'))
        return false;
    return true;
  }
  return passes_address_rule(s);
}

Result<Payload> decode_code(std::string_view text, const std::vector<std::string>& trusted_keys) {
  auto code = extract_code(text);
  if (!code) return fail_coded("BOOT_NOT_FOUND", kNotFound);
  if (code->size() > kMaxCodeChars) return invalid();
  auto bytes = api::decode_base64(std::string_view(*code).substr(kCodePrefix.size()), true);
  // The length floor comes before the splits below, 16 bytes of nonce and then 64 of signature,
  // because substr throws when its start lies past the end.
  if (!bytes || bytes->size() < kMinCodeBytes) return invalid();
  std::string nonce = bytes->substr(0, 16);
  std::string body = bytes->substr(16);
  unmask(body, nonce);
  std::string_view sig = std::string_view(body).substr(0, 64);
  auto inflated = raw_inflate(std::string_view(body).substr(64), kMaxInflated);
  if (!inflated) return invalid();
  // The signature covers the tag and the inflated text, so it can be checked only after unmasking
  // and inflating, but it is checked before the JSON is parsed.
  if (!api::verify_ed25519(sig, signing_tag() + *inflated, trusted_keys)) return invalid();
  auto p = json::read<Payload>(*inflated);
  if (!p || p->v != 1 || p->seq <= 0) return invalid();
  std::vector<std::string> api;
  for (const auto& a : p->api) {
    // The cap counts accepted addresses; one that fails the rule is dropped without using up a
    // place.
    if (api.size() >= 16) break;
    std::string t = strip_trailing_slashes(text::trim_unicode(a));
    if (passes_address_rule(t)) api.push_back(std::move(t));
  }
  std::vector<std::string> src;
  for (const auto& s : p->src) {
    if (src.size() >= 32) break;
    std::string t(text::trim_unicode(s));
    if (passes_source_rule(t)) src.push_back(std::move(t));
  }
  // A code with no usable address is refused, whereas an empty source list is accepted.
  if (api.empty()) return invalid();
  p->api = std::move(api);
  p->src = std::move(src);
  return p;
}

std::filesystem::path cache_path() { return app::data_dir() / "boot.json"; }

// Decodes the stored code afresh with the current trusted keys. A missing or unreadable file, an
// altered code or one signed by a key no longer trusted all count as having no cache.
std::optional<Payload> load_cache(const api::Settings& settings) {
  auto text = fs::read_file(cache_path());
  if (!text) return std::nullopt;
  auto cache = json::read<Cache>(*text);
  if (!cache) return std::nullopt;
  auto p = decode_code(cache->text, settings.trusted_keys);
  if (!p) return std::nullopt;
  return std::move(*p);
}

// Calls must not overlap: with 5 cached, two callers applying 6 and 7 could both read 5, and the 6
// might be written last. With 7 cached, 6 is refused, 7 changes nothing and 8 is written.
Result<Applied> apply_code_locked(const api::Settings& settings, std::string_view text, std::string_view source) {
  auto p = PEXIL_TRY(decode_code(text, settings.trusted_keys));
  if (auto cached = load_cache(settings)) {
    if (p.seq < cached->seq)
      return fail_coded("BOOT_OLD", "这个配置码比本机已有的旧（" + std::to_string(p.seq) + " < " +
                                        std::to_string(cached->seq) + "），不用它");
    // The same sequence number still gives the payload, so the caller can try its addresses; the
    // false tells that nothing was written.
    if (p.seq == cached->seq) return Applied{std::move(p), false};
  }
  // extract_code cannot give none here, since decode_code has just succeeded on the same text.
  // Storing its result leaves out whatever surrounded the code.
  Cache c{*extract_code(text), std::string(source)};
  PEXIL_TRY(fs::create_dirs(app::data_dir()));
  PEXIL_TRY(fs::write_atomic(cache_path(), json::pretty_record(c)));
  std::string list;
  for (const auto& a : p.api) list += (list.empty() ? "" : "、") + a;
  log::info("boot", "后台地址列表已更新（序号 " + std::to_string(p.seq) + "，来自 " + std::string(source) + "）：" + list);
  return Applied{std::move(p), true};
}

void push_unique(std::vector<std::string>& list, std::string_view url) {
  std::string t = strip_trailing_slashes(text::trim_unicode(url));
  if (t.empty()) return;
  for (const auto& x : list)
    if (equal_ci(x, t)) return;
  list.push_back(std::move(t));
}

}  // namespace pexil::api::bootstrap
