#pragma once
// The machine commands of the front end: start, reconnect, creation and the lifecycle.

namespace pexil::vm {

void register_commands();

}  // namespace pexil::vm
