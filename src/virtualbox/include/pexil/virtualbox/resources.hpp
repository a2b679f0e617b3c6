#pragma once
// Machine display names, the selection, and the processors and memory of a machine.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil {
struct AppState;
}
namespace pexil::precheck {
struct SysInfo;
}

namespace pexil::commands {

// "虚拟机 {N}" with the smallest N from 1 that no machine's name has (compared lower-cased).
std::string default_vm_name(const std::vector<VmEntry>& vms);
// The trimmed name, or the rule's message as the error (no code).
Result<std::string> validate_vm_name(const std::vector<VmEntry>& vms, std::optional<std::string_view> except_id,
                                     std::string_view name);
// 0 leaves that resource alone; failures are logged, never returned.
rt::Task<void> apply_vm_resources(std::filesystem::path path, std::string machine, std::uint32_t cpus,
                                  std::uint32_t mem_mb);

}  // namespace pexil::commands

namespace pexil::virtualbox {

struct ResourceLimits {
  std::uint32_t max_cpus = 1;
  std::uint32_t min_mem_mb = 2048;
  std::uint32_t max_mem_mb = 2048;
  std::uint32_t auto_cpus = 1;
  std::uint32_t auto_mem_mb = 2048;
};
ResourceLimits resource_limits(const precheck::SysInfo& s);

// Unicode lower case (names are compared this way).
std::string lower(std::string_view s);

// Command bodies (registered by register_commands).
Result<json::Value> cmd_default_vm_name();
Result<std::string> cmd_rename_vm(std::string id, std::string name);
Status cmd_select_vm(std::string id);
rt::Task<Result<json::Value>> cmd_vm_resources(std::string id);
rt::Task<Result<json::Value>> cmd_set_vm_resources(AppState& state, std::string id, std::uint32_t cpus,
                                                   std::uint32_t mem_mb);

}  // namespace pexil::virtualbox
