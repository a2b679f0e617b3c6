/*
 * Exchanges short texts with a machine through VirtualBox guest properties and turns what the
 * machine reports into typed values. clear_before_start removes what an earlier run left, and
 * deliver writes the new entries with the kReady mark last. In the other direction,
 * enumerate_status and read_guest_status pass each value through accept_status_value, and the
 * parse functions then map unexpected words to unknown or empty results instead of failing. The
 * functions share no changing state, so the order of clearing, delivering and reading is up to the
 * caller.
 */
#include "pexil/vm/guest.hpp"

#include <array>
#include <cstdint>

#include "pexil/base/text.hpp"

namespace pexil::vm {

namespace {

// A character's position is its 6-bit value; b64_index is the inverse and must agree with this
// order.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// For example 'a' gives 26 and '0' gives 52. Anything else gives -1, '=' included, so
// base64_decode has to deal with padding before it calls this.
int b64_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The search goes on behind the inserted text, so a replacement that contains `what` is not
// replaced again without end. An empty `what` would match at every position and is refused.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// Digits and capitals are refused along with an empty word; `max` counts bytes.
bool lower_word(std::string_view s, std::size_t max, bool allow_dash, bool allow_underscore) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (allow_dash && c == '-') || (allow_underscore && c == '_');
    if (!ok) return false;
  }
  return true;
}

// Printable ASCII only, cut to `max` bytes: what may go into a log line or an event.
std::string printable(std::string_view s, std::size_t max) {
  std::string out;
  for (char c : s) {
    if (out.size() >= max) break;
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7f ? c : '?');
  }
  return out;
}

}  // namespace

// set_transient_property asks this to decide whether an error text must be masked, so a new key
// with a secret value has to be added here.
bool is_secret_key(std::string_view k) {
  return k == key::kUuid || k == key::kSsKey || k == key::kSshPass;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // This is the exact size of the result: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte goes through uint8_t first. Where char is signed, a byte of 0x80 or more would
    // otherwise widen to a negative number and overwrite its neighbours' bits.
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over gives two characters and two pads: 'A' is 0x41, n is 0x410000, both indices
  // are 16, and the text is "QQ==".
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict decoding: spaces, line breaks, missing padding and unknown characters all give none.
// Empty text decodes to an empty string.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding is accepted only in the last two places of the last group; anywhere else '='
      // reaches b64_index and is refused.
      if (c == '=' && last && j >= 2) {
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = b64_index(c);
      if (v[j] < 0) return std::nullopt;
    }
    // "QQ==" gives 0x410000, whose low 16 bits are zero, so it decodes to 'A'. "QR==" gives
    // 0x411000 and is refused.
    const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) | (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    // Bits under the padding must be zero, so each text has one decoding.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
    out += char((n >> 16) & 0xff);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return out;
}

// Masks the secret in each message of the chain, not just the outermost. An Error takes its cause
// when it is built, so the texts are gathered from the outside in and the chain is rebuilt from
// the innermost out. The list holds at least the text of `e`, which makes back() valid.
Error redact_secret(const Error& e, std::string_view secret) {
  std::vector<std::string> texts;
  for (const Error* l = &e; l; l = l->cause()) {
    std::string t = l->text();
    replace_all(t, secret, "******");
    texts.push_back(std::move(t));
  }
  Error out(texts.back());
  for (auto it = texts.rbegin() + 1; it != texts.rend(); ++it) out = Error(*it, std::move(out));
  return out;
}

rt::Task<Status> set_transient_property(const virtualbox::Hypervisor& vbox, std::string machine, std::string key,
                                        std::string value) {
  // The key is judged and a secret value copied before the call, because the arguments are moved
  // into it and can't be read when the error has to be masked.
  const bool secret = is_secret_key(key);
  const std::string kept = secret ? value : std::string();
  auto r = co_await vbox.set_guest_property(std::move(machine), std::move(key), std::move(value),
                                            virtualbox::PropertyFlags::transient);
  if (!r) co_return fail(secret ? redact_secret(r.error(), kept) : std::move(r).error());
  co_return Status{};
}

// Sets no transient flag and returns the error unmasked, so it suits only values that may appear
// in a message.
rt::Task<Status> set_property(const virtualbox::Hypervisor& vbox, std::string machine, std::string key,
                              std::string value) {
  co_return co_await vbox.set_guest_property(std::move(machine), std::move(key), std::move(value));
}

// Clearing is best effort: the result is dropped, and the caller can't tell whether the property
// was removed.
rt::Task<void> unset_property(const virtualbox::Hypervisor& vbox, std::string machine, std::string key) {
  auto r = co_await vbox.unset_guest_property(std::move(machine), std::move(key));
  (void)r;
}

// Built on first use and shared afterwards. A status that must not carry over from one run to the
// next has to be listed here; kReady is included so that an old mark does not pass for a new
// delivery.
const std::vector<std::string>& keys_cleared_before_start() {
  static const std::vector<std::string> keys{
      "/pexil/status/agent",     "/pexil/status/vpn",    "/pexil/status/exit_ip",
      "/pexil/status/last_error", "/pexil/status/stage", "/pexil/status/timing",
      "/pexil/status/caps",      std::string(key::kReady), std::string(key::kCtlShutdown),
      std::string(key::kCtlSsoDone)};
  return keys;
}

rt::Task<void> clear_before_start(const virtualbox::Hypervisor& vbox, std::string machine) {
  for (const auto& k : keys_cleared_before_start()) co_await unset_property(vbox, machine, k);
}

rt::Task<Status> deliver(const virtualbox::Hypervisor& vbox, std::string machine, PropList list) {
  // The mark goes to the end and the entries are written in order, so it appears only after all
  // the others are set. The first failure returns early and leaves the mark unwritten, though
  // entries already written stay.
  list.emplace_back(std::string(key::kReady), "1");
  for (auto& [k, v] : list) {
    PEXIL_CO_AWAIT(std::ignore, set_transient_property(vbox, machine, k, v));
  }
  co_return Status{};
}

// The name is limited to lower-case letters and underscores, so "exit_ip" becomes a key under the
// status prefix, while a name with '/' or '*' gives none and can't reach other keys.
std::optional<std::string> status_key(std::string_view name) {
  if (!lower_word(name, 32, false, true)) return std::nullopt;
  return std::string(key::kStatusPrefix) + std::string(name);
}

// A value that is too long is refused whole, not cut. The size is tested first, which also bounds
// the UTF-8 scan.
std::optional<std::string> accept_status_value(std::string_view raw) {
  if (raw.size() > kMaxStatusBytes || !text::valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

rt::Task<Result<std::map<std::string, std::string>>> enumerate_status(const virtualbox::Hypervisor& vbox,
                                                                       std::string machine) {
  std::string pattern = std::string(key::kStatusPrefix) + "*";
  PEXIL_CO_AWAIT(auto listed, vbox.guest_properties(std::move(machine), std::move(pattern)));
  std::map<std::string, std::string> out;
  for (auto& [k, v] : listed) {
    // The prefix is checked again, so the map holds status keys only, however the pattern was
    // matched. Keys keep their full prefix, and a value that is refused drops just its own key.
    if (!k.starts_with(key::kStatusPrefix)) continue;
    if (auto ok = accept_status_value(v)) out.emplace(k, std::move(*ok));
  }
  co_return out;
}

// A bad name, a failed read and a refused value all give an empty string, which the parse
// functions take as "nothing reported".
rt::Task<std::string> read_guest_status(const virtualbox::Hypervisor& vbox, std::string machine, std::string name) {
  auto k = status_key(name);
  if (!k) co_return std::string();
  auto v = co_await vbox.guest_property(std::move(machine), std::move(*k));
  if (!v) co_return std::string();
  auto ok = accept_status_value(*v);
  co_return ok ? std::move(*ok) : std::string();
}

// Words are compared exactly after trimming, so "Ready" is unknown; only blank text counts as
// none.
AgentState parse_agent_state(std::string_view v) {
  v = text::trim(v);
  if (v.empty()) return AgentState::none;
  if (v == "waiting") return AgentState::waiting;
  if (v == "ready") return AgentState::ready;
  return AgentState::unknown;
}

VpnState parse_vpn_state(std::string_view v) {
  v = text::trim(v);
  if (v.empty()) return VpnState::none;
  if (v == "connecting") return VpnState::connecting;
  if (v == "up") return VpnState::up;
  if (v == "failed") return VpnState::failed;
  if (v == "down") return VpnState::down;
  return VpnState::unknown;
}

Caps parse_caps(std::string_view v) {
  Caps c;
  if (v.size() > kMaxStatusBytes) return c;
  std::size_t start = 0;
  // `<=` lets an empty last piece through, after a trailing comma or for empty input, where it is
  // skipped as an empty token. The next start is then size + 1 and ends the loop.
  while (start <= v.size()) {
    auto end = v.find(',', start);
    if (end == std::string_view::npos) end = v.size();
    // "fit-window, foo" sets fit_window and lists "foo" as unknown. At most 16 unknown names of 32
    // bytes are kept, so a machine can't grow the list without bound.
    const auto tok = text::trim(v.substr(start, end - start));
    if (tok == "fit-window") c.fit_window = true;
    else if (tok == "host-core") c.host_core = true;
    else if (tok == "ss-aead") c.ss_aead = true;
    else if (!tok.empty() && c.unknown.size() < 16) c.unknown.push_back(printable(tok, 32));
    start = end + 1;
  }
  return c;
}

// std::less<> allows a lookup by string_view without building a string.
const std::set<std::string, std::less<>>& known_stages() {
  static const std::set<std::string, std::less<>> s{
      "start", "config", "connect", "check-gateway", "check-exit", "dns", "sso", "done"};
  return s;
}

Stage parse_stage(std::string_view v) {
  Stage s;
  const auto t = text::trim(v);
  if (t.empty()) return s;
  // A well-formed but unlisted word such as "my-step" is kept with known left unset. "Step 3" is
  // not well formed, so word stays empty and only the printable form is filled in.
  if (lower_word(t, 32, true, false)) {
    s.word = std::string(t);
    s.known = known_stages().contains(t);
  }
  s.shown = printable(t, 32);
  return s;
}

LastError parse_last_error(std::string_view v) {
  LastError e;
  const auto t = text::trim(v);
  if (t.empty() || t == "-") return e;
  e.present = true;
  // Only the first colon splits: "dns_failed: no reply" gives that code and "no reply" as the
  // detail. Without a colon the whole text is the code. A malformed code is left empty, but
  // present stays true, so the failure is not lost.
  const auto colon = t.find(':');
  const auto code = text::trim(t.substr(0, colon));
  if (lower_word(code, 32, false, true)) e.code = std::string(code);
  if (colon != std::string_view::npos) e.detail = printable(text::trim(t.substr(colon + 1)), 200);
  return e;
}

}  // namespace pexil::vm
