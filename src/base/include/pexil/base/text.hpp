#pragma once
// Small text helpers shared by every subsystem.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexil::text {

// ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view trim(std::string_view s);
// Unicode White_Space characters at both ends.
std::string_view trim_unicode(std::string_view s);
// Splits at runs of Unicode white space, dropping empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);
// Decodes one UTF-8 code point at s[i]; returns its length (0 on invalid input).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);
bool is_unicode_whitespace(char32_t cp);
bool valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
// Number of code points.
std::size_t count_code_points(std::string_view s);
// `s` cut to at most `max` bytes at a character's start, marked with its whole size when cut
// ("…（共 N 字节）"): for texts made of what a peer sent.
std::string clip(std::string_view s, std::size_t max);
// The first `n` characters (code points, an invalid byte counting as one), never cutting one.
std::string first_chars(std::string_view s, std::size_t n);
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
// POSIX single quoting: a shell reads the result back as exactly `s`.
std::string shell_quote(std::string_view s);
bool is_hex_digit(char c);
std::string hex_lower(const void* data, std::size_t n);
std::string append_utf8(std::string out, char32_t cp);
void put_utf8(std::string& out, char32_t cp);
// A TCP port written as 1 to 5 decimal digits (0 included), nothing else.
std::optional<std::uint16_t> parse_port(std::string_view s);
// A signed 32-bit decimal, with an optional leading "+" (never "+-"), nothing else.
std::optional<std::int32_t> parse_i32(std::string_view s);

}  // namespace pexil::text
