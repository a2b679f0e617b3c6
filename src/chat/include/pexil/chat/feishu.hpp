#pragma once
// The Feishu commands: the service's Feishu endpoints through the API client, this
// computer's name for the cards, and the authorisation window whose redirect carries the
// binding's code (reported as the event "feishu-scan").
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "pexil/app/handle.hpp"
#include "pexil/base/json.hpp"

namespace pexil::chat::feishu {

inline constexpr std::string_view kWindowLabel = "feishu-bind";
// The authorisation page must be on this domain or one of its subdomains.
inline constexpr std::string_view kDomain = "feishu.cn";

// An https address on kDomain (whole labels) whose text begins with "https://".
bool auth_url_ok(std::string_view url);
// "/api/feishu" itself or below it, in the few ASCII characters a relay path needs.
bool api_path_ok(std::string_view path);
bool api_method_ok(std::string_view method);
// `target` is the redirect: equal to it, or it followed by "?" or "#".
bool is_redirect(std::string_view target, std::string_view redirect);
// {code, state, error} from the target's query (before any "#"): absent names give "",
// the last of repeated names counts.
json::Value redirect_codes(std::string_view target);

// One authorisation window's hooks: whichever of its redirect and its end comes first
// reports, the other stays quiet.
class ScanWindow : public std::enable_shared_from_this<ScanWindow> {
 public:
  ScanWindow(app::AppHandle& app, std::string redirect, std::uint64_t generation)
      : app_(app), redirect_(std::move(redirect)), gen_(generation) {}
  // Before a navigation (and, unblockable, at each page load): true blocks it.
  bool on_target(const std::string& url);
  void on_destroyed();

 private:
  app::AppHandle& app_;
  std::string redirect_;
  std::uint64_t gen_;
  std::atomic<bool> done_{false};
};

// The newest scan's generation.
std::uint64_t scan_generation();

// Opens the window; the text of the refusal or of the window system's failure.
Status scan(app::AppHandle& app, std::string url, std::string redirect, std::string title);
// This computer's name: COMPUTERNAME trimmed, else the hostname program's answer (first 40
// characters), else "".
std::string host_name();

void register_commands();

}  // namespace pexil::chat::feishu
