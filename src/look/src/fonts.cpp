// The installed fonts: family names with their languages and the monospace flag, read from
// each face's name table with FreeType; the folders come from the font configuration.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "pexil/look/look.hpp"

namespace pexil::look {

namespace fs = std::filesystem;

namespace {

// Name id tried first by read_font_faces: where a font has it, faces that the plain family name
// would list apart share one family.
constexpr FT_UShort kTypographicFamily = 16;

// Windows language ids of the name records we tell apart.
std::string lcid_tag(FT_UShort id) {
  // An id outside this list gives an empty tag: the name is still kept and can serve as the family
  // name, but it never matches a language.
  switch (id) {
    case 0x0409: return "en-US";
    case 0x0804: return "zh-CN";
    case 0x0404: return "zh-TW";
    case 0x0C04: return "zh-HK";
    case 0x1004: return "zh-SG";
    case 0x1404: return "zh-MO";
    default: return "";
  }
}

// Macintosh language ids: English, Chinese (traditional), Chinese (simplified).
std::string mac_tag(FT_UShort id) {
  switch (id) {
    case 0: return "en-US";
    case 19: return "zh-TW";
    case 33: return "zh-CN";
    default: return "";
  }
}

// Appends one code point as UTF-8, with no check of its own: the caller must have ruled out
// surrogates and values above 0x10FFFF. For example 0x5B8B takes the three-byte branch and gives
// E5 AE 8B.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 big-endian (the Unicode name records); none when malformed.
std::optional<std::string> from_utf16be(const FT_Byte* p, FT_UInt len) {
  if (len % 2) return std::nullopt;
  std::string out;
  for (FT_UInt i = 0; i < len; i += 2) {
    char32_t u = static_cast<char32_t>((p[i] << 8) | p[i + 1]);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The low half sits in bytes i + 2 and i + 3, so a name that ends after a high half is
      // refused before it is read.
      if (i + 3 >= len) return std::nullopt;
      char32_t lo = static_cast<char32_t>((p[i + 2] << 8) | p[i + 3]);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    // A zero unit discards the whole name instead of cutting it short.
    if (u == 0) return std::nullopt;
    put_utf8(out, u);
  }
  return out;
}

// Mac Roman records: taken only when they are plain ASCII.
std::optional<std::string> from_mac_ascii(const FT_Byte* p, FT_UInt len) {
  std::string out;
  for (FT_UInt i = 0; i < len; ++i) {
    if (p[i] == 0 || p[i] >= 0x80) return std::nullopt;
    out += static_cast<char>(p[i]);
  }
  return out;
}

// Pairs of name and language tag for one name id, in the order of the face's name table. Records
// that cannot be decoded are left out, so the result may be empty.
std::vector<std::pair<std::string, std::string>> family_names(FT_Face face, FT_UShort name_id) {
  std::vector<std::pair<std::string, std::string>> unicode;
  std::vector<std::pair<std::string, std::string>> mac;
  const FT_UInt n = FT_Get_Sfnt_Name_Count(face);
  for (FT_UInt i = 0; i < n; ++i) {
    FT_SfntName rec;
    if (FT_Get_Sfnt_Name(face, i, &rec) != 0 || rec.name_id != name_id) continue;
    if (rec.platform_id == TT_PLATFORM_MICROSOFT &&
        (rec.encoding_id == TT_MS_ID_UNICODE_CS || rec.encoding_id == TT_MS_ID_UCS_4 || rec.encoding_id == TT_MS_ID_SYMBOL_CS)) {
      // The record's bytes belong to the face and have no terminator; decoding copies them, so the
      // names outlive FT_Done_Face.
      if (auto s = from_utf16be(rec.string, rec.string_len)) unicode.emplace_back(std::move(*s), lcid_tag(rec.language_id));
    } else if (rec.platform_id == TT_PLATFORM_APPLE_UNICODE) {
      if (auto s = from_utf16be(rec.string, rec.string_len)) unicode.emplace_back(std::move(*s), "");
    } else if (rec.platform_id == TT_PLATFORM_MACINTOSH && rec.encoding_id == TT_MAC_ID_ROMAN) {
      if (auto s = from_mac_ascii(rec.string, rec.string_len)) mac.emplace_back(std::move(*s), mac_tag(rec.language_id));
    }
  }
  // The Mac English name only stands in when no Unicode record gives an English (US) one.
  bool has_en = std::any_of(unicode.begin(), unicode.end(), [](const auto& f) { return f.second == "en-US"; });
  if (!has_en) {
    for (auto& m : mac) {
      if (m.second == "en-US") {
        // Added at the end, so the first entry is still a Unicode record whenever there is one.
        unicode.push_back(std::move(m));
        break;
      }
    }
  }
  return unicode;
}

bool is_font_file(const fs::path& p) {
  std::string ext = p.extension().string();
  // The unsigned char parameter matters: std::tolower is undefined for the negative values that
  // bytes above 0x7F have where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".ttf" || ext == ".ttc" || ext == ".otf" || ext == ".otc";
}

// Font files below the given folders, each file once: folders keep their order, and the files of
// one folder are sorted so that the result does not depend on directory order.
std::vector<fs::path> font_files(const std::vector<fs::path>& dirs) {
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  for (const auto& dir : dirs) {
    std::vector<fs::path> here;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    // A folder that cannot be opened sets ec and is passed over; an error midway ends that
    // folder's walk but keeps the files found so far.
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code ec2;
      if (it->is_regular_file(ec2) && is_font_file(it->path())) here.push_back(it->path());
    }
    std::sort(here.begin(), here.end());
    for (auto& p : here) {
      std::error_code ec3;
      auto key = fs::weakly_canonical(p, ec3);
      // Symbolic links and overlapping folders lead to the same canonical path, and the first
      // spelling met wins. If the path cannot be resolved, it serves as its own key.
      if (seen.insert(ec3 ? p : key).second) out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace

std::vector<fs::path> font_dirs() {
  std::vector<fs::path> out;
  // Loads the configuration without building the font lists, which is enough to learn the folders.
  // Without a configuration the list is empty, and the scan then finds no fonts instead of
  // failing.
  FcConfig* cfg = FcInitLoadConfig();
  if (!cfg) return out;
  if (FcStrList* list = FcConfigGetFontDirs(cfg)) {
    while (FcChar8* d = FcStrListNext(list)) out.emplace_back(reinterpret_cast<const char*>(d));
    FcStrListDone(list);
  }
  FcConfigDestroy(cfg);
  return out;
}

// Fails only when FreeType cannot start; a file or face that cannot be opened is skipped. Faces
// without a usable name are still returned, and font_families drops them.
Result<std::vector<FontFace>> read_font_faces(const std::vector<fs::path>& dirs) {
  FT_Library lib = nullptr;
  if (FT_Error e = FT_Init_FreeType(&lib); e != 0)
    return std::unexpected(Error("读取字体失败：字体库无法启动（FreeType 错误 " + std::to_string(e) + "）"));
  std::vector<FontFace> faces;
  for (const auto& file : font_files(dirs)) {
    const std::string path = file.string();
    FT_Face probe = nullptr;
    // Index -1 opens no particular face and only tells how many the file holds, since a collection
    // (.ttc, .otc) has several.
    if (FT_New_Face(lib, path.c_str(), -1, &probe) != 0) continue;
    const FT_Long count = probe->num_faces;
    FT_Done_Face(probe);
    for (FT_Long i = 0; i < count; ++i) {
      FT_Face face = nullptr;
      if (FT_New_Face(lib, path.c_str(), i, &face) != 0) continue;
      FontFace f;
      f.families = family_names(face, kTypographicFamily);
      if (f.families.empty()) f.families = family_names(face, TT_NAME_ID_FONT_FAMILY);
      f.mono = FT_IS_FIXED_WIDTH(face);
      FT_Done_Face(face);
      faces.push_back(std::move(f));
    }
  }
  FT_Done_FreeType(lib);
  return faces;
}

// Merges faces into one entry per family name, sorted by that name. The name is the first en-US
// one, else the face's first; the local name is the first Chinese one, else the same name.
std::vector<FontInfo> font_families(const std::vector<FontFace>& faces) {
  static const std::set<std::string> kChinese = {"zh-CN", "zh-TW", "zh-HK", "zh-SG"};
  // std::string orders by unsigned bytes: the UTF-8 order the list is sorted in.
  std::map<std::string, FontInfo> by_name;
  for (const auto& face : faces) {
    if (face.families.empty()) continue;
    std::string name = face.families.front().first;
    for (const auto& [n, lang] : face.families) {
      if (lang == "en-US") {
        name = n;
        break;
      }
    }
    // Families whose name starts with a dot are kept off the list.
    if (name.empty() || name.front() == '.') continue;
    std::string local = name;
    for (const auto& [n, lang] : face.families) {
      if (kChinese.count(lang)) {
        local = n;
        break;
      }
    }
    auto [it, fresh] = by_name.try_emplace(name, FontInfo{local, face.mono, name});
    // The first face of a family settles its local name; later ones can only turn the monospace
    // flag on, so one fixed-width face marks the whole family.
    if (!fresh && face.mono) it->second.mono = true;
  }
  std::vector<FontInfo> out;
  out.reserve(by_name.size());
  for (auto& [k, v] : by_name) out.push_back(std::move(v));
  return out;
}

Result<std::vector<FontInfo>> scan_system_fonts() {
  auto faces = read_font_faces(font_dirs());
  if (!faces) return std::unexpected(std::move(faces).error());
  return font_families(*faces);
}

}  // namespace pexil::look
