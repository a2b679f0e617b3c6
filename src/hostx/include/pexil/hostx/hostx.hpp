#pragma once
// The host execution bridge's object: each machine's bridge session (its record, its task and
// the launchers' vms.txt), the host launchers and their key, the connection gates of the
// bridge's server, the connections to the machines with the client's quit (its Connector,
// which the chat and the LAN tunnels share) and its commands, with what they need: the
// machine store.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/app/fwd.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/fwd.hpp"
#include "pexil/hostx/hostexec.hpp"
#include "pexil/hostx/paths.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/hostx/vm_ssh.hpp"

namespace pexil::log {
class Pending;
}

namespace pexil::hostx {

class HostX {
 public:
  // `timing` holds the sessions' and the connections' pauses and limits; `running` tells
  // whether a machine runs (none: VirtualBox's list of running machines, from `vbox`).
  HostX(app::Store& store, const virtualbox::Hypervisor& vbox, Timing timing = {}, RunningCheck running = {});
  // Ends its threads as the quit does (without rewriting vms.txt: nothing of the store is
  // read), then waits for the session tasks while the runtime still runs them.
  ~HostX();
  HostX(const HostX&) = delete;
  HostX& operator=(const HostX&) = delete;

  void bind(cmd::Registry& registry);

  // ---- start and stop ----
  // At setup (main thread): the last run's leftovers go, vms.txt is written, the host
  // launchers are installed once, and every machine with the bridge enabled gets its session.
  void start();
  // At exit: quit() with the time the exit allows the bridge.
  void stop();
  // Sets the quit flag, ends every live connection to a machine (their sockets are shut
  // down, so a login or a script in progress fails at once; the chat's and the LAN tunnels'
  // too), forgets the session records and rewrites vms.txt without them, then waits at most
  // `limit` for every counted thread to end. True when none is left. For good: nothing of
  // the bridge starts or records anything afterwards.
  bool quit(std::chrono::milliseconds limit);
  // Threads counted now.
  int live_threads() const { return connector_.threads().live(); }
  // The connections to the machines, shared with the chat and the LAN tunnels.
  Connector& connector() { return connector_; }

  // ---- the commands ----
  // hostx_set: stores the machine's bridge settings and the launcher names, then starts or
  // stops the bridge session.
  rt::Task<Status> set(std::string id, bool enabled, std::string dir, std::optional<std::string> cmd,
                       std::optional<std::string> cli);
  // hostx_open_terminal: a console on this computer running the first launcher in `dir`,
  // once the machine's bridge is ready (the launcher needs it at once).
  rt::Task<Status> open_terminal(std::string id, std::string dir);
  // hostx_pick_dir: the folder the user chose, or nothing when the dialog was cancelled.
  static rt::Task<Result<std::optional<std::string>>> pick_dir(std::string prompt);

  // ---- the sessions ----
  // Starts the machine's bridge session unless one runs.
  void ensure_session(std::string_view id);
  std::optional<HostxSession> session_of(std::string_view id) const;
  bool task_running(std::string_view id) const;
  // The machine's record: waiting or failed with the reason, or ready on `port` (none: the
  // client is quitting, and nothing was recorded; else whether vms.txt now lists it).
  void set_status(std::string_view id, std::string_view status, std::string_view why);
  std::optional<Status> set_ready(std::string_view id, std::uint16_t port, std::string mount, Counter active);
  // Waits at most `limit` for the machine's bridge to be ready (its record "ok"). Fails at
  // once when the bridge is off, when the machine is unknown, or when the session reports a
  // failure after the wait began; at the limit with the session's last status. Its failures
  // are coded HX_NOT_READY, the session's status text beneath.
  rt::Task<Status> wait_ready(std::string id, std::chrono::milliseconds limit);
  // Callers inside wait_ready now.
  int ready_waiters() const { return ready_waiters_.load(); }
  // The text of vms.txt for the current sessions.
  std::string vm_list_text() const;
  // Rewrites vms.txt (one line per machine with a bridge session) and the launchers'
  // known_hosts. A failed write is logged and returned; the next rewrite tries again.
  Status write_vm_list() const;

  // ---- the launchers ----
  // The launcher names: the stored ones, else the default list.
  std::vector<std::string> configured_names() const;
  // The launcher key line ("ssh-ed25519 AAAA... pexil-host"), made once. Blocking.
  Result<std::string> ensure_vm_key();
  // The launchers in the launcher folder, one per configured name, the launcher script in the
  // host-bridge folder, and the launcher folder on the search path of new sessions
  // (platform::add_to_session_path). Blocking; logs its outcome.
  void install_launchers();
  // The same once for the life of this object; later calls do nothing.
  void install_launchers_once();

 private:
  std::optional<VmConnInfo> vm_connection_info(std::string_view id) const;
  // The terminal's folder and launcher checked, and with `open` the terminal opened.
  Status terminal(const std::string& id, const std::string& dir, bool open);
  std::string launcher_known_hosts() const;
  void forget_sessions();
  // The machine's connection gate, one per machine id for the life of this object.
  std::shared_ptr<ConnGate> gate(std::string_view machine_id);
  // The session task's body, and the steps of one generation (blocking: on a thread).
  rt::Task<void> run_session(std::string id);
  Status install_in_vm(const std::string& id, const VmConnInfo& info);
  // The teardown; its outcome's line goes to `told`, written once the record is gone.
  void teardown_in_vm(const std::string& id, const VmConnInfo& info, log::Pending& told);
  Status run_teardown(const std::string& id, const VmConnInfo& info);

  app::Store& store_;
  Connector connector_;

  mutable std::mutex sessions_mu_;
  std::map<std::string, HostxSession, std::less<>> sessions_;
  std::atomic<int> ready_waiters_{0};
  // Machines with a session task; a task ends its entry itself.
  mutable std::mutex running_mu_;
  std::set<std::string, std::less<>> running_;
  // Session tasks not ended yet (the destructor waits for them).
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;

  std::mutex gates_mu_;
  std::map<std::string, std::shared_ptr<ConnGate>, std::less<>> gates_;
  std::mutex key_mu_;  // two first calls at once must not hand out different keys
  std::once_flag launchers_once_;
};

}  // namespace pexil::hostx
