// The Feishu commands. The authorisation window is an external page with no bridge; only
// its navigation and load hooks and its end come back here, as one "feishu-scan" event.
#include "pexil/chat/feishu.hpp"

#include <chrono>

#include "pexil/api/service.hpp"
#include "pexil/api/session.hpp"
#include "pexil/api/url.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/chat/chat.hpp"
#include "pexil/platform/env.hpp"

namespace pexil::chat {

namespace {

// Runs the Feishu authorisation window and passes checked API calls on to the service. A scan
// checks the address, closes a window left from before and opens the page with hooks that share
// one FeishuScanWindow. Reaching the redirect address, a failed load and the window's end compete
// for its done_ flag, so one window emits at most one event. Each scan also takes a number from a
// shared counter, which keeps a replaced window from reporting a failure or a cancel over the
// newer one.
int fs_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte; a broken escape stays as written.
std::string fs_form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && fs_hex_value(s[i + 1]) >= 0 && fs_hex_value(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter "A".
      out += static_cast<char>(fs_hex_value(s[i + 1]) * 16 + fs_hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Repaired only after all the bytes are decoded, since one character may span several escapes,
  // as in "%E4%BD%A0".
  return text::to_utf8_lossy(out);
}

}  // namespace

bool feishu_auth_url_ok(std::string_view url) {
  if (!url.starts_with("https://")) return false;
  auto a = api::parse_authority(url, "https://");
  if (!a || a->host.empty()) return false;
  // The authority must end where a path, query or fragment begins.
  std::string host = text::to_lower_ascii(a->host);
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  if (host == kFeishuDomain) return true;
  // The dot before the domain is required, so a longer name that merely ends in the same letters
  // is refused, as are a bare leading dot and empty labels.
  return host.size() > kFeishuDomain.size() + 1 && host.ends_with(kFeishuDomain) &&
         host[host.size() - kFeishuDomain.size() - 1] == '.' && !host.starts_with('.') &&
         host.find("..") == std::string::npos;
}

// The allowed characters leave out ".", "%", "#" and the backslash, so a path can hold no ".."
// step, escape or fragment. A query needs the slash after the root: "/api/feishu/?a=1" passes,
// "/api/feishu?a=1" does not.
bool feishu_api_path_ok(std::string_view path) {
  constexpr std::string_view root = "/api/feishu";
  if (path != root && !path.starts_with("/api/feishu/")) return false;
  for (char c : path) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '_' || c == '-' || c == '?' || c == '=' || c == '&';
    if (!ok) return false;
  }
  return true;
}

bool feishu_api_method_ok(std::string_view m) { return m == "GET" || m == "POST" || m == "PUT" || m == "DELETE"; }

bool is_feishu_redirect(std::string_view target, std::string_view redirect) {
  // An empty redirect would be a prefix of every address, so it matches none.
  if (redirect.empty() || !target.starts_with(redirect)) return false;
  if (target.size() == redirect.size()) return true;
  // Only a query or fragment may follow: with a redirect ending in "/cb", "/cb?code=1" matches,
  // but "/cbx" and "/cb/" do not.
  const char next = target[redirect.size()];
  return next == '?' || next == '#';
}

json::Value feishu_redirect_codes(std::string_view target) {
  std::string_view query;
  // The fragment goes first, so a "?" inside it is not taken for the query.
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (auto q = target.find('?'); q != std::string_view::npos) query = target.substr(q + 1);
  std::string code, state, error;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Decoded only after splitting, so "%26" or "%3D" in a value stays data. "code=a%2Bb&state=1"
    // gives code "a+b" and state "1"; a repeated name keeps its last value, and a missing one
    // stays empty.
    auto name = fs_form_decode(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : fs_form_decode(pair.substr(eq + 1));
    if (name == "code") code = std::move(value);
    else if (name == "state") state = std::move(value);
    else if (name == "error") error = std::move(value);
  }
  return json::Value{{"code", code}, {"state", state}, {"error", error}};
}

bool FeishuScanWindow::on_target(const std::string& url) {
  if (!is_feishu_redirect(url, redirect_)) return false;
  // Both the navigation and the load hook can see the same redirect; the later one still answers
  // true but emits nothing.
  if (done_.exchange(true)) return true;
  app_.emit("feishu-scan", feishu_redirect_codes(url));
  // Not from inside the window's own hook: the shell closes it on its next turn.
  app::AppHandle* app = &app_;
  // The task captures the app handle and not this object, which is owned by the window's hooks and
  // may be gone when the task runs. The handle must outlive the task.
  app_.run_on_main([app] { (void)app->close_window(kFeishuWindowLabel); });
  return true;
}

void FeishuScanWindow::on_load_failed(const std::string& why) {
  // Claiming done_ before the close below keeps on_destroyed from adding a cancel to the failure.
  if (done_.exchange(true)) return;
  if (number_ != newest_->load()) return;
  app_.emit("feishu-scan", json::Value{{"error", "load_failed"}, {"message", why}});
  app::AppHandle* app = &app_;
  app_.run_on_main([app] { (void)app->close_window(kFeishuWindowLabel); });
}

// Emits a cancel only when the window ends with no redirect or failure before it and no newer scan
// has begun.
void FeishuScanWindow::on_destroyed() {
  if (done_.exchange(true)) return;
  if (number_ != newest_->load()) return;
  app_.emit("feishu-scan", json::Value{{"cancel", true}});
}

namespace {

// The simulated world's stand-in of the authorisation page, on this computer's loopback.
bool world_auth_page(std::string_view url) {
  if (!PEXIL_FEISHU_LOCAL_AUTH || !url.starts_with("http://127.0.0.1:")) return false;
  // The prefix alone does not settle the host, since it could be user information before an "@",
  // so the parsed host is compared as well.
  auto a = api::parse_authority(url, "http://");
  return a && a->host == "127.0.0.1";
}

}  // namespace

Status Chat::feishu_scan(cmd::Ctx& ctx, std::string url, std::string redirect, std::string title) {
  auto& app = ctx.app;
  // Must come before the old window is closed below: its on_destroyed then finds a newer number
  // and sends no cancel for the scan that is just starting.
  const auto number = ++*scan_generation_;
  if (!feishu_auth_url_ok(url) && !world_auth_page(url)) return fail("授权地址不正确");
  if (app.has_window(kFeishuWindowLabel)) (void)app.close_window(kFeishuWindowLabel);
  auto w = std::make_shared<FeishuScanWindow>(app, std::move(redirect), number, scan_generation_);
  app::ExternalPage page;
  page.label = std::string(kFeishuWindowLabel);
  page.url = std::move(url);
  page.title = std::move(title);
  // Each hook holds a share of w, so the object lives as long as the page keeps any of them.
  page.on_navigate = [w](const std::string& u) { return w->on_target(u); };
  page.on_load = [w](const std::string& u) { (void)w->on_target(u); };
  page.on_destroyed = [w] { w->on_destroyed(); };
  page.on_load_failed = [w](const std::string& why) { w->on_load_failed(why); };
  if (auto ok = app.open_external(std::move(page)); !ok) return fail("打开飞书授权页失败：" + ok.error().wire());
  return {};
}

// The environment variable wins when it is not blank; otherwise the hostname program is asked,
// within 3 seconds. An empty string means no name was found.
std::string computer_name() {
  if (auto v = platform::getenv("COMPUTERNAME")) {
    auto t = text::trim_unicode(*v);
    if (!t.empty()) return std::string(t);
  }
  proc::Spec spec;
  spec.program = "hostname";
  spec.timeout = std::chrono::seconds(3);
  spec.max_output = 4096;
  auto out = proc::run(spec);
  if (!out || !out->success()) return "";
  auto name = std::string(text::trim_unicode(text::to_utf8_lossy(out->out)));
  // The first 40 characters.
  std::size_t i = 0, n = 0;
  // Counts characters but advances by bytes, so the cut never splits a character: 40 characters of
  // 3 bytes each leave i at 120. A byte that does not decode counts as one.
  while (i < name.size() && n < 40) {
    char32_t cp = 0;
    auto len = text::decode_utf8(name, i, cp);
    i += len ? len : 1;
    ++n;
  }
  name.resize(i);
  return name;
}

rt::Task<Result<json::Value>> Chat::feishu_api(std::string method, std::string path,
                                               std::optional<json::Value> body) {
  PEXIL_CO_AWAIT(api::SessionPtr session, api_.current_session());
  if (!feishu_api_path_ok(path)) co_return fail("不支持的接口");
  if (!feishu_api_method_ok(method)) co_return fail("不支持的请求方式");
  // A JSON null from the caller is sent as no body at all.
  if (body && body->is_null()) body.reset();
  co_return co_await api::send(std::move(session), std::move(method), std::move(path), std::move(body));
}

std::string Chat::feishu_host() { return computer_name(); }

Status Chat::feishu_scan_close(cmd::Ctx& ctx) {
  // Nothing to close counts as success. The scan number is left alone, so a window closed here
  // before it has reported still ends in a cancel event.
  if (!ctx.app.has_window(kFeishuWindowLabel)) return {};
  return ctx.app.close_window(kFeishuWindowLabel);
}

}  // namespace pexil::chat
