// The bridge's front-end commands, one typed definition each.
#include "pexil/cmd/def.hpp"
#include "pexil/hostx/commands.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/virtualbox/machine_list.hpp"

namespace pexil::hostx {

void register_commands() {
  // Saving the settings may install the launchers: file and key work, on the blocking pool.
  cmd::def("hostx_set", &set, {"id", "enabled", "dir", "cmd", "cli"}, cmd::blocking);
  cmd::def("hostx_open_terminal", &open_terminal, {"id", "dir"}, cmd::blocking);
  cmd::def("hostx_pick_dir", &pick_dir, {"prompt"});
  // The machine list shows each machine's bridge state from the session registry.
  virtualbox::neighbours().hostx_session = [](std::string_view id) -> std::optional<virtualbox::BridgeSnapshot> {
    auto s = session_of(id);
    if (!s) return std::nullopt;
    virtualbox::BridgeSnapshot b{s->status, s->why, s->port, s->mount, std::nullopt};
    if (s->active) b.active = static_cast<std::uint64_t>(std::max(0, s->active->load()));
    return b;
  };
}

}  // namespace pexil::hostx
