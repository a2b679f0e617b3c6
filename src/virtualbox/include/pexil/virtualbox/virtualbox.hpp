#pragma once
// The VirtualBox subsystem's object: machine names, the selection and resources, the
// environment check and the installation of VirtualBox (its commands), with what they need:
// the machine store, the service client, VirtualBox itself (the Hypervisor), and what the
// subsystems above this one provide for the installation (InstallerSources and the release
// check).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "pexil/api/fwd.hpp"
#include "pexil/api/release.hpp"
#include "pexil/app/fwd.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/ctx.hpp"
#include "pexil/cmd/fwd.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/virtualbox/install.hpp"
#include "pexil/virtualbox/precheck.hpp"

namespace pexil::virtualbox {

class VirtualBox {
 public:
  VirtualBox(app::Store& store, api::Service& api, const Hypervisor& hypervisor, InstallerSources& installer,
             const api::ReleaseCheck& releases)
      : store_(store), api_(api), hypervisor_(hypervisor), installer_(installer), releases_(releases) {}
  VirtualBox(const VirtualBox&) = delete;
  VirtualBox& operator=(const VirtualBox&) = delete;

  void bind(cmd::Registry& registry);
  // The setup step: an install whose package manager was still running when the last client
  // stopped waiting (its time limit, its end) is reported, once, in the log: VirtualBox there,
  // the package manager's words when it failed, or that it has not ended.
  void start();

  // ---- names, selection, resources ----
  Result<json::Value> default_vm_name();
  rt::Task<Result<std::string>> rename_vm(std::string id, std::string name);
  rt::Task<Status> select_vm(std::string id);
  rt::Task<Result<json::Value>> vm_resources(std::string id);
  // Takes the operation guard itself, after its host probe.
  rt::Task<Result<json::Value>> set_vm_resources(app::AppState& state, std::string id, std::uint32_t cpus,
                                                 std::uint32_t mem_mb);
  // A machine's chosen processors and memory (0 leaves that one alone) within this computer's
  // limits; failures are logged, never returned.
  rt::Task<void> apply_resources(std::string machine, std::uint32_t cpus, std::uint32_t mem_mb);

  // ---- the environment check and the installation ----
  // The check as the page shows it (the command precheck).
  rt::Task<Result<json::Value>> precheck_report();
  // install_virtualbox (under the operation guard): the cancel flag cleared, the session,
  // the installation.
  rt::Task<Status> install_virtualbox(cmd::Ctx ctx);
  // A working VBoxManage, installed first when `allow_install`. Reports progress through the
  // context and ends with "CANCELLED|已取消" when its stop is requested at one of its waits.
  rt::Task<Status> obtain_virtualbox_installer(cmd::Ctx ctx, std::shared_ptr<api::ApiSession> session,
                                               bool allow_install);

 private:
  rt::Task<Result<json::Value>> change_resources(std::string machine, std::string id, std::uint32_t cpus,
                                                 std::uint32_t mem_mb, precheck::SysInfo info);
  rt::Task<void> apply_with_limits(std::string machine, std::uint32_t cpus, std::uint32_t mem_mb,
                                   precheck::SysInfo info);

  app::Store& store_;
  api::Service& api_;
  const Hypervisor& hypervisor_;
  InstallerSources& installer_;
  const api::ReleaseCheck& releases_;
};

}  // namespace pexil::virtualbox
