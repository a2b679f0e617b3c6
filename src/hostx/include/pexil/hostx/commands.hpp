#pragma once
// The bridge's front-end commands as plain functions with typed parameters.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/hostx/hostsftp.hpp"

namespace pexil::hostx {

// The project folder normalised ("" for the profile folder), or the refusal text.
Result<std::string> check_project_dir(std::string_view text,
                                      hostx::PathStyle style = hostx::native_style());

// hostx_set: stores the machine's bridge settings and the launcher names, then starts or
// stops the bridge session.
Status set(std::string id, bool enabled, std::string dir, std::optional<std::string> cmd,
           std::optional<std::string> cli);
// hostx_open_terminal: a console on this computer running the first launcher in `dir`.
Status open_terminal(std::string id, std::string dir);
// hostx_pick_dir: the folder the user chose, or nothing when the dialog was cancelled.
rt::Task<Result<std::optional<std::string>>> pick_dir(std::string prompt);

void register_commands();

}  // namespace pexil::hostx

namespace pexil::hostx {
// The launcher names normalised: joined by single blanks, "" for the default list.
Result<std::string> parse_names(std::string_view text);
std::vector<std::string> configured_names();
// The launcher of a command name: a script of that name in the launcher folder.
std::filesystem::path cmd_path(std::string_view name);
}  // namespace pexil::hostx
