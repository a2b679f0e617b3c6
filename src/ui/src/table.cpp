// The command table: every command the page can call, fixed at build time.
#include <algorithm>
#include <initializer_list>
#include <stdexcept>

#include <fmt/format.h>

#include "pexil/ui/dispatch.hpp"

namespace pexil::ui {

namespace {

// Short names for the type column of the rows, so that a("n", U32) fits beside its neighbours. The
// type given here must equal the one the registered body declares, or check_bodies throws.
constexpr auto S = ArgType::String;
constexpr auto B = ArgType::Boolean;
constexpr auto U16 = ArgType::U16;
constexpr auto U32 = ArgType::U32;
constexpr auto U64 = ArgType::U64;
constexpr auto ANY = ArgType::Any;
constexpr auto PAIRS = ArgType::StringPairs;
constexpr auto RULES = ArgType::UserRules;

// A required argument. The key is kept as a view and not copied, so it has to be a string literal
// or something else that lives as long as the table.
constexpr ArgSpec a(std::string_view key, ArgType t) { return {key, t, false}; }
// An argument the page may leave out. In chat_history, "id" and "sid" are required while "n" and
// "leaf" are optional; the body must declare the same two as optional.
constexpr ArgSpec opt(std::string_view key, ArgType t) { return {key, t, true}; }

// The mode decides how the body is run, as the header describes. A SYNC body occupies the main
// thread until it returns, so work that waits on something belongs in an ASYNC row.
constexpr Mode SYNC = Mode::Sync;
constexpr Mode ASYNC = Mode::Async;

// Builds one row at compile time. hostx_set fills all five places of arg_list; a sixth argument
// would write past the array, which a constant expression may not do, so the build stops until
// kMaxArgs is raised.
constexpr CommandSpec c(std::string_view name, std::string_view owner, Mode mode,
                        std::initializer_list<ArgSpec> args = {}) {
  // nargs starts at 0, so a row without arguments, such as "billing", yields an empty span from
  // args().
  CommandSpec s{name, owner, mode, {}, 0};
  // Arguments keep the order in which the row lists them, and nargs ends as their count: lan_add
  // ends with 4 and leaves the fifth place at its default. The order matters, because check_bodies
  // pairs them with the body's parameters by position.
  for (const auto& x : args) s.arg_list[s.nargs++] = x;
  return s;
}

// Sorted by name (checked below), so a lookup is a binary search.
constexpr CommandSpec kTable[] = {
    c("account_info", "account", ASYNC),
    c("airport_switch", "net", ASYNC, {a("id", S)}),
    c("apply_boot_code", "account", ASYNC, {a("code", S)}),
    c("billing", "account", ASYNC),
    c("builtin_tips", "ui", SYNC),
    c("cancel_task", "app", SYNC),
    c("change_password", "account", ASYNC, {a("current", S), a("new", S)}),
    c("chat_attach", "chat", ASYNC, {a("id", S), a("sid", S)}),
    c("chat_badge", "chat", ASYNC, {a("n", U32), a("items", PAIRS)}),
    c("chat_delete", "chat", ASYNC, {a("id", S), a("sid", S)}),
    c("chat_detach", "chat", ASYNC, {a("id", S), a("sid", S)}),
    c("chat_dirs", "chat", ASYNC, {a("id", S), a("path", S)}),
    c("chat_export", "chat", ASYNC, {a("name", S), a("text", S)}),
    c("chat_files", "chat", ASYNC, {a("dir", S)}),
    c("chat_history", "chat", ASYNC, {a("id", S), a("sid", S), opt("n", U32), opt("leaf", S)}),
    c("chat_list", "chat", ASYNC, {a("id", S)}),
    c("chat_meta", "chat", ASYNC, {a("id", S), a("sid", S), a("meta", ANY)}),
    c("chat_notify", "chat", ASYNC, {a("title", S), a("body", S), opt("sound", B)}),
    c("chat_open_file", "chat", ASYNC, {a("dir", S), a("path", S), opt("line", U32)}),
    c("chat_pick_dir", "chat", ASYNC, {a("title", S), opt("start", S)}),
    c("chat_read_file", "chat", ASYNC, {a("path", S)}),
    c("chat_reset", "chat", ASYNC, {a("id", S), a("sid", S)}),
    c("chat_revert", "chat", ASYNC, {a("id", S), a("sid", S), a("path", S)}),
    c("chat_search", "chat", ASYNC, {a("id", S), a("q", S)}),
    c("chat_send", "chat", ASYNC, {a("id", S), a("sid", S), a("line", S)}),
    c("chat_start", "chat", ASYNC, {a("id", S), a("sid", S), a("opts", ANY)}),
    c("chat_status", "chat", ASYNC, {a("id", S)}),
    c("chat_stop", "chat", ASYNC, {a("id", S), a("sid", S)}),
    c("chat_watch", "chat", ASYNC, {a("id", S)}),
    c("chat_x", "chat", ASYNC, {a("id", S), a("op", S), a("arg", ANY)}),
    c("check_client_update", "update", ASYNC),
    c("check_connection", "diag", ASYNC, {a("id", S)}),
    c("client_announcements", "ui", ASYNC),
    c("client_tips", "ui", ASYNC),
    c("client_update_status", "update", SYNC),
    c("close_action", "app", SYNC),
    c("cloud_devices", "account", ASYNC),
    c("create_order", "account", ASYNC,
      {opt("planId", S), a("quantity", U32), opt("subscriptionId", S)}),
    c("create_vm", "virtualbox", ASYNC,
      {opt("name", S), opt("planId", S), opt("subscriptionId", S), a("allowVirtualboxInstall", B)}),
    c("default_vm_name", "virtualbox", SYNC),
    c("delete_vm", "vm", ASYNC, {a("id", S)}),
    c("diag_enabled", "diag", SYNC),
    c("dismiss_unstable", "diag", SYNC, {a("id", S)}),
    c("display_prefs", "ui", SYNC, {a("id", S)}),
    c("export_diagnostics", "diag", ASYNC),
    c("feishu_api", "chat", ASYNC, {a("method", S), a("path", S), opt("body", ANY)}),
    c("feishu_host", "chat", ASYNC),
    c("feishu_scan", "chat", ASYNC, {a("url", S), a("redirect", S), a("title", S)}),
    c("feishu_scan_close", "chat", ASYNC),
    c("fusion_launch", "desktop", ASYNC, {a("id", S), a("which", S)}),
    c("get_logs", "app", SYNC, {opt("limit", U64)}),
    c("hide_to_tray", "app", SYNC),
    c("hostx_open_terminal", "hostx", ASYNC, {a("id", S), a("dir", S)}),
    c("hostx_pick_dir", "hostx", ASYNC, {a("prompt", S)}),
    c("hostx_set", "hostx", ASYNC,
      {a("id", S), a("enabled", B), a("dir", S), opt("cmd", S), opt("cli", S)}),
    c("hp_check", "hostproxy", ASYNC),
    c("hp_enable", "hostproxy", ASYNC, {a("on", B)}),
    c("hp_retake", "hostproxy", ASYNC),
    c("hp_rules", "hostproxy", ASYNC, {a("rules", RULES), a("noBuiltin", B)}),
    c("hp_set", "hostproxy", ASYNC,
      {opt("mode", S), opt("pick", S), opt("cli", B), opt("introDone", B), opt("take", S)}),
    c("hp_status", "hostproxy", ASYNC, {a("refresh", B)}),
    c("hp_test", "hostproxy", ASYNC),
    c("image_status", "images", ASYNC),
    c("install_client_update", "update", ASYNC),
    c("install_id", "app", SYNC),
    c("install_virtualbox", "virtualbox", ASYNC),
    c("lan_add", "net", ASYNC, {a("id", S), a("name", S), a("target", S), a("vmPort", U16)}),
    c("lan_remove", "net", ASYNC, {a("id", S), a("svc", S)}),
    c("lan_set_enabled", "net", ASYNC, {a("id", S), a("svc", S), a("enabled", B)}),
    c("list_vms", "virtualbox", ASYNC),
    c("login", "account", ASYNC, {a("server", S), a("email", S), a("password", S)}),
    c("logout", "account", ASYNC),
    c("open_image_dir", "ui", ASYNC),
    c("open_link", "ui", ASYNC, {a("url", S)}),
    c("open_share_dir", "desktop", ASYNC, {a("id", S)}),
    c("open_virtualbox_download", "ui", ASYNC),
    c("order_status", "account", ASYNC, {a("orderId", S)}),
    c("pick_share_dir", "desktop", ASYNC, {a("id", S), a("title", S)}),
    c("plans", "account", ASYNC),
    c("precheck", "virtualbox", ASYNC),
    c("quit_app", "app", SYNC),
    c("reconnect_vm", "vm", ASYNC, {a("id", S)}),
    c("register", "account", ASYNC, {a("server", S), a("email", S), a("password", S)}),
    c("release_cloud_device", "account", ASYNC, {a("deviceId", S)}),
    c("rename_vm", "virtualbox", ASYNC, {a("id", S), a("name", S)}),
    c("reopen_pay_page", "account", ASYNC, {a("url", S)}),
    c("reset_display_prefs", "ui", ASYNC, {a("id", S)}),
    c("reset_vm", "vm", ASYNC, {a("id", S)}),
    c("select_vm", "virtualbox", ASYNC, {a("id", S)}),
    c("session_info", "account", ASYNC),
    c("set_close_action", "app", SYNC, {a("action", S)}),
    c("set_diag_enabled", "diag", SYNC, {a("on", B)}),
    c("set_display_prefs", "ui", ASYNC, {a("id", S), a("vmZoom", U16), a("fusionZoom", U16)}),
    c("set_net_route", "net", ASYNC, {a("id", S), a("route", S)}),
    c("set_share_dir", "desktop", ASYNC, {a("id", S), a("path", S), a("moveFiles", B)}),
    c("set_vm_resources", "virtualbox", ASYNC, {a("id", S), a("cpus", U32), a("memMb", U32)}),
    c("share_check", "desktop", ASYNC, {a("id", S), a("path", S)}),
    c("show_main_window", "ui", ASYNC),
    c("start_vm", "vm", ASYNC, {a("id", S)}),
    c("stop_vm", "vm", ASYNC, {a("id", S)}),
    c("subscriptions", "account", ASYNC),
    c("system_fonts", "ui", ASYNC),
    c("upgrade_vm", "virtualbox", ASYNC, {a("id", S)}),
    c("use_local_image", "images", SYNC),
    c("vm_full_latency", "diag", ASYNC, {a("id", S)}),
    c("vm_gateway_exit_latency", "diag", ASYNC, {a("id", S)}),
    c("vm_latency", "diag", ASYNC, {a("id", S)}),
    c("vm_resources", "virtualbox", ASYNC, {a("id", S)}),
};

// Compares each name with the one before it, starting at index 1. The strict "<" rejects a
// duplicate as well as a wrong order. "chat_status" placed after "chat_stop" would fail, since "a"
// sorts before "o" at the first difference.
constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < std::size(kTable); ++i)
    if (!(kTable[i - 1].name < kTable[i].name)) return false;
  return true;
}
// A misplaced row would make the binary search miss commands that are in the table, with no error
// at run time. This turns the mistake into a build failure, so a new row has to go in at its
// sorted place.
static_assert(sorted_and_unique(), "command table: names must be sorted and unique");

}  // namespace

// The span refers to the constant array itself, so it stays valid for the whole run and nothing is
// copied.
std::span<const CommandSpec> command_table() { return kTable; }

// The pointer leads into the constant table, so the caller does not own it and it never dangles.
const CommandSpec* find_command(std::string_view name) {
  const auto* end = std::end(kTable);
  const auto* it = std::lower_bound(std::begin(kTable), end, name,
                                    [](const CommandSpec& s, std::string_view n) { return s.name < n; });
  // lower_bound gives the first name that is not less than the one sought, which need not be
  // equal: "chat" lands on "chat_attach" and yields null. A name after the last row gives end, so
  // that test has to come before the dereference.
  return it != end && it->name == name ? it : nullptr;
}

// Walks the registered bodies, not the table, and throws at the first mismatch. A row that has no
// body therefore passes here; unbuilt_commands is what reports those.
void check_bodies() {
  for (const cmd::Body* b : cmd::bodies()) {
    const CommandSpec* row = find_command(b->name);
    if (!row) throw std::logic_error(fmt::format("command {} is not in the command table", b->name));
    const auto args = row->args();
    // The counts must agree before the loop below, which uses one index for both lists. If the
    // body had fewer parameters, params[i] would run past its end.
    if (b->params.size() != args.size())
      throw std::logic_error(fmt::format("command {}: the table gives {} arguments, the function takes {}", b->name,
                                         args.size(), b->params.size()));
    for (std::size_t i = 0; i < args.size(); ++i) {
      const auto& p = b->params[i];
      // Only type and optionality are compared, position by position. The keys are not: login
      // takes three strings, so swapping two of them in the body would go unnoticed here, and
      // their order must be kept by hand. The key in the message comes from the table.
      if (p.type != args[i].type || p.optional != args[i].optional)
        throw std::logic_error(fmt::format("command {}: argument {} is {}{} in the table, the function takes {}{}",
                                           b->name, args[i].key, args[i].optional ? "optional " : "",
                                           cmd::type_name(args[i].type), p.optional ? "optional " : "",
                                           cmd::type_name(p.type)));
    }
  }
}

// Compares in the direction opposite to check_bodies, from table to bodies. The names come out in
// table order, so they are sorted, and the views point at the table's literals and stay valid. The
// result is empty once each row has a body, and it depends on what has been registered when it is
// called.
std::vector<std::string_view> unbuilt_commands() {
  std::vector<std::string_view> out;
  for (const auto& s : kTable)
    if (!cmd::find_body(s.name)) out.push_back(s.name);
  return out;
}

}  // namespace pexil::ui
