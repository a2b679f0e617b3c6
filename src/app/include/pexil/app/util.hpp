#pragma once
// Small shared operations: file digests, UUIDs and machine ids, the installation id and the
// machine user's SSH password.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::app {

// SHA-256 of a file's content, 64 lowercase hex digits (1 MiB reads).
Result<std::string> hash_file_job(const std::filesystem::path& p);
rt::Task<Result<std::string>> sha256_file(std::filesystem::path p);

const VmEntry* find_vm(const std::vector<VmEntry>& vms, std::string_view id);
// The refusal of an id no machine has.
inline constexpr std::string_view kNoVm = "NO_VM|找不到这台虚拟机";
VmEntry* find_vm(std::vector<VmEntry>& vms, std::string_view id);
// 32 lowercase hex digits from diag/install; made and stored when missing or broken.
std::string read_install_id();
// 16 characters derived from the machine's device credential.
std::string vm_ssh_password(std::string_view credential);

std::string new_uuid();
bool is_uuid_v4(std::string_view s);
// A new machine's id: eight lowercase hex digits of a 32-bit number from the system's random
// source.
std::string new_vm_id();

}  // namespace pexil::app
