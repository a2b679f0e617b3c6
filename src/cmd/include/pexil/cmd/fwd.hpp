#pragma once
// Names of the command registry and a command's context, for headers that only hand them on.

namespace pexil::cmd {
class Registry;
struct Ctx;
}  // namespace pexil::cmd
