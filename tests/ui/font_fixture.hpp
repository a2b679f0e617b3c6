#pragma once
// Smallest well-formed TrueType fonts, made in the test: one empty glyph, the tables a font
// reader needs, and the name records and fixed-pitch flag the test asks for.
#include <cstdint>
#include <string>
#include <vector>

namespace pexil::test {

struct NameRecord {
  std::uint16_t platform = 3;  // 3 Windows (UTF-16BE), 1 Macintosh (Roman), 0 Unicode
  std::uint16_t encoding = 1;
  std::uint16_t language = 0x0409;
  std::uint16_t name_id = 1;  // 1 family, 16 typographic family
  std::string text;           // UTF-8; written as UTF-16BE unless the platform is 1
};

struct FixtureFont {
  std::vector<NameRecord> names;
  bool mono = false;
};

// A single font file (.ttf).
std::string make_font(const FixtureFont& f);
// A collection of fonts (.ttc).
std::string make_collection(const std::vector<FixtureFont>& fonts);

// Shorthand for a Windows family-name record.
inline NameRecord family(std::string text, std::uint16_t lang = 0x0409, std::uint16_t name_id = 1) {
  return NameRecord{3, 1, lang, name_id, std::move(text)};
}

}  // namespace pexil::test
