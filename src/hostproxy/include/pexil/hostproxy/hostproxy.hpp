#pragma once
// The host proxy's object: its record (the node list, the latency test, the running proxy),
// its commands, the start and stop of the proxy in either take, the watcher, and the
// resumption after a login, with what they need: the shell its events go to, the machine
// store, the service client (and its sign-in session), the routes (the physical adapter and the core program), and the program started as the
// elevated TUN helper.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pexil/api/fwd.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/fwd.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/fwd.hpp"
#include "pexil/hostproxy/runtime.hpp"
#include "pexil/hostproxy/settings.hpp"

namespace pexil::net {
class Net;
}

namespace pexil::hostproxy {

class HostProxy {
 public:
  // `helper_exe` is the program started elevated as the TUN helper: this process's own
  // executable when none is named.
  HostProxy(app::AppHandle& app, app::Store& store, api::Service& api, net::Net& net,
            std::optional<std::filesystem::path> helper_exe = std::nullopt);
  ~HostProxy();
  HostProxy(const HostProxy&) = delete;
  HostProxy& operator=(const HostProxy&) = delete;

  void bind(cmd::Registry& registry);
  // At setup (main thread): the watcher of a running proxy, a cycle every 5 s for the life
  // of the process.
  void start();
  // At exit (main thread): the system proxy back to what the user had set.
  void stop_at_exit();

  HostProxyRuntime& runtime() { return hp_; }

  // ---- the commands; each answers with the status object ----
  rt::Task<Result<json::Value>> hp_enable(bool on);
  rt::Task<Result<json::Value>> hp_set(std::optional<std::string> mode, std::optional<std::string> pick,
                                       std::optional<bool> cli, std::optional<bool> intro_done,
                                       std::optional<std::string> take);
  rt::Task<Result<json::Value>> hp_test();
  rt::Task<Result<json::Value>> hp_status(bool refresh);
  // What could stand in the proxy's way: a proxy program running, another system proxy,
  // another program's TUN device on the default route (a list, not the status). Never fails.
  rt::Task<Result<json::Value>> hp_check();
  // Points the system proxy at the running proxy again after another program took it; what
  // that program had set becomes the snapshot put back later.
  rt::Task<Result<json::Value>> hp_retake();
  // The user's rules and the built-in list switch; a running proxy starts again with them.
  rt::Task<Result<json::Value>> hp_rules(std::vector<UserRule> rules, bool no_builtin);

  // ---- starting and stopping ----
  // Checks, then starts as the user asked.
  rt::Task<Status> enable(api::SessionPtr session);
  // Brings the core up in the saved take (or reconfigures it), replacing any running one. A
  // start the user asked for saves `on` true once the proxy runs (a failed save stops it
  // again and is the error).
  rt::Task<Status> start_proxy(std::filesystem::path core_path, HostProxyState state, StartBy by);
  // Stops the running proxy, if there is one, and puts the system proxy back (on the
  // blocking pool); with `persist` the saved settings say "off" afterwards, without it they
  // are left alone; `why`, when given, becomes the status error. Fails only when that "off"
  // could not be written (the proxy is stopped all the same).
  rt::Task<Status> stop(bool persist, std::optional<std::string> why = std::nullopt);
  // One watcher cycle: the TUN helper and its core looked at, the node list refreshed about
  // every 300 s, the proxy started again on a changed list or a core's end, stopped when the
  // service withdraws it or the helper has gone; "hp-changed" when the cycle ends with it
  // stopped.
  rt::Task<void> watch_cycle();
  // After a login, when the user had left the proxy on: the system-proxy take is enabled
  // again; the TUN take is switched off and left to the user (it would need elevation at
  // every start). Emits "hp-changed" in every case.
  rt::Task<void> resume_after_login();
  // The same in the background, only when the user had left the proxy on (what the route
  // resumption asks after a login).
  void resume_if_left_on();

 private:
  rt::Task<Result<json::Value>> answer();
  void emit_changed();
  rt::Task<Status> start_tun(std::unique_ptr<RunningProxy>& running, std::filesystem::path core_path,
                             HostProxyState state, HostProxySettings s);
  rt::Task<Status> started(std::unique_ptr<RunningProxy>& running, StartBy by, std::string line);
  rt::Task<bool> restart(HostProxyState reply, bool log_failure);
  rt::Task<void> watch_task();

  app::AppHandle& app_;
  app::Store& store_;
  api::Service& api_;
  net::Net& net_;
  const std::filesystem::path helper_exe_;
  HostProxyRuntime hp_;
  std::atomic<std::uint64_t> run_seq_{0};  // tells one run from a later one
};

}  // namespace pexil::hostproxy
