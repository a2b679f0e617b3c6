#pragma once
// What the lifecycle command bodies share. Private to src/vm.
#include <cstdint>
#include <string>
#include <string_view>

#include "pexil/app/fwd.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/ctx.hpp"

namespace pexil::vm {

// One ERROR line with tag `vm`: `prefix` followed by the failure's message chain.
Error logged_failure(std::string_view prefix, Error e);

inline constexpr std::string_view kNoVirtualBox = "NEED_VIRTUALBOX|未检测到 VirtualBox";

}  // namespace pexil::vm
