#pragma once
// The lifecycle command bodies (registered in lifecycle.cpp) and what they share.
#include <cstdint>
#include <string>
#include <string_view>

#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/ctx.hpp"

namespace pexil {
struct AppState;
}

namespace pexil::vm {

rt::Task<Status> stop_vm(AppState& state, std::string id);
rt::Task<Result<std::string>> delete_vm(AppState& state, std::string id);
rt::Task<Status> reset_vm(AppState& state, std::string id);
rt::Task<Result<std::string>> upgrade_vm(cmd::Ctx ctx, std::string id);

json::Value display_prefs(std::string id);
rt::Task<Result<json::Value>> set_display_prefs(std::string id, std::uint16_t vm_zoom, std::uint16_t fusion_zoom);
rt::Task<Result<json::Value>> reset_display_prefs(std::string id);

// One ERROR line with tag `vm`: `prefix` followed by the failure's message chain.
Error logged_failure(std::string_view prefix, Error e);

inline constexpr std::string_view kNoMachine = "找不到这台虚拟机";
inline constexpr std::string_view kNoVirtualBox = "未检测到 VirtualBox";

}  // namespace pexil::vm
