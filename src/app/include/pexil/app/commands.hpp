#pragma once

namespace pexil::app {
// Registers the bodies of get_logs, install_id and cancel_task.
void register_commands();
}  // namespace pexil::app
