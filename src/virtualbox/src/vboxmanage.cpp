/*
 * Runs VBoxManage as a child process and returns its output as text, or an error that names the
 * subcommand. The first argument selects a time limit, the arguments become a process description,
 * and the finished run is sorted into timeout, success or failure. Callers may also pass a limit
 * of their own.
 */
#include "vboxmanage_run.hpp"

#include <fmt/format.h>

#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"

namespace pexil::virtualbox {

namespace stdfs = std::filesystem;

std::chrono::milliseconds time_limit_for(const std::vector<std::string>& args) {
  using namespace std::chrono_literals;
  // Only the first argument decides; an empty list falls through to the ten minutes at the end.
  const std::string_view first = args.empty() ? std::string_view() : std::string_view(args[0]);
  // Queries answer at once; a hung one must not hold up the machine list or a command.
  if (first == "--version" || first == "list" || first == "showvminfo" || first == "guestproperty" ||
      first == "getextradata" || first == "setextradata" || first == "showmediuminfo")
    return 20s;
  if (first == "modifyvm" || first == "storagectl" || first == "storageattach" || first == "sharedfolder" ||
      first == "controlvm")
    return 60s;
  if (first == "startvm") return 120s;
  if (first == "clonevm" || first == "import" || first == "export") return 60min;
  // snapshot, unregistervm, createmedium, closemedium and anything else that writes files.
  return 10min;
}

namespace {

proc::Spec vboxmanage_spec(const stdfs::path& path, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit) {
  proc::Spec run_spec;
  run_spec.program = path.string();
  // A bare name could be searched for in PATH; the prefix ties it to the current directory.
  if (run_spec.program.find('/') == std::string::npos) run_spec.program = "./" + run_spec.program;
  run_spec.args = args;
  run_spec.timeout = limit;
  return run_spec;
}

Result<std::string> vboxmanage_result(const Result<proc::Output>& out, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) {
  if (!out) return std::unexpected(out.error());
  const std::string first = args.empty() ? std::string() : args[0];
  // Tested before the exit code, so a stopped run is reported as a timeout whatever code it left.
  if (out->timed_out)
    return fail(fmt::format("VBoxManage {} 失败：{} 秒内没有结束，已强行停止", first,
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  // Error output is ignored on success, and invalid UTF-8 does not turn success into failure.
  if (out->exit_code == 0) return text::to_utf8_lossy(out->out);
  auto err = text::to_utf8_lossy(out->err);
  return fail(fmt::format("VBoxManage {} 失败：{}", first, text::trim_unicode(err)));
}

}  // namespace

rt::Task<Result<std::string>> run_vboxmanage(stdfs::path path, std::vector<std::string> args,
                                             std::chrono::milliseconds limit) {
  auto run_spec = vboxmanage_spec(path, args, limit);
  // Only run_spec is moved; args and limit are still needed for the message.
  auto out = co_await proc::run_async(std::move(run_spec));
  co_return vboxmanage_result(out, args, limit);
}

rt::Task<Result<std::string>> run_vboxmanage(stdfs::path path, std::vector<std::string> args) {
  // Has to be worked out before args is moved from in the call below.
  const auto limit = time_limit_for(args);
  return run_vboxmanage(std::move(path), std::move(args), limit);
}

}  // namespace pexil::virtualbox
