/*
 * Registers the log, installation id and cancel commands; cancelling raises a shared flag and
 * replies without waiting for the work to stop.
 */
#include "pexil/app/commands.hpp"

#include "pexil/app/command.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/util.hpp"

namespace pexil::app {

void register_commands() {
  cmd::register_sync("get_logs", [](cmd::Ctx&, const cmd::Args& a) -> cmd::Reply {
    // An absent or non-integer limit means 200 entries; an explicit 0 is passed on as 0.
    auto limit = a.opt_u64("limit").value_or(200);
    json::Value out = json::Value::array();
    for (const auto& e : logbuf::recent_entries(static_cast<std::size_t>(limit))) out.push_back(logbuf::to_json(e));
    return out;
  });
  cmd::register_sync("install_id", [](cmd::Ctx&, const cmd::Args&) -> cmd::Reply {
    return json::Value(commands::read_install_id());
  });
  cmd::register_sync("cancel_task", [](cmd::Ctx&, const cmd::Args&) -> cmd::Reply {
    commands::cancel_flag().exchange(true);
    logbuf::info("task", "用户取消了当前操作");
    return json::Value(nullptr);
  });
}

}  // namespace pexil::app
