#pragma once
// The rules of the bridge's settings as the commands check them.
#include <string>
#include <string_view>

#include "pexil/base/error.hpp"
#include "pexil/hostx/hostsftp.hpp"

namespace pexil::hostx {

// The project folder normalised ("" for the profile folder), or the refusal.
Result<std::string> check_project_dir(std::string_view text, PathStyle style = native_style());

// The launcher names normalised: joined by single blanks, "" for the default list.
Result<std::string> parse_names(std::string_view text);

}  // namespace pexil::hostx
