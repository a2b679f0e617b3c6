#pragma once
// The application's entry, start-up and close flow, shared by the desktop window and the
// headless host: process entry (mode switch, fault hook, own-proxy variables), the setup
// step with its background tasks, and the window, tray, close and quit handling.
#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexil/app/fwd.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/base/version.hpp"

namespace pexil::lib {

// Application identity.
inline constexpr std::string_view kProductName = "PEXIL";
inline const std::string_view& kVersion = build::kVersion;
inline constexpr std::string_view kIdentifier = "com.pexil.client";
inline constexpr std::string_view kDescription = "PEXIL: one-click VM + private exit IP";
// The page may load only its own files; its one connection is the shell's command bridge
// (same origin in the headless host, the script-message handler in the window).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:";

// Main window "main".
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kMainPage = "index.html";
inline constexpr std::uint32_t kWindowWidth = 1080;
inline constexpr std::uint32_t kWindowHeight = 840;
inline constexpr std::uint32_t kMinWidth = 860;
inline constexpr std::uint32_t kMinHeight = 680;

// ------------------------------------------------------------------------------------
// Process entry.

// The second argument is exactly "--tun-helper".
bool is_tun_helper(const std::vector<std::string>& args);
// Checks the helper's command line and returns the process exit code.
int run_tun_helper(const std::vector<std::string>& args);
// Decimal u16 with an optional leading "+".
std::optional<std::uint16_t> parse_helper_port(std::string_view s);
// Absolute, named exactly "pexil-core", and present.
bool core_path_ok(std::string_view path);

// The log's file for the rest of the process: logs/pexil.log in the data folder. The entry
// point calls it first, and ends at once when it returns false: the data folder may not be
// used (app::data_dir_usable), as it has said on the standard error, and nothing was read
// from it or written to it.
bool open_log();

// Installs the terminate handler, the fatal-signal handlers and the runtime's fault
// handler; each logs ERROR `app` and then hands on to what was there before.
void install_panic_hook();
std::string panic_text(std::string_view info);

inline constexpr std::array<std::string_view, 6> kProxyVars = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                                               "http_proxy", "https_proxy", "all_proxy"};
// Removes each proxy variable of this process that points at the client's own local
// proxy ("http://127.0.0.1:<port>" with any trailing "/"); `stored_port` 0 means 7899.
void clean_own_proxy_env(std::uint16_t stored_port);

// ------------------------------------------------------------------------------------
// Setup step.

struct SetupHooks {
  std::vector<std::string> args;         // the process's command line
  std::function<void()> fit_main_window;  // empty: no monitor to fit to
};

// Renames logs/pexil.log to pexil.old when it is larger than 2 MiB.
void rotate_log_at_start();
rt::Task<void> poll_tick_task(app::AppHandle* app);
inline constexpr std::chrono::seconds kPollInterval{600};

// Window fit: sizes in physical pixels.
struct FitInput {
  std::uint32_t work_w = 0, work_h = 0;  // the monitor's work area
  double scale = 1;
  std::uint32_t outer_w = 0, outer_h = 0;
  std::uint32_t inner_w = 0, inner_h = 0;
};
// The new inner size, or none when the window already fits.
std::optional<std::pair<std::uint32_t, std::uint32_t>> fit_inner_size(const FitInput& in);

// ------------------------------------------------------------------------------------
// Windows, tray, close and quit.

struct ChatEntry {
  std::string id;
  std::string label;
};
inline constexpr std::size_t kMaxTrayChats = 6;
std::vector<app::TrayItem> build_tray_menu(const std::vector<ChatEntry>& chats);
// "PEXIL", with the number of chat sessions waiting for the user when there are any.
std::string tray_tooltip(std::uint32_t waiting);
enum class TrayIconEvent { LeftClickRelease, Other };
inline constexpr std::int64_t kQuitAgainWithin = 8;

// After the event loop and the subsystems' stops, before the shell destroys its handle and
// the application: the log lets go of the handle, then the runtime stops and its threads
// end. A job that does not end within kEndLimit still uses them, so the process then ends
// here with `exit_code`.
inline constexpr std::chrono::seconds kEndLimit{5};
void end_background_work(int exit_code);

}  // namespace pexil::lib
