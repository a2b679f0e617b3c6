#pragma once
// The single door for the page's command calls: the table of every command (name, mode,
// argument keys and types), argument checking with the exact refusal texts, and running
// the registered body at once (sync, main thread) or as a task (async).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pexil/cmd/registry.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json.hpp"

namespace pexil {
struct AppState;
namespace app {
class AppHandle;
}
}  // namespace pexil

namespace pexil::ui {

enum class Mode : std::uint8_t { Sync, Async };

using cmd::ArgType;

struct ArgSpec {
  std::string_view key;
  ArgType type = ArgType::String;
  bool optional = false;
};

struct CommandSpec {
  static constexpr std::size_t kMaxArgs = 5;
  std::string_view name;
  std::string_view owner;  // the subsystem that builds the body
  Mode mode = Mode::Async;
  std::array<ArgSpec, kMaxArgs> arg_list{};
  std::size_t nargs = 0;
  std::span<const ArgSpec> args() const { return {arg_list.data(), nargs}; }
};

std::span<const CommandSpec> command_table();
// Exact, case-sensitive match; null when the name is not a command.
const CommandSpec* find_command(std::string_view name);

// Reads the call's arguments in the table's order (null for an absent optional one).
// `payload` null stands for a raw byte payload instead of a JSON object. The first
// failing key gives the refusal text.
Result<cmd::ArgValues> read_args(const CommandSpec& entry, const json::Value* payload);

std::string not_found_text(std::string_view name);
std::string not_built_text(std::string_view name);

// Commands of the table that no subsystem has registered a body for yet.
std::vector<std::string_view> unbuilt_commands();

// The start-up check of the registered bodies against the table: refuses
// (std::logic_error) a body whose name is not a command, or whose parameters differ from
// the row's arguments in number, type or optionality.
void check_bodies();

}  // namespace pexil::ui

namespace pexil::lib {

// One command call of the page. `respond` is used exactly once, from any thread:
// ok = true with the reply value, or ok = false with the error string.
struct CommandCall {
  std::string name;
  std::optional<json::Value> args;  // none: the call carried raw bytes instead of JSON
  std::function<void(bool ok, json::Value value)> respond;
};

// True when the name is a command: the call has been handed to its entry point (a sync
// command has already answered). False: the call was not touched.
bool dispatch_command(CommandCall& call, AppState& state, app::AppHandle& app);

// What the shells call: dispatches, and refuses an unknown name with "Command {name} not found".
void invoke_handler(CommandCall call, AppState& state, app::AppHandle& app);

}  // namespace pexil::lib
