/*
 * Assembles TrueType files as byte strings, with every number written high byte first. tables()
 * makes the bytes of each table, keyed by tag, and sfnt() puts a directory of checksums, offsets
 * and lengths in front of them. A single font is laid out from offset 0; a font in a collection
 * must be told where it starts, because its offsets count from the beginning of the file.
 */
#include "font_fixture.hpp"

#include <algorithm>
#include <map>

namespace pexil::test {

namespace {

void u16(std::string& b, std::uint32_t v) {
  b += static_cast<char>((v >> 8) & 0xFF);
  b += static_cast<char>(v & 0xFF);
}
void u32(std::string& b, std::uint32_t v) {
  u16(b, v >> 16);
  u16(b, v & 0xFFFF);
}

// Needs well-formed UTF-8, since the lead byte alone decides how many bytes are read. 思 is E6 80
// 9D: 0xE6 >> 4 is 14, so three bytes join to U+601D and come out as 60 1D.
std::string utf16be(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
    else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
    else { cp = c & 0x07; n = 4; }
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    if (cp >= 0x10000) {
      // Past U+FFFF a surrogate pair is written: U+1F600 leaves 0xF600, which gives D83D and DE00.
      cp -= 0x10000;
      u16(out, 0xD800 + (cp >> 10));
      u16(out, 0xDC00 + (cp & 0x3FF));
    } else {
      u16(out, cp);
    }
  }
  return out;
}

std::map<std::string, std::string> tables(const FixtureFont& f) {
  std::map<std::string, std::string> t;
  std::string head;
  u32(head, 0x00010000); u32(head, 0x00010000); u32(head, 0); u32(head, 0x5F0F3CF5);
  u16(head, 0x000B); u16(head, 1000);
  for (int i = 0; i < 4; ++i) u32(head, 0);  // created, modified
  for (int i = 0; i < 4; ++i) u16(head, 0);  // bounding box
  u16(head, 0); u16(head, 8); u16(head, 2); u16(head, 0); u16(head, 0);
  t["head"] = head;
  std::string hhea;
  u32(hhea, 0x00010000); u16(hhea, 800); u16(hhea, 0xFF38); u16(hhea, 0); u16(hhea, 500);
  for (int i = 0; i < 3; ++i) u16(hhea, 0);
  u16(hhea, 1); u16(hhea, 0); u16(hhea, 0);
  for (int i = 0; i < 5; ++i) u16(hhea, 0);
  u16(hhea, 1);
  t["hhea"] = hhea;
  std::string maxp;
  u32(maxp, 0x00010000); u16(maxp, 1);
  for (int i = 0; i < 13; ++i) u16(maxp, 0);
  t["maxp"] = maxp;
  std::string hmtx;
  u16(hmtx, 500); u16(hmtx, 0);
  t["hmtx"] = hmtx;
  std::string loca;
  // Glyph 0 runs from offset 0 to offset 0, which is what makes it empty; glyf's four bytes belong
  // to no glyph.
  u16(loca, 0); u16(loca, 0);
  t["loca"] = loca;
  t["glyf"] = std::string(4, '\0');
  std::string cmap;
  u16(cmap, 0); u16(cmap, 1); u16(cmap, 3); u16(cmap, 1); u32(cmap, 12);
  u16(cmap, 4); u16(cmap, 24); u16(cmap, 0); u16(cmap, 2); u16(cmap, 2); u16(cmap, 0); u16(cmap, 0);
  // The only segment is 0xFFFF with a delta of 1, which wraps to glyph 0, so no character has a
  // glyph of its own.
  u16(cmap, 0xFFFF); u16(cmap, 0); u16(cmap, 0xFFFF); u16(cmap, 1); u16(cmap, 0);
  t["cmap"] = cmap;
  std::string post;
  u32(post, 0x00030000); u32(post, 0); u16(post, 0xFF9C); u16(post, 50); u32(post, f.mono ? 1 : 0);
  for (int i = 0; i < 4; ++i) u32(post, 0);
  t["post"] = post;
  std::string strings;
  std::string recs;
  for (const auto& r : f.names) {
    std::string s = r.platform == 1 ? r.text : utf16be(r.text);
    u16(recs, r.platform); u16(recs, r.encoding); u16(recs, r.language); u16(recs, r.name_id);
    // strings.size() is read before this text is added, so it is the text's own offset: "Dup" has
    // length 6 at 0, and a 甲 after it length 2 at 6. Both fields hold 16 bits.
    u16(recs, static_cast<std::uint32_t>(s.size())); u16(recs, static_cast<std::uint32_t>(strings.size()));
    strings += s;
  }
  std::string name;
  u16(name, 0); u16(name, static_cast<std::uint32_t>(f.names.size()));
  u16(name, static_cast<std::uint32_t>(6 + recs.size()));
  t["name"] = name + recs + strings;
  return t;
}

// Adds the data up as big-endian 32-bit words, wrapping on overflow. The zero padding goes on a
// copy, so the caller's data keeps its length.
std::uint32_t checksum(const std::string& data) {
  std::string d = data;
  while (d.size() % 4) d += '\0';
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < d.size(); i += 4) {
    sum += (static_cast<std::uint32_t>(static_cast<unsigned char>(d[i])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(d[i + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(d[i + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[i + 3]));
  }
  return sum;
}

// The table directory and the tables, with offsets counted from `base` (where this font's
// directory starts in the file).
std::string sfnt(const FixtureFont& f, std::uint32_t base) {
  auto t = tables(f);
  const auto n = static_cast<std::uint32_t>(t.size());
  std::string dir;
  u32(dir, 0x00010000); u16(dir, n);
  std::uint32_t pow = 1, log = 0;
  // For the nine tables made here pow ends at 8 and log at 3, so the search fields are 128, 3 and
  // 16.
  while (pow * 2 <= n) { pow *= 2; ++log; }
  u16(dir, pow * 16); u16(dir, log); u16(dir, n * 16 - pow * 16);
  std::uint32_t offset = base + 12 + 16 * n;
  std::string body;
  for (const auto& [tag, data] : t) {  // std::map: tags in ascending order
    dir += tag;
    u32(dir, checksum(data)); u32(dir, offset + static_cast<std::uint32_t>(body.size()));
    // The recorded length leaves out the padding: head is 54 bytes, yet the next table starts 56
    // bytes after it.
    u32(dir, static_cast<std::uint32_t>(data.size()));
    body += data;
    while (body.size() % 4) body += '\0';
  }
  return dir + body;
}

}  // namespace

std::string make_font(const FixtureFont& f) { return sfnt(f, 0); }

std::string make_collection(const std::vector<FixtureFont>& fonts) {
  const auto n = static_cast<std::uint32_t>(fonts.size());
  std::string out;
  out += "ttcf";
  u32(out, 0x00010000); u32(out, n);
  std::uint32_t header = 12 + 4 * n;
  std::vector<std::string> parts;
  std::uint32_t at = header;
  for (const auto& f : fonts) {
    // The start must be settled before the font is built, as its offsets include it. Two fonts
    // make a 20-byte header, so the first starts at 20.
    parts.push_back(sfnt(f, at));
    at += static_cast<std::uint32_t>(parts.back().size());
  }
  at = header;
  for (const auto& p : parts) {
    u32(out, at);
    at += static_cast<std::uint32_t>(p.size());
  }
  for (const auto& p : parts) out += p;
  return out;
}

}  // namespace pexil::test
