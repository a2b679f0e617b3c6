// The bridge's front-end commands, one typed definition each.
#include "pexil/cmd/def.hpp"
#include "pexil/hostx/commands.hpp"

namespace pexil::hostx {

void register_commands() {
  // Saving the settings may install the launchers: file and key work, on the blocking pool.
  cmd::def("hostx_set", &set, {"id", "enabled", "dir", "cmd", "cli"}, cmd::blocking);
  cmd::def("hostx_open_terminal", &open_terminal, {"id", "dir"}, cmd::blocking);
  cmd::def("hostx_pick_dir", &pick_dir, {"prompt"});
}

}  // namespace pexil::hostx
