/*
 * Carries out the page's window and zoom commands by calling WindowOps and answering through the
 * call's respond.
 */
#include "pexil/shell/window_calls.hpp"

#include <cmath>

#include "pexil/dispatch/dispatch.hpp"

namespace pexil::shell {

// Returns false, with the call unanswered, when the name lacks the plugin prefix, so another
// handler can take it. Otherwise the call is answered once, even for an unknown command, and the
// result is true.
bool handle_window_call(WindowOps& ops, dispatch::CommandCall& call) {
  const std::string_view name = call.name;
  if (!name.starts_with(kPluginPrefix)) return false;
  // Missing or non-object arguments become an empty object, so the lookups below need no extra
  // test.
  const json::Value args = call.args && call.args->is_object() ? *call.args : json::Value::object();
  auto ok = [&](json::Value v) { call.respond(true, std::move(v)); };
  if (name == "plugin:window|minimize") {
    ops.minimize();
    ok(nullptr);
  } else if (name == "plugin:window|toggle_maximize") {
    ops.toggle_maximize();
    ok(nullptr);
  } else if (name == "plugin:window|is_maximized") {
    ok(ops.is_maximized());
  } else if (name == "plugin:window|start_dragging") {
    ops.start_dragging();
    ok(nullptr);
  } else if (name == "plugin:window|close") {
    ops.request_close();
    ok(nullptr);
  } else if (name == "plugin:window|set_theme") {
    auto it = args.find("theme");
    // Any other value, or none, passes nullopt instead of a theme name.
    if (it != args.end() && it->is_string() && (*it == "light" || *it == "dark")) {
      ops.set_theme(it->get<std::string>());
    } else {
      ops.set_theme(std::nullopt);
    }
    ok(nullptr);
  } else if (name == "plugin:webview|set_zoom") {
    auto it = args.find("factor");
    // The type test must precede get<double>(). Zero, negative and non-finite factors are refused.
    if (it == args.end() || !it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() <= 0) {
      call.respond(false, json::Value("invalid args `factor` for command `plugin:webview|set_zoom`"));
    } else {
      ops.set_zoom(it->get<double>());
      ok(nullptr);
    }
  } else {
    call.respond(false, json::Value(dispatch::not_found_text(name)));
  }
  return true;
}

}  // namespace pexil::shell
