#pragma once
// Progress events, the process-wide cancel flag and the error-string helpers.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "pexil/base/error.hpp"

namespace pexil::app {
class AppHandle;
}

namespace pexil::commands {

// "progress" {step, pct, msg}; also logged INFO `task`. pct is null unless finite.
void report_progress(app::AppHandle* app, std::string_view step, std::optional<double> pct, std::string_view msg);
// "progress" {step, sub, pct: null, msg}; the current step is left alone.
void report_progress_sub(app::AppHandle* app, std::string_view step, std::string_view sub, std::string_view msg);

std::string current_step();
void set_current_step(std::string step);
std::string take_current_step();

std::atomic<bool>& cancel_flag();
inline bool cancelled() { return cancel_flag().load(); }
inline void clear_cancel() { cancel_flag().exchange(false); }

inline Error coded_error(std::string_view code, std::string_view message) { return Error::coded(code, message); }
inline Error coded_error_owned(std::string_view code, std::string message) { return Error::coded(code, message); }

// The user-facing message for a machine's network-service failure code.
std::string failure_text(std::string_view reported);

// The plain refusal of a second long operation.
inline constexpr std::string_view kBusyText = "另一个操作正在进行，请稍候";

}  // namespace pexil::commands
