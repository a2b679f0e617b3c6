#pragma once
// The VirtualBox subsystem's object: the machine list (list_vms), machine names, the
// selection and resources, the environment check and the installation of VirtualBox (its
// commands), with what they need: the machine store, the service client, VirtualBox itself
// (the Hypervisor), and what the subsystems above this one provide (MachineFacts for the
// list, InstallerSources and the release check for the installation).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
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
#include "pexil/virtualbox/machine_list.hpp"
#include "pexil/virtualbox/precheck.hpp"

namespace pexil::virtualbox {

class VirtualBox {
 public:
  VirtualBox(app::Store& store, api::Service& api, const Hypervisor& hypervisor, MachineFacts& facts,
             InstallerSources& installer, const api::ReleaseCheck& releases)
      : store_(store), api_(api), hypervisor_(hypervisor), facts_(facts), installer_(installer), releases_(releases) {}
  VirtualBox(const VirtualBox&) = delete;
  VirtualBox& operator=(const VirtualBox&) = delete;

  void bind(cmd::Registry& registry);

  // ---- the machine list ----
  // The list (VmListReply). Concurrent calls share one build: a caller gets the reply of the
  // first build that starts after its call (a build already under way may predate the
  // change the caller wants to see), and callers waiting together share that one build.
  rt::Task<json::Value> list_vms(app::AppState& state);
  // Calls of list_vms under way now (tests wait on it).
  std::size_t list_vms_callers() const { return flight_.callers.load(); }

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
  // Callers of list_vms share builds: a caller takes the reply of the first build that
  // starts after its call (never one already running, which may have read VirtualBox or
  // the state before the change that made the caller ask), and every caller waiting for
  // that build gets its one reply.
  struct Flight {
    std::mutex mu;
    std::uint64_t started = 0;  // builds begun so far
    std::uint64_t done = 0;     // the last build that has ended
    json::Value last;           // its reply
    rt::AsyncMutex run_lock;    // one build at a time
    std::atomic<std::size_t> callers{0};
  };
  rt::Task<json::Value> build_list(app::AppState& app);
  rt::Task<Result<json::Value>> change_resources(std::string machine, std::string id, std::uint32_t cpus,
                                                 std::uint32_t mem_mb, precheck::SysInfo info);
  rt::Task<void> apply_with_limits(std::string machine, std::uint32_t cpus, std::uint32_t mem_mb,
                                   precheck::SysInfo info);

  app::Store& store_;
  api::Service& api_;
  const Hypervisor& hypervisor_;
  MachineFacts& facts_;
  InstallerSources& installer_;
  const api::ReleaseCheck& releases_;
  Flight flight_;
};

}  // namespace pexil::virtualbox
