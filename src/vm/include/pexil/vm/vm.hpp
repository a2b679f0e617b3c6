#pragma once
// The machines' object: the machine list, start, reconnect and creation, stop, delete, reset
// and upgrade, the display preferences and the shared folder (its commands), and what their
// long operations share: the machine store, the service client, VirtualBox, the system
// images, and this computer as the machines see it (the gateway probes, the SSH port test,
// the host screen).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pexil/api/fwd.hpp"
#include "pexil/app/fwd.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/ctx.hpp"
#include "pexil/cmd/fwd.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/vm/display.hpp"
#include "pexil/vm/host_probes.hpp"
#include "pexil/vm/lifecycle.hpp"

namespace pexil::images {
class Images;
}
namespace pexil::net {
class Net;
}
namespace pexil::virtualbox {
class Hypervisor;
class VirtualBox;
}
namespace pexil::hostx {
class HostX;
}

namespace pexil::vm {

// How a machine is shown on the host while the client runs: the primary screen, measured
// once, and the short display tasks a start leaves running.
class Display {
 public:
  explicit Display(const virtualbox::Hypervisor& vbox) : vbox_(vbox) {}
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // The primary screen, measured once (later callers get the first answer, valid or not).
  // Never fails.
  rt::Task<HostScreen> measure_host_screen();
  // Tells the guest the host screen at the machine's zoom (/pexil/host/screen), or deletes
  // the key when the screen cannot be measured. Logs its outcome; never fails.
  rt::Task<void> push_host_screen(std::string machine, app::Prefs prefs);
  // After a start: the video-mode watcher of a machine's window, and the main window's refocus.
  void watch_video_mode(std::string machine);
  void spawn_window_refocus(app::AppHandle* app);
  // The display tasks still running (tests wait for none).
  std::size_t tasks_running() const { return tasks_.load(); }

 private:
  HostScreen measure_blocking();

  const virtualbox::Hypervisor& vbox_;
  std::mutex screen_mu_;
  std::optional<HostScreen> screen_;
  std::atomic<std::size_t> tasks_{0};
};

// The machine list's builds that callers share (machine_list.cpp).
struct ListFlight;
std::shared_ptr<ListFlight> new_list_flight();

class Machines {
 public:
  // `vbox` runs the machines; `net` holds their entry forwarders and route cores, `hostx` a
  // new machine's bridge session; `probes` are this computer's ways to the network and
  // `port_free` its SSH port test (real_probes(net) and ssh_port_free in the client).
  Machines(app::Store& store, api::Service& api, const virtualbox::Hypervisor& vbox, images::Images& images,
           virtualbox::VirtualBox& virtualbox, net::Net& net, diag::Diagnostics& diag, hostx::HostX& hostx,
           HostNetProbes probes, std::function<bool(std::uint16_t)> port_free)
      : store_(store),
        api_(api),
        vbox_(vbox),
        images_(images),
        virtualbox_(virtualbox),
        net_(net),
        diag_(diag),
        hostx_(hostx),
        probes_(std::move(probes)),
        port_free_(std::move(port_free)) {}
  Machines(const Machines&) = delete;
  Machines& operator=(const Machines&) = delete;

  void bind(cmd::Registry& registry);

  app::Store& store() { return store_; }
  api::Service& api() { return api_; }
  const virtualbox::Hypervisor& hypervisor() const { return vbox_; }
  images::Images& images() { return images_; }
  virtualbox::VirtualBox& virtualbox() { return virtualbox_; }
  net::Net& net() { return net_; }
  diag::Diagnostics& diag() { return diag_; }
  hostx::HostX& hostx() { return hostx_; }
  const HostNetProbes& probes() const { return probes_; }
  bool port_free(std::uint16_t port) const { return port_free_(port); }
  Display& display() { return display_; }
  // The fusion windows' clients, shared with the chat's launcher.
  const std::shared_ptr<FusionClients>& fusion_clients() const { return fusion_clients_; }

  // ---- the machine list ----
  // The list (VmListReply), read from VirtualBox and the machines' agents, routes, LAN
  // services, host bridge sessions and drop notices. Concurrent calls share one build: a
  // caller gets the reply of the first build that starts after its call (a build already
  // under way may predate the change the caller wants to see), and callers waiting together
  // share that one build.
  rt::Task<json::Value> list_vms();
  // Calls of list_vms under way now (tests wait on it).
  std::size_t list_vms_callers() const;

  // ---- start, reconnect, creation ----
  rt::Task<Status> start_vm(cmd::Ctx ctx, std::string id);
  rt::Task<Status> reconnect_vm(cmd::Ctx ctx, std::string id);
  // The new machine's id.
  rt::Task<Result<std::string>> create_vm(cmd::Ctx ctx, std::optional<std::string> name,
                                          std::optional<std::string> plan_id,
                                          std::optional<std::string> subscription_id, bool allow_virtualbox_install);
  // The boot sequence shared by the three: brings a registered machine to running,
  // connected and signed on; `stop` ends every wait with "CANCELLED|已取消".
  rt::Task<Status> boot_vm(app::AppHandle* app, app::AppState& state, std::shared_ptr<api::ApiSession> session,
                           std::string id, Stop stop);

  // ---- the lifecycle ----
  rt::Task<Status> stop_vm(std::string id);
  rt::Task<Result<std::string>> delete_vm(std::string id);
  rt::Task<Status> reset_vm(std::string id);
  rt::Task<Result<std::string>> upgrade_vm(cmd::Ctx ctx, std::string id);

  // ---- the display preferences ----
  json::Value display_prefs(std::string id);
  rt::Task<Result<json::Value>> set_display_prefs(std::string id, std::uint16_t vm_zoom, std::uint16_t fusion_zoom);
  rt::Task<Result<json::Value>> reset_display_prefs(std::string id);

  // ---- the shared folder ----
  Result<json::Value> share_check(std::string id, std::string path);
  rt::Task<Result<json::Value>> set_share_dir(cmd::Ctx ctx, std::string id, std::string path, bool move_files);
  Result<std::optional<std::string>> pick_share_dir(std::string id, std::string title);
  Status open_share_dir(std::string id);

 private:
  rt::Task<json::Value> build_list();
  rt::Task<Result<std::string>> create_body(cmd::Ctx ctx, std::optional<std::string> name, std::string plan_id,
                                            std::string subscription_id, bool allow_install);
  rt::Task<Status> start_body(cmd::Ctx ctx, std::string id);
  rt::Task<Status> reconnect_body(cmd::Ctx ctx, std::string id);
  rt::Task<Result<json::Value>> change_share_dir(cmd::Ctx& ctx, std::string id, std::string path, bool move_old_files);
  rt::Task<void> tell_running_machine(std::string id);
  rt::Task<Result<std::pair<std::string, app::Prefs>>> change_prefs(std::string id, std::string failed,
                                                               std::function<void(app::Prefs&)> fn);
  // Adds the image download's sizes, queues the event and, when someone is logged in, starts
  // the queue's upload in the background.
  rt::Task<void> submit_create_event(diag::Event e);

  app::Store& store_;
  api::Service& api_;
  const virtualbox::Hypervisor& vbox_;
  images::Images& images_;
  virtualbox::VirtualBox& virtualbox_;
  net::Net& net_;
  diag::Diagnostics& diag_;
  hostx::HostX& hostx_;
  const HostNetProbes probes_;
  const std::function<bool(std::uint16_t)> port_free_;
  Display display_{vbox_};
  const std::shared_ptr<FusionClients> fusion_clients_ = std::make_shared<FusionClients>();
  const std::shared_ptr<ListFlight> list_flight_ = new_list_flight();
};

}  // namespace pexil::vm
