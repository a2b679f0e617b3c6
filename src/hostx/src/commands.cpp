// The bridge's front-end commands: thin adapters from checked arguments to the functions.
#include "pexil/app/command.hpp"
#include "pexil/base/json.hpp"
#include "pexil/hostx/commands.hpp"

namespace pexil::hostx {
namespace {

cmd::Reply null_or(Status s) {
  if (!s) return std::unexpected(s.error());
  return json::Value(nullptr);
}

rt::Task<cmd::Reply> set_body(cmd::Ctx, cmd::Args a) {
  co_return null_or(set(a.str("id"), a.boolean("enabled"), a.str("dir"), a.opt_str("cmd"), a.opt_str("cli")));
}

rt::Task<cmd::Reply> open_terminal_body(cmd::Ctx, cmd::Args a) {
  auto id = a.str("id");
  auto dir = a.str("dir");
  auto job = [id, dir] { return open_terminal(id, dir); };
  auto r = co_await rt::blocking(std::move(job));
  co_return null_or(std::move(r));
}

rt::Task<cmd::Reply> pick_dir_body(cmd::Ctx, cmd::Args a) {
  auto r = co_await pick_dir(a.str("prompt"));
  if (!r) co_return std::unexpected(r.error());
  co_return *r ? json::Value(**r) : json::Value(nullptr);
}

}  // namespace

void register_commands() {
  cmd::register_async("hostx_set", set_body);
  cmd::register_async("hostx_open_terminal", open_terminal_body);
  cmd::register_async("hostx_pick_dir", pick_dir_body);
}

}  // namespace pexil::hostx
