/*
 * Trims, splits, checks, encodes and shortens UTF-8 text, and parses small numbers, quotes for a
 * shell and prints bytes as hex. The Unicode-aware scans step through the bytes with decode_utf8,
 * whose 0 means a malformed sequence; each caller then decides whether to stop, fail, replace the
 * bytes or step over one. Trimming and splitting return views into the caller's text, so that text
 * must outlive the results. No function keeps state between calls.
 */
#include "pexil/base/text.hpp"

#include <charconv>

namespace pexil::text {

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Returns the length in bytes of the code point at i, or 0 at the end of the text or on a
// malformed sequence; cp is written only on success.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (i >= s.size()) return 0;
  unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and those from 0xF5 up would pass
  // U+10FFFF.
  std::size_t len = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k)
    if ((b(k) & 0xC0) != 0x80) return 0;
  // The second byte settles what the lead byte leaves open: after E0 and F0 a low one is an
  // overlong form, after ED a high one is a surrogate, after F4 a high one lies above U+10FFFF.
  if (c == 0xE0 && b(1) < 0xA0) return 0;
  if (c == 0xED && b(1) >= 0xA0) return 0;
  if (c == 0xF0 && b(1) < 0x90) return 0;
  if (c == 0xF4 && b(1) >= 0x90) return 0;
  // E4 BD A0, for example, gives 0x4000 | 0xF40 | 0x20 = U+4F60.
  if (len == 2) cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  else if (len == 3) cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  else cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  return len;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    auto n = decode_utf8(s, b, cp);
    if (n == 0 || !is_unicode_whitespace(cp)) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // walk back to the start of the last code point
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t cp;
    auto n = decode_utf8(s, k, cp);
    // k + n differs from e when stray continuation bytes follow a whole character: in 20 80 the
    // space decodes but ends before e, so both bytes stay.
    if (n == 0 || k + n != e || !is_unicode_whitespace(cp)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(s, i, cp);
    bool ws = n != 0 && is_unicode_whitespace(cp);
    // A malformed byte counts as part of a word, and stepping by one keeps the loop moving.
    if (n == 0) n = 1;
    if (ws) {
      if (in_word) out.push_back(s.substr(start, i - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = i;
    }
    i += n;
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    auto n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Picks the shortest form by range: U+20AC takes three bytes, E2 82 AC. The value is not checked,
// so callers pass a valid code point.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string append_utf8(std::string out, char32_t cp) {
  put_utf8(out, cp);
  return out;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Five digits reach at most 99999, so v cannot overflow before the range check. "0" and leading
  // zeros are accepted.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<std::int32_t> parse_i32(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars takes a minus sign itself, so without this "+-5" would parse as -5.
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing characters fail as well as overflow: "12x" stops p before the end.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}


std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Valid runs are copied whole: this runs on every line of a chat's stream.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    if (auto n = decode_utf8(s, i, cp); n != 0) {
      i += n;
      continue;
    }
    // Copies the valid run before the broken byte; 41 E4 BD 42 becomes 41, one U+FFFD, then 42.
    out.append(s.substr(run, i - run));
    out += "\xEF\xBF\xBD";
    ++i;
    // skip the continuation bytes of the broken sequence
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    run = i;
  }
  out.append(s.substr(run));
  return out;
}

// Counts the bytes that are not continuation bytes, which equals the code points only in valid
// UTF-8.
std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// max limits the bytes kept of the text; the mark, which gives the full size in bytes, comes on
// top. With max 4, two three-byte characters are cut back to 3 bytes, so none is split.
std::string clip(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  auto end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "…（共 " + std::to_string(s.size()) + " 字节）";
}

std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    char32_t cp = 0;
    auto len = decode_utf8(s, i, cp);
    // A malformed byte counts as one character.
    i += len == 0 ? 1 : len;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string to_lower_ascii(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

std::string to_upper_ascii(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return o;
}

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string hex_lower(const void* data, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string o;
  o.reserve(n * 2);
  auto p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, so 0x3F gives "3f".
    o.push_back(d[p[i] >> 4]);
    o.push_back(d[p[i] & 15]);
  }
  return o;
}

}  // namespace pexil::text
