#pragma once
// Small shared operations: PowerShell, file digests, the file manager, UUIDs, the
// installation id and the machine user's SSH password.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/base/stop.hpp"

namespace pexil::util {

inline constexpr std::string_view kPsPrefix =
    "[Console]::OutputEncoding=[Text.Encoding]::UTF8;$ProgressPreference='SilentlyContinue';";

// powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command <prefix+script>
std::vector<std::string> powershell_args(std::string_view script);
// Exit 0: stdout trimmed; otherwise an error with stderr trimmed (may be empty). A stop
// requested while it runs ends the whole process tree and fails with "CANCELLED|已取消".
rt::Task<Result<std::string>> run_powershell(std::string script, Stop stop = {});
Result<std::string> run_powershell_blocking(std::string_view script, Stop stop = {});
// powershell -NoProfile -NonInteractive -Command <script>; stdout untrimmed whatever the exit code.
std::optional<std::string> run_powershell_sync(std::string_view script);

// PowerShell single-quoted literal: every quote character PowerShell treats as a single
// quote (' and U+2018..U+201B) is doubled.
std::string ps_quote(std::string_view s);

// SHA-256 of a file's content, 64 lowercase hex digits (1 MiB reads).
Result<std::string> hash_file_job(const std::filesystem::path& p);
rt::Task<Result<std::string>> sha256_file(std::filesystem::path p);

}  // namespace pexil::util

namespace pexil::commands {

// explorer.exe "/select,<path>" without waiting.
Status reveal_in_explorer(const std::filesystem::path& p);
const VmEntry* find_vm(const std::vector<VmEntry>& vms, std::string_view id);
VmEntry* find_vm(std::vector<VmEntry>& vms, std::string_view id);
// 32 lowercase hex digits from diag/install; made and stored when missing or broken.
std::string read_install_id();
// 16 characters derived from the machine's device credential.
std::string vm_ssh_password(std::string_view credential);

}  // namespace pexil::commands

namespace pexil::keys {
std::string new_uuid();
bool is_uuid_v4(std::string_view s);
}  // namespace pexil::keys
