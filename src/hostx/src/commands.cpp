// The bridge's front-end commands, one typed definition each.
#include "pexil/base/json.hpp"
#include "pexil/cmd/def.hpp"
#include "pexil/hostx/commands.hpp"

namespace pexil::hostx {
namespace {

rt::Task<Status> hostx_set(std::string id, bool enabled, std::string dir, std::optional<std::string> cmd_names,
                           std::optional<std::string> cli) {
  // Saving the settings may install the launchers: file and key work, off the runtime.
  auto job = [id = std::move(id), enabled, dir = std::move(dir), c = std::move(cmd_names), l = std::move(cli)] {
    return set(id, enabled, dir, c, l);
  };
  co_return co_await rt::blocking(std::move(job));
}

rt::Task<Status> hostx_open_terminal(std::string id, std::string dir) {
  auto job = [id = std::move(id), dir = std::move(dir)] { return open_terminal(id, dir); };
  co_return co_await rt::blocking(std::move(job));
}

rt::Task<Result<json::Value>> hostx_pick_dir(std::string prompt) {
  PEXIL_CO_AWAIT(auto picked, pick_dir(std::move(prompt)));
  co_return picked ? json::Value(*picked) : json::Value(nullptr);
}

}  // namespace

void register_commands() {
  cmd::def("hostx_set", &hostx_set);
  cmd::def("hostx_open_terminal", &hostx_open_terminal);
  cmd::def("hostx_pick_dir", &hostx_pick_dir);
}

}  // namespace pexil::hostx
