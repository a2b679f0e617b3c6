/*
 * Finds a command body by name and runs it to its end on the calling thread, whether synchronous
 * or not; an unknown name gives a NOT_BUILT error.
 */
#include "look_fixture.hpp"

#include "pexil/base/runtime.hpp"

namespace pexil::testing {

namespace {
// The pointed-to body must outlive the task, which holds because run_command blocks until the task
// ends.
rt::Task<cmd::Reply> run_async(const cmd::AsyncBody* body, cmd::Ctx ctx, cmd::Args args) {
  auto task = (*body)(ctx, std::move(args));
  co_return co_await std::move(task);
}
}  // namespace

cmd::Reply run_command(AppState& state, app::AppHandle& app, const std::string& name, json::Value args) {
  const cmd::Body* body = cmd::find_body(name);
  if (!body) return std::unexpected(Error("NOT_BUILT|" + name));
  cmd::Ctx ctx{state, app};
  cmd::Args a(std::move(args));
  if (body->sync) return body->sync(ctx, a);
  return rt::block_on(run_async(&body->async, ctx, std::move(a)));
}

}  // namespace pexil::testing
