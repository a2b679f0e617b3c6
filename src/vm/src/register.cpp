// One line per group of machine commands; each group defines its bodies in its own file.
#include "pexil/vm/commands.hpp"

#include "commands_internal.hpp"

namespace pexil::vm {

void register_commands() {
  register_lifecycle_commands();
  register_start_commands();
  register_share_commands();
}

}  // namespace pexil::vm
