#pragma once
// Running VBoxManage with an argument list: the one place a VBoxManage process is started.
// Private to src/virtualbox (the Hypervisor's verbs build every argument list).
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::virtualbox {

// Standard output (UTF-8, invalid bytes replaced, untrimmed); on a non-zero exit
// "VBoxManage {first argument} 失败：{trimmed stderr}". Every run has a time limit fitting
// its kind (time_limit_for); a run past it is killed.
rt::Task<Result<std::string>> run_vboxmanage(std::filesystem::path path, std::vector<std::string> args);
// The same with a limit of the caller's.
rt::Task<Result<std::string>> run_vboxmanage(std::filesystem::path path, std::vector<std::string> args,
                                             std::chrono::milliseconds limit);

std::chrono::milliseconds time_limit_for(const std::vector<std::string>& args);

}  // namespace pexil::virtualbox
