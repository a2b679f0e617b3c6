#pragma once
// Runs the look commands' registered bodies the way the dispatcher does, with a recording
// stand-in for the application handle.
#include <string>
#include <vector>

#include "pexil/app/app_state.hpp"
#include "pexil/app/command.hpp"
#include "../support/fake_handle.hpp"
#include "pexil/base/json.hpp"

namespace pexil::testing {

// The command's result: its JSON value, or its error string.
cmd::Reply run_command(AppState& state, app::AppHandle& app, const std::string& name,
                       json::Value args = json::Value::object());

}  // namespace pexil::testing
