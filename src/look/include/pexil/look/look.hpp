#pragma once
// Native side of the page's look and periphery: the installed fonts, the feature tips,
// announcements, links and folders opened outside the page, and the main window.
//
//   system_fonts            → [FontInfo]         (installed families, read off the UI thread)
//   builtin_tips            → text of tips.md    (sync)
//   client_tips             → the service's tips object, or null; never fails
//   client_announcements    → [Announcement] addressed to the client; never fails
//   open_link {url}         → null               (https only, then the default browser)
//   open_virtualbox_download, open_image_dir, show_main_window → null
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexil/api/fwd.hpp"
#include "pexil/app/fwd.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/ctx.hpp"
#include "pexil/cmd/fwd.hpp"

namespace pexil::look {

// The subsystem's object: the commands above, with the service client they ask for tips
// and announcements. It keeps no state of its own.
class Look {
 public:
  explicit Look(api::Service& api) : api_(api) {}
  Look(const Look&) = delete;
  Look& operator=(const Look&) = delete;

  void bind(cmd::Registry& registry);

  Result<json::Value> system_fonts();
  Result<std::string> builtin_tips();
  // Nothing is logged and no failure reaches the page: null (or no announcement) stands for
  // every failure.
  rt::Task<json::Value> client_tips();
  rt::Task<json::Value> client_announcements();
  Status open_link(std::string url);
  Status open_virtualbox_download();
  Status open_image_dir();
  rt::Task<void> show_main_window(cmd::Ctx ctx);

 private:
  api::Service& api_;
};

// ---- installed fonts ----

// One face of a font file: its family names, each with the language of its name record
// ("en-US", "zh-CN", "zh-TW", "zh-HK", "zh-SG", "zh-MO", or "" for any other), and
// whether it is monospaced.
struct FontFace {
  std::vector<std::pair<std::string, std::string>> families;
  bool mono = false;
};

// One installed family as the page lists it; written with its members in alphabetical order.
struct FontInfo {
  std::string local;
  bool mono = false;
  std::string name;
  bool operator==(const FontInfo&) const = default;
};

// The folders fonts are installed in: the system's and the user's, as the font
// configuration names them.
std::vector<std::filesystem::path> font_dirs();
// Every face of the font files (ttf, ttc, otf, otc in any case) under the folders and their
// subfolders, in folder order and then file-path order. Unreadable files are skipped;
// fails only when the font library itself cannot start.
Result<std::vector<FontFace>> read_font_faces(const std::vector<std::filesystem::path>& dirs);
// The family list: name in English (United States) or the first name, local in Chinese
// or the name, hidden (".") and nameless faces skipped, merged by name, sorted by UTF-8 bytes.
std::vector<FontInfo> font_families(const std::vector<FontFace>& faces);

// The installed font families (the blocking scan behind system_fonts).
Result<std::vector<look::FontInfo>> scan_system_fonts();

// The check of open_link: "https://", 9 to 2000 bytes, no white space or control character.
bool link_allowed(std::string_view url);

inline constexpr std::string_view kLinkRefused = "只能打开 https 链接";

}  // namespace pexil::look

// The page's form of a family: {"local", "mono", "name"}.
PEXIL_JSON_RECORD(pexil::look::FontInfo, "FontInfo", required("local", &pexil::look::FontInfo::local),
                  required("mono", &pexil::look::FontInfo::mono), required("name", &pexil::look::FontInfo::name));
