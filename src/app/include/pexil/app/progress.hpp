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
