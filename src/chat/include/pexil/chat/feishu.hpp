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

namespace pexil::chat {

inline constexpr std::string_view kFeishuWindowLabel = "feishu-bind";
// The authorisation page must be on this domain or one of its subdomains.
inline constexpr std::string_view kFeishuDomain = "feishu.cn";

// An https address on kFeishuDomain (whole labels) whose text begins with "https://".
bool feishu_auth_url_ok(std::string_view url);
// "/api/feishu" itself or below it, in the few ASCII characters a relay path needs.
bool feishu_api_path_ok(std::string_view path);
bool feishu_api_method_ok(std::string_view method);
// `target` is the redirect: equal to it, or it followed by "?" or "#".
bool is_feishu_redirect(std::string_view target, std::string_view redirect);
// {code, state, error} from the target's query (before any "#"): absent names give "",
// the last of repeated names counts.
json::Value feishu_redirect_codes(std::string_view target);

// One authorisation window's hooks: whichever of its redirect and its end comes first
// reports, the other stays quiet; its end reports only while it is the newest window
// (`newest` holds the newest window's number, `number` is its own).
class FeishuScanWindow {
 public:
  FeishuScanWindow(app::AppHandle& app, std::string redirect, std::uint64_t number,
                   std::shared_ptr<const std::atomic<std::uint64_t>> newest)
      : app_(app), redirect_(std::move(redirect)), number_(number), newest_(std::move(newest)) {}
  // Before a navigation (and, unblockable, at each page load): true blocks it.
  bool on_target(const std::string& url);
  void on_destroyed();
  // The authorisation page did not load: said once, and the window closes (the dialog would
  // otherwise wait for a redirect that never comes).
  void on_load_failed(const std::string& why);

 private:
  app::AppHandle& app_;
  std::string redirect_;
  std::uint64_t number_;
  std::shared_ptr<const std::atomic<std::uint64_t>> newest_;
  std::atomic<bool> done_{false};
};

// This computer's name: COMPUTERNAME trimmed, else the hostname program's answer (first 40
// characters), else "".
std::string computer_name();

}  // namespace pexil::chat
