#pragma once
// The error-string helpers. Progress events and the cancel flag: cmd::Progress, AppState.
#include <string>
#include <string_view>

#include "pexil/base/error.hpp"

namespace pexil::app {

// The user-facing message for a machine's network-service failure code.
std::string failure_text(std::string_view reported);

// The plain refusal of a second long operation.
inline constexpr std::string_view kBusyText = "BUSY|另一个操作正在进行，请稍候";

}  // namespace pexil::app

// TRANSITIONAL: these by their old names, for the folders not converted yet.
namespace pexil::commands {
using app::failure_text;
using app::kBusyText;
inline Error coded_error(std::string_view code, std::string_view message) { return Error::coded(code, message); }
inline Error coded_error_owned(std::string_view code, std::string message) { return Error::coded(code, message); }
}  // namespace pexil::commands
