// Texts in the forms Windows programs read, for a later port; nothing here runs them.
#include "pexil/platform/windows_text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "pexil/base/text.hpp"
#include "ps_wrapper_text.hpp"

namespace pexil::platform {

// Follows the usual Windows argument parsing, where backslashes are special only in front of a
// quote. Runs are therefore counted and written once the next character is known: a"b becomes
// a\"b, and a\"b becomes a\\\"b.
std::string quote_windows_arg(std::string_view arg) {
  bool needs = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (needs) out.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(needs ? backslashes * 2 : backslashes, '\\');
  if (needs) out.push_back('"');
  return out;
}

std::string cmd_quote(std::string_view arg) {
  std::string out;
  for (char c : quote_windows_arg(arg)) {
    // The quotes get a caret too, so cmd does not enter its quoted mode, where carets would stay
    // in the text. For example, a b becomes ^"a b^".
    if (std::string_view("()%!^\"<>&|").find(c) != std::string_view::npos) out += '^';
    out += c;
  }
  return out;
}

// Escapes text for a single-quoted PowerShell string, without adding the outer quotes: it's
// becomes it''s.
std::string ps_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = text::decode_utf8(s, i, cp);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    out.append(s.substr(i, n));
    // PowerShell also accepts the typographic quotes U+2018 to U+201B as single quotes, so they
    // are doubled as well.
    if (cp == U'\'' || (cp >= 0x2018 && cp <= 0x201B)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// Gives the form that -EncodedCommand expects, Base64 over UTF-16 little endian. "A" becomes the
// bytes 41 00 and then "QQA=".
std::string ps_encode(std::string_view script) {
  std::string utf16;
  utf16.reserve(script.size() * 2);
  auto put = [&](char16_t u) {
    utf16.push_back(static_cast<char>(u & 0xFF));
    utf16.push_back(static_cast<char>(u >> 8));
  };
  for (std::size_t i = 0; i < script.size();) {
    char32_t cp = 0;
    auto n = text::decode_utf8(script, i, cp);
    if (n == 0) n = 1, cp = 0xFFFD;
    i += n;
    if (cp >= 0x10000) {
      // Split into a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D and 0xDE00.
      cp -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
  }
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((utf16.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < utf16.size(); i += 3) {
    const std::size_t left = utf16.size() - i;
    std::uint32_t v = std::uint8_t(utf16[i]) << 16;
    if (left > 1) v |= std::uint8_t(utf16[i + 1]) << 8;
    if (left > 2) v |= std::uint8_t(utf16[i + 2]);
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += left > 1 ? k[(v >> 6) & 63] : '=';
    out += left > 2 ? k[v & 63] : '=';
  }
  return out;
}

// Base64 contains no quotes, so the script fits the quoted argument whatever it holds. -Wait and
// -PassThru are both needed for the exit code passed on at the end; a failed start exits with 1223
// instead. Doubled braces are fmt's escape for single ones.
std::string elevated_powershell_script(std::string_view script) {
  return fmt::format(
      "try {{ $p = Start-Process -FilePath powershell.exe -ArgumentList "
      "'-NoProfile','-NonInteractive','-EncodedCommand','{}' -WindowStyle Hidden -Verb RunAs -Wait -PassThru }} "
      "catch {{ [Console]::Error.WriteLine('UAC_CANCELLED'); exit 1223 }}; exit $p.ExitCode",
      ps_encode(script));
}

// Both texts are inserted unchanged, so the remark must be a single line and the script path must
// not contain quotes. The last line passes PowerShell's exit code to the caller.
std::string ps_batch_launcher(std::string_view remark, std::string_view script) {
  return fmt::format(
      "@echo off\r\nrem {}\r\npowershell.exe -NoProfile -ExecutionPolicy Bypass -File \"{}\" %*\r\nexit /b %ERRORLEVEL%\r\n",
      remark, script);
}

// The leading newline closes a last line that has none, or that ends in a comment. $? must be read
// at once, as the next statement overwrites it.
std::string ps_host_user_file(std::string_view text) { return std::string(text) + "\n$global:pexilOk = $?\n"; }


namespace {
bool is_word_char(char32_t cp) {
  if (cp == U'_') return true;
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  // Beyond ASCII every non-space, non-punctuation code point is treated as a letter.
  return !text::is_unicode_whitespace(cp) && !(cp >= 0x2000 && cp <= 0x206F) && cp != 0x3000 &&
         !(cp >= 0x3001 && cp <= 0x303F) && !(cp >= 0xFF00 && cp <= 0xFF0F);
}
}  // namespace

// Tells whether the dollar sign at pos starts $input or ${input}, in any letter case. The
// following character must not continue the name: "$Input." matches, "$inputs" does not.
bool ps_input_marker(std::string_view t, std::size_t pos) {
  std::size_t i = pos + 1;
  if (i < t.size() && t[i] == '{') ++i;
  // The min keeps the unsigned subtraction from wrapping.
  if (t.size() - std::min(i, t.size()) < 5) return false;
  if (text::to_lower_ascii(t.substr(i, 5)) != "input") return false;
  i += 5;
  if (i >= t.size()) return true;
  char32_t cp = 0;
  text::decode_utf8(t, i, cp);
  return !is_word_char(cp);
}

// Scans for $input where PowerShell would expand it. Comments, single-quoted strings and
// single-quoted here-strings are skipped, while double-quoted ones are searched: "$input" counts,
// '$input' does not.
bool ps_uses_input(std::string_view t) {
  std::size_t i = 0, n = t.size();
  while (i < n) {
    char c = t[i];
    if (c == '`') {
      // This may step past the end, which the loop conditions allow for.
      i += 2;
    } else if (c == '@' && i + 2 < n && (t[i + 1] == '"' || t[i + 1] == '\'') &&
               (t[i + 2] == '\n' || t[i + 2] == '\r')) {
      char q = t[i + 1];
      // Stops on the line break rather than after it, because the closing mark is recognised by
      // the newline before it; an empty here-string would otherwise be missed.
      i += 2;
      while (i < n) {
        if (t[i] == '\n' && i + 2 < n + 0 && i + 2 <= n - 1 && t[i + 1] == q && t[i + 2] == '@') {
          i += 3;
          break;
        }
        if (q == '"' && t[i] == '`') {
          i += 2;
          continue;
        }
        if (q == '"' && t[i] == '$' && ps_input_marker(t, i)) return true;
        ++i;
      }
    } else if (c == '"') {
      ++i;
      while (i < n) {
        if (t[i] == '`') {
          i += 2;
        } else if (t[i] == '"') {
          // A doubled quote stands for one quote inside the string and does not end it.
          if (i + 1 < n && t[i + 1] == '"') i += 2;
          else break;
        } else if (t[i] == '$' && ps_input_marker(t, i)) {
          return true;
        } else {
          ++i;
        }
      }
      ++i;
    } else if (c == '\'') {
      ++i;
      while (i < n) {
        if (t[i] == '\'') {
          if (i + 1 < n && t[i + 1] == '\'') i += 2;
          else break;
        } else {
          ++i;
        }
      }
      ++i;
    } else if (c == '<' && i + 1 < n && t[i + 1] == '#') {
      auto e = t.find("#>", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
    } else if (c == '#') {
      auto e = t.find('\n', i);
      i = e == std::string_view::npos ? n : e;
    } else if (c == '$') {
      if (ps_input_marker(t, i)) return true;
      ++i;
    } else {
      ++i;
    }
  }
  return false;
}

std::size_t ps_line_count(std::string_view t) {
  // Empty text counts as one line; "a\nb" and "a\nb\n" both count as two.
  if (t.empty()) return 1;
  std::size_t lines = 0;
  for (char c : t)
    if (c == '\n') ++lines;
  if (t.back() != '\n') ++lines;
  return lines;
}

std::string ps_host_wrapper(const std::filesystem::path& user_file, std::size_t lines, bool forward_input) {
  std::string out;
  for (auto l : detail::kPrelude) {
    out += l;
    out += '\n';
  }
  std::string p1 = ps_quote(user_file.string());
  std::string p2 = std::to_string(lines);
  std::string p3 = forward_input ? "$input | " : "";
  for (auto l : detail::kWrapper) {
    std::string s;
    // Replaces {1} to {3} in a single pass, so inserted text is not scanned again: a path that
    // contains "{2}" stays as it is.
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '{' && i + 2 < l.size() && l[i + 2] == '}' && l[i + 1] >= '1' && l[i + 1] <= '3') {
        s += l[i + 1] == '1' ? p1 : l[i + 1] == '2' ? p2 : p3;
        i += 2;
      } else {
        s += l[i];
      }
    }
    out += s;
    out += '\n';
  }
  return out;
}

}  // namespace pexil::platform
