#pragma once
// The VirtualBox command-line tool: finding it, running it with an argument list, and the
// machine queries many parts share. Every VirtualBox action of the client goes through
// run_vboxmanage; the tool's path is always the first argument.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::virtualbox {

namespace stdfs = std::filesystem;

// VBoxManage where this computer has it (platform::find_vbox_program), searched afresh on
// every call; none when VirtualBox is not installed.
std::optional<stdfs::path> vboxmanage_path();

// Standard output (UTF-8, invalid bytes replaced, untrimmed); on a non-zero exit
// "VBoxManage {first argument} 失败：{trimmed stderr}". Every run has a time limit fitting
// its kind (time_limit_for); a run past it is killed.
rt::Task<Result<std::string>> run_vboxmanage(stdfs::path path, std::vector<std::string> args);
// The same with a limit of the caller's.
rt::Task<Result<std::string>> run_vboxmanage(stdfs::path path, std::vector<std::string> args,
                                             std::chrono::milliseconds limit);
Result<std::string> run_vboxmanage_blocking(const stdfs::path& path, const std::vector<std::string>& args);
// run_vboxmanage for a command run for its effect: the output is dropped.
rt::Task<Status> run_vboxmanage_discard(stdfs::path path, std::vector<std::string> args);

std::chrono::milliseconds time_limit_for(const std::vector<std::string>& args);

// The last line of "--version", trimmed.
rt::Task<Result<std::string>> vbox_version(stdfs::path path);
rt::Task<Result<std::vector<std::string>>> running_vms(stdfs::path path);
rt::Task<std::optional<std::string>> get_guest_property(stdfs::path path, std::string machine, std::string key);
rt::Task<Result<std::string>> read_vm_state(stdfs::path path, std::string machine);
rt::Task<std::optional<std::uint32_t>> vm_cpus(stdfs::path path, std::string machine);
rt::Task<std::optional<std::uint32_t>> vm_memory(stdfs::path path, std::string machine);
rt::Task<Result<std::string>> storage_controller(stdfs::path path, std::string machine);
rt::Task<Status> start_vm_process(stdfs::path path, std::string machine, bool gui);
// "list" "vms" has a line beginning with the machine name in double quotes.
rt::Task<Result<bool>> registered_vms(stdfs::path path, std::string machine);

// Parsing steps (pure).
std::optional<std::string> parse_quoted(std::string_view line);
// Lines split at "\n", one "\r" before it removed.
std::vector<std::string_view> output_lines(std::string_view out);
std::vector<std::string> parse_running_vms(std::string_view out);
std::optional<std::string> parse_guest_property(std::string_view out);
// The first line starting with `prefix`, its value with leading and trailing quotes stripped.
std::optional<std::string> machine_readable_value(std::string_view out, std::string_view prefix);
std::optional<std::uint32_t> parse_u32_key(std::string_view out, std::string_view prefix);
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace pexil::virtualbox
