#pragma once
// Runs one registered command body the way the dispatcher does: the call's JSON arguments
// checked and ordered by the command table, a synchronous body inline, a task to its end.
#include <atomic>
#include <string>

#include "pexil/app/app_state.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/dispatch/dispatch.hpp"

namespace pexil::test {

// The command's result: its JSON value, or its error string.
inline cmd::Reply run_command(const cmd::Registry& registry, cmd::Ctx ctx, const std::string& name,
                              json::Value args = json::Value::object()) {
  const auto* row = dispatch::find_command(registry, name);
  if (!row) return fail(dispatch::not_found_text(name));
  auto values = dispatch::read_args(*row, &args);
  if (!values) return std::unexpected(std::move(values).error());
  const cmd::Body* body = registry.find(name);
  if (!body) return fail(dispatch::not_built_text(name));
  if (body->sync) return body->sync(ctx, *values);
  return rt::block_on(body->async(ctx, std::move(*values)));
}

inline cmd::Reply run_command(const cmd::Registry& registry, app::AppState& state, app::AppHandle& app,
                              const std::string& name, json::Value args = json::Value::object()) {
  return run_command(registry, cmd::Ctx::of(state, app), name, std::move(args));
}

}  // namespace pexil::test
