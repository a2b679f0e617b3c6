#pragma once
// Bringing machines into use: the pieces of start, reconnect and creation (the commands
// themselves are vm::Machines').
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/cmd/ctx.hpp"

namespace pexil::virtualbox::precheck {
struct CheckItem;
}

namespace pexil::vm {

// At most this many of the client's machines run at once.
inline constexpr std::size_t kRunLimit = 3;
// "RUN_LIMIT|最多同时运行 3 台"
Error run_limit_error();

// "{label}：{detail}" of every failed check, in order.
std::vector<std::string> failed_check_messages(const std::vector<virtualbox::precheck::CheckItem>& items);
// "timeout", "reset", "dns", "tls", "refused", "unreachable", "network", "nospace" or "".
std::string classify_error_text(std::string_view text);

// What a creation's diagnostics event says about how it ended.
struct CreateFailure {
  std::string code;
  std::string stage;
  std::string agent_err;
  std::optional<std::int64_t> exit;  // an installer's exit code found in the text
};
// None when the failure is one the user acts on (quota, name, cancel, ...) and gets no event.
std::optional<CreateFailure> describe_create_failure(std::string_view error_text, std::string_view last_step);

}  // namespace pexil::vm
