#pragma once
// Machine display names, the selection, and the processors and memory of a machine.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/app/fwd.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::virtualbox::precheck {
struct SysInfo;
}

namespace pexil::virtualbox {

// "虚拟机 {N}" with the smallest N from 1 that no machine's name has (compared lower-cased).
std::string default_vm_name(const std::vector<app::VmEntry>& vms);
// The trimmed name, or the rule's message as the error, coded BAD_NAME.
Result<std::string> validate_vm_name(const std::vector<app::VmEntry>& vms, std::optional<std::string_view> except_id,
                                     std::string_view name);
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

// (The commands of names, selection and resources: VirtualBox.)

}  // namespace pexil::virtualbox
