// The command table: every command the page can call, fixed at build time.
#include <algorithm>
#include <initializer_list>

#include "pexil/ui/dispatch.hpp"

namespace pexil::ui {

namespace {

constexpr auto S = ArgType::String;
constexpr auto B = ArgType::Boolean;
constexpr auto U16 = ArgType::U16;
constexpr auto U32 = ArgType::U32;
constexpr auto U64 = ArgType::U64;
constexpr auto ANY = ArgType::Any;
constexpr auto PAIRS = ArgType::StringPairs;
constexpr auto RULES = ArgType::UserRules;

constexpr ArgSpec a(std::string_view key, ArgType t) { return {key, t, false}; }
constexpr ArgSpec opt(std::string_view key, ArgType t) { return {key, t, true}; }

constexpr Mode SYNC = Mode::Sync;
constexpr Mode ASYNC = Mode::Async;
constexpr bool STATE = true;
constexpr bool NOSTATE = false;

constexpr CommandSpec c(std::string_view name, std::string_view owner, Mode mode, bool state, ReplyKind reply,
                        std::initializer_list<ArgSpec> args = {}) {
  CommandSpec s{name, owner, mode, state, reply, {}, 0};
  for (const auto& x : args) s.arg_list[s.nargs++] = x;
  return s;
}

using R = ReplyKind;

constexpr CommandSpec kTable[] = {
    // user interface
    c("system_fonts", "ui", ASYNC, NOSTATE, R::Array),
    c("display_prefs", "ui", SYNC, NOSTATE, R::Object, {a("id", S)}),
    c("reset_display_prefs", "ui", ASYNC, NOSTATE, R::Object, {a("id", S)}),
    c("set_display_prefs", "ui", ASYNC, NOSTATE, R::Object, {a("id", S), a("vmZoom", U16), a("fusionZoom", U16)}),
    c("builtin_tips", "ui", SYNC, NOSTATE, R::String),
    c("client_tips", "ui", ASYNC, STATE, R::ObjectOrNull),
    c("client_announcements", "ui", ASYNC, STATE, R::Array),
    c("open_image_dir", "ui", ASYNC, NOSTATE, R::Null),
    c("open_link", "ui", ASYNC, NOSTATE, R::Null, {a("url", S)}),
    c("open_virtualbox_download", "ui", ASYNC, NOSTATE, R::Null),
    c("show_main_window", "ui", ASYNC, NOSTATE, R::Null),
    // account and purchases
    c("login", "account", ASYNC, STATE, R::Null, {a("server", S), a("email", S), a("password", S)}),
    c("logout", "account", ASYNC, STATE, R::Null),
    c("register", "account", ASYNC, STATE, R::Null, {a("server", S), a("email", S), a("password", S)}),
    c("account_info", "account", ASYNC, STATE, R::Object),
    c("change_password", "account", ASYNC, STATE, R::Null, {a("current", S), a("new", S)}),
    c("session_info", "account", ASYNC, STATE, R::Object),
    c("apply_boot_code", "account", ASYNC, STATE, R::Object, {a("code", S)}),
    c("create_order", "account", ASYNC, STATE, R::Object,
      {opt("planId", S), a("quantity", U32), opt("subscriptionId", S)}),
    c("order_status", "account", ASYNC, STATE, R::Object, {a("orderId", S)}),
    c("plans", "account", ASYNC, STATE, R::Array),
    c("reopen_pay_page", "account", ASYNC, NOSTATE, R::Null, {a("url", S)}),
    c("billing", "account", ASYNC, STATE, R::Array),
    c("subscriptions", "account", ASYNC, STATE, R::Array),
    c("cloud_devices", "account", ASYNC, STATE, R::Array),
    c("release_cloud_device", "account", ASYNC, STATE, R::Null, {a("deviceId", S)}),
    // VirtualBox control and machine creation
    c("install_virtualbox", "virtualbox", ASYNC, STATE, R::Null),
    c("default_vm_name", "virtualbox", SYNC, NOSTATE, R::String),
    c("rename_vm", "virtualbox", ASYNC, NOSTATE, R::String, {a("id", S), a("name", S)}),
    c("select_vm", "virtualbox", ASYNC, NOSTATE, R::Null, {a("id", S)}),
    c("set_vm_resources", "virtualbox", ASYNC, STATE, R::Null, {a("id", S), a("cpus", U32), a("memMb", U32)}),
    c("vm_resources", "virtualbox", ASYNC, NOSTATE, R::Object, {a("id", S)}),
    c("precheck", "virtualbox", ASYNC, NOSTATE, R::Object),
    c("create_vm", "virtualbox", ASYNC, STATE, R::String,
      {opt("name", S), opt("planId", S), opt("subscriptionId", S), a("allowVirtualboxInstall", B)}),
    c("list_vms", "virtualbox", ASYNC, STATE, R::Object),
    c("upgrade_vm", "virtualbox", ASYNC, STATE, R::String, {a("id", S)}),
    // application core
    c("cancel_task", "app", SYNC, NOSTATE, R::Null),
    c("close_action", "app", SYNC, NOSTATE, R::String),
    c("get_logs", "app", SYNC, NOSTATE, R::Array, {opt("limit", U64)}),
    c("hide_to_tray", "app", SYNC, NOSTATE, R::Null),
    c("install_id", "app", SYNC, NOSTATE, R::String),
    c("quit_app", "app", SYNC, NOSTATE, R::Null),
    c("set_close_action", "app", SYNC, NOSTATE, R::Null, {a("action", S)}),
    // system images
    c("image_status", "images", ASYNC, STATE, R::Object),
    c("use_local_image", "images", SYNC, NOSTATE, R::Null),
    // machine start-up
    c("delete_vm", "vm", ASYNC, STATE, R::String, {a("id", S)}),
    c("reconnect_vm", "vm", ASYNC, STATE, R::Null, {a("id", S)}),
    c("reset_vm", "vm", ASYNC, STATE, R::Null, {a("id", S)}),
    c("start_vm", "vm", ASYNC, STATE, R::Null, {a("id", S)}),
    c("stop_vm", "vm", ASYNC, STATE, R::Null, {a("id", S)}),
    // machine network routes
    c("airport_switch", "net", ASYNC, STATE, R::Null, {a("id", S)}),
    c("lan_add", "net", ASYNC, NOSTATE, R::Null, {a("id", S), a("name", S), a("target", S), a("vmPort", U16)}),
    c("lan_remove", "net", ASYNC, NOSTATE, R::Null, {a("id", S), a("svc", S)}),
    c("lan_set_enabled", "net", ASYNC, NOSTATE, R::Null, {a("id", S), a("svc", S), a("enabled", B)}),
    c("set_net_route", "net", ASYNC, STATE, R::Null, {a("id", S), a("route", S)}),
    // host execution bridge
    c("hostx_open_terminal", "hostx", ASYNC, NOSTATE, R::Null, {a("id", S), a("dir", S)}),
    c("hostx_pick_dir", "hostx", ASYNC, NOSTATE, R::StringOrNull, {a("prompt", S)}),
    c("hostx_set", "hostx", ASYNC, NOSTATE, R::Null,
      {a("id", S), a("enabled", B), a("dir", S), opt("cmd", S), opt("cli", S)}),
    // chat
    c("chat_attach", "chat", ASYNC, NOSTATE, R::Null, {a("id", S), a("sid", S)}),
    c("chat_badge", "chat", ASYNC, NOSTATE, R::Null, {a("n", U32), a("items", PAIRS)}),
    c("chat_delete", "chat", ASYNC, NOSTATE, R::Null, {a("id", S), a("sid", S)}),
    c("chat_detach", "chat", ASYNC, NOSTATE, R::Null, {a("id", S), a("sid", S)}),
    c("chat_dirs", "chat", ASYNC, NOSTATE, R::Object, {a("id", S), a("path", S)}),
    c("chat_export", "chat", ASYNC, NOSTATE, R::StringOrNull, {a("name", S), a("text", S)}),
    c("chat_files", "chat", ASYNC, NOSTATE, R::Object, {a("dir", S)}),
    c("chat_history", "chat", ASYNC, NOSTATE, R::Array, {a("id", S), a("sid", S), opt("n", U32), opt("leaf", S)}),
    c("chat_list", "chat", ASYNC, NOSTATE, R::Array, {a("id", S)}),
    c("chat_meta", "chat", ASYNC, NOSTATE, R::Null, {a("id", S), a("sid", S), a("meta", ANY)}),
    c("chat_notify", "chat", ASYNC, NOSTATE, R::Null, {a("title", S), a("body", S), opt("sound", B)}),
    c("chat_open_file", "chat", ASYNC, NOSTATE, R::Null, {a("dir", S), a("path", S), opt("line", U32)}),
    c("chat_pick_dir", "chat", ASYNC, NOSTATE, R::StringOrNull, {a("title", S), opt("start", S)}),
    c("chat_read_file", "chat", ASYNC, NOSTATE, R::Object, {a("path", S)}),
    c("chat_reset", "chat", ASYNC, NOSTATE, R::Null, {a("id", S), a("sid", S)}),
    c("chat_revert", "chat", ASYNC, NOSTATE, R::Null, {a("id", S), a("sid", S), a("path", S)}),
    c("chat_search", "chat", ASYNC, NOSTATE, R::Array, {a("id", S), a("q", S)}),
    c("chat_send", "chat", ASYNC, NOSTATE, R::Null, {a("id", S), a("sid", S), a("line", S)}),
    c("chat_start", "chat", ASYNC, NOSTATE, R::Null, {a("id", S), a("sid", S), a("opts", ANY)}),
    c("chat_status", "chat", ASYNC, NOSTATE, R::Object, {a("id", S)}),
    c("chat_stop", "chat", ASYNC, NOSTATE, R::Null, {a("id", S), a("sid", S)}),
    c("chat_watch", "chat", ASYNC, NOSTATE, R::Null, {a("id", S)}),
    c("chat_x", "chat", ASYNC, NOSTATE, R::Array, {a("id", S), a("op", S), a("arg", ANY)}),
    c("feishu_api", "chat", ASYNC, STATE, R::Any, {a("method", S), a("path", S), opt("body", ANY)}),
    c("feishu_host", "chat", ASYNC, NOSTATE, R::String),
    c("feishu_scan", "chat", ASYNC, NOSTATE, R::Null, {a("url", S), a("redirect", S), a("title", S)}),
    c("feishu_scan_close", "chat", ASYNC, NOSTATE, R::Null),
    // desktop integration
    c("fusion_launch", "desktop", ASYNC, NOSTATE, R::String, {a("id", S), a("which", S)}),
    c("open_share_dir", "desktop", ASYNC, NOSTATE, R::Null, {a("id", S)}),
    c("pick_share_dir", "desktop", ASYNC, NOSTATE, R::StringOrNull, {a("id", S), a("title", S)}),
    c("set_share_dir", "desktop", ASYNC, STATE, R::Object, {a("id", S), a("path", S), a("moveFiles", B)}),
    c("share_check", "desktop", ASYNC, NOSTATE, R::Object, {a("id", S), a("path", S)}),
    // host proxy service
    c("hp_check", "hostproxy", ASYNC, NOSTATE, R::Array),
    c("hp_enable", "hostproxy", ASYNC, STATE, R::Object, {a("on", B)}),
    c("hp_retake", "hostproxy", ASYNC, STATE, R::Object),
    c("hp_rules", "hostproxy", ASYNC, STATE, R::Object, {a("rules", RULES), a("noBuiltin", B)}),
    c("hp_set", "hostproxy", ASYNC, STATE, R::Object,
      {opt("mode", S), opt("pick", S), opt("cli", B), opt("introDone", B), opt("take", S)}),
    c("hp_status", "hostproxy", ASYNC, STATE, R::Object, {a("refresh", B)}),
    c("hp_test", "hostproxy", ASYNC, STATE, R::Object),
    // checks and diagnostics
    c("check_connection", "diag", ASYNC, STATE, R::Object, {a("id", S)}),
    c("diag_enabled", "diag", SYNC, NOSTATE, R::Boolean),
    c("dismiss_unstable", "diag", SYNC, STATE, R::Null, {a("id", S)}),
    c("export_diagnostics", "diag", ASYNC, NOSTATE, R::String),
    c("set_diag_enabled", "diag", SYNC, NOSTATE, R::Null, {a("on", B)}),
    c("vm_full_latency", "diag", ASYNC, STATE, R::Object, {a("id", S)}),
    c("vm_gateway_exit_latency", "diag", ASYNC, STATE, R::Object, {a("id", S)}),
    c("vm_latency", "diag", ASYNC, STATE, R::NumberOrNull, {a("id", S)}),
    // client self-update
    c("check_client_update", "update", ASYNC, STATE, R::ObjectOrNull),
    c("client_update_status", "update", SYNC, NOSTATE, R::Object),
    c("install_client_update", "update", ASYNC, STATE, R::Null),
};

constexpr std::size_t kMinName = 5;
constexpr std::size_t kMaxName = 24;

// Names grouped by length, so a lookup compares only names of the same length.
struct ByLength {
  std::array<std::vector<const CommandSpec*>, kMaxName + 1> buckets;
  ByLength() {
    for (const auto& s : kTable) buckets[s.name.size()].push_back(&s);
  }
};

const ByLength& by_length() {
  static const ByLength* b = new ByLength();
  return *b;
}

}  // namespace

std::span<const CommandSpec> command_table() { return kTable; }

const CommandSpec* find_command(std::string_view name) {
  if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
  for (const auto* s : by_length().buckets[name.size()])
    if (s->name == name) return s;
  return nullptr;
}

std::vector<std::string_view> unbuilt_commands() {
  std::vector<std::string_view> out;
  for (const auto& s : kTable)
    if (!cmd::find_body(s.name)) out.push_back(s.name);
  return out;
}

}  // namespace pexil::ui
