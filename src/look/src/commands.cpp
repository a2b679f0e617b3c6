// Command bodies of the look and periphery: fonts, tips, announcements, links, folders and
// the main window.
#include <filesystem>
#include <string>
#include <system_error>

#include "pexil/api/calls.hpp"
#include "pexil/api/records.hpp"
#include "pexil/api/service.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/def.hpp"
#include "pexil/look/look.hpp"
#include "pexil/platform/launch.hpp"
#include "pexil/platform/vbox_programs.hpp"

// tips.md, carried in the program (generated .incbin, see src/look/CMakeLists.txt).
extern "C" const char pexil_tips_md[];
extern "C" const char pexil_tips_md_end[];

namespace pexil::look {

namespace {

// Unicode white space (the characters Unicode lists as White_Space) and the C0 and C1
// control characters.
bool refused_char(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one UTF-8 sequence at s[i]; none when malformed.
std::optional<char32_t> next_char(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return std::nullopt;
  char32_t v = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return std::nullopt;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  i += n;
  return v;
}

}  // namespace

bool link_allowed(std::string_view url) {
  if (url.size() < 9 || url.size() > 2000 || !url.starts_with("https://")) return false;
  for (std::size_t i = 0; i < url.size();) {
    auto c = next_char(url, i);
    // Text that is not UTF-8 cannot name a web address either.
    if (!c || refused_char(*c)) return false;
  }
  return true;
}

Result<json::Value> Look::system_fonts() {
  auto r = scan_system_fonts();
  if (!r) return fail(r.error().wire());
  return json::to_value(*r);
}

Result<std::string> Look::builtin_tips() {
  return std::string(pexil_tips_md, static_cast<std::size_t>(pexil_tips_md_end - pexil_tips_md));
}

rt::Task<json::Value> Look::client_tips() {
  auto session = co_await api_.current_session();
  if (!session) co_return nullptr;
  auto task = api::send(*session, "GET", "/api/tips");
  auto reply = co_await std::move(task);
  if (!reply || !reply->is_object()) co_return nullptr;
  auto it = reply->find("tips");
  if (it == reply->end()) co_return nullptr;
  co_return *it;
}

rt::Task<json::Value> Look::client_announcements() {
  json::Value out = json::Value::array();
  auto session = co_await api_.current_session();
  if (!session) co_return out;
  auto task = api::announcements(*session);
  auto list = co_await std::move(task);
  if (!list) co_return out;
  for (const auto& a : *list) {
    if (a.audience != "client") continue;
    out.push_back(json::to_value(a));
  }
  co_return out;
}

Status Look::open_link(std::string url) {
  if (!link_allowed(url)) return fail(std::string(kLinkRefused));
  if (auto st = platform::open_url(url); !st) return fail(st.error().wire());
  return {};
}

Status Look::open_virtualbox_download() {
  if (auto st = platform::open_url(platform::kVirtualBoxDownloads); !st) return fail(st.error().wire());
  return {};
}

Status Look::open_image_dir() {
  // The images folder of the data directory (where the system-image step keeps its files).
  const std::filesystem::path dir = app::data_dir() / "images";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(proc::os_error_text(ec.value()));
  if (auto st = platform::open_folder(dir); !st) return fail(st.error().wire());
  return {};
}

rt::Task<void> Look::show_main_window(cmd::Ctx ctx) {
  app::AppHandle& app = ctx.app;
  if (app.has_main_window()) {
    app.window_show();
    app.window_unminimize();
    app.window_focus();
  }
  co_return;
}

void Look::bind(cmd::Registry& registry) {
  // Scanning the fonts, making a folder and starting the browser or the file manager block:
  // they run on the blocking pool.
  cmd::Binder b(registry, *this);
  b.def("system_fonts", &Look::system_fonts, cmd::blocking);
  b.def("builtin_tips", &Look::builtin_tips);
  b.def("client_tips", &Look::client_tips);
  b.def("client_announcements", &Look::client_announcements);
  b.def("open_link", &Look::open_link, {"url"}, cmd::blocking);
  b.def("open_virtualbox_download", &Look::open_virtualbox_download, cmd::blocking);
  b.def("open_image_dir", &Look::open_image_dir, cmd::blocking);
  b.def("show_main_window", &Look::show_main_window);
}

}  // namespace pexil::look
