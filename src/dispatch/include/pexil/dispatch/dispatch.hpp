#pragma once
// The single door for the page's command calls: the table of every command (the
// registered bodies and the names not built yet), argument checking with the exact refusal
// texts, and running the body at once (a plain function, main thread) or as a task.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/cmd/registry.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json.hpp"

namespace pexil {
namespace app {
struct AppState;
class AppHandle;
}
}  // namespace pexil

namespace pexil::dispatch {

using cmd::ArgType;

// One command of the page's table: a registered body, or a name not built yet (a body
// without arguments or function).
using Command = cmd::Body;

// The table is the registered bodies plus the names not built yet, sorted by name.
std::vector<const Command*> command_table(const cmd::Registry& registry);
// Exact, case-sensitive match; null when the name is not a command.
const Command* find_command(const cmd::Registry& registry, std::string_view name);
// The names that no subsystem builds yet: they answer "NOT_BUILT|<name>".
std::span<const std::string_view> not_built_names();

// Reads the call's arguments in the command's order (null for an absent optional one).
// `payload` null stands for a raw byte payload instead of a JSON object. The first
// failing key gives the refusal text.
Result<cmd::ArgValues> read_args(const Command& entry, const json::Value* payload);

std::string not_found_text(std::string_view name);
std::string not_built_text(std::string_view name);

// The start-up check of the registered bodies: refuses (std::logic_error) a body whose
// name is still listed as not built.
void check_bodies(const cmd::Registry& registry);

// One command call of the page. `respond` is used exactly once, from any thread:
// ok = true with the reply value, or ok = false with the error string.
struct CommandCall {
  std::string name;
  std::optional<json::Value> args;  // none: the call carried raw bytes instead of JSON
  std::function<void(bool ok, json::Value value)> respond;
};

// The single door (lib::dispatch_command and lib::invoke_handler of the page's table): the
// registry's commands, run with the shared state and the shell's handle.
class Dispatcher {
 public:
  Dispatcher(const cmd::Registry& registry, app::AppState& state, app::AppHandle& app)
      : registry_(registry), state_(state), app_(app) {}

  // True when the name is a command: the call has been handed to its entry point (a sync
  // command has already answered). False: the call was not touched.
  bool dispatch(CommandCall& call);
  // What the shells call: dispatches, and refuses an unknown name with "Command {name} not found".
  void invoke(CommandCall call);

 private:
  const cmd::Registry& registry_;
  app::AppState& state_;
  app::AppHandle& app_;
};

}  // namespace pexil::dispatch
