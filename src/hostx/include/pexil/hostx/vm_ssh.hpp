#pragma once
// The client connection to a machine's SSH server (libssh, one thread): login with the host
// key pinned per machine, scripts over exec channels, and remote forwards whose channels are
// handed, as stream sockets, to whoever serves them (the bridge's own server, the LAN tunnels).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>

#include "pexil/base/fd.hpp"
#include "pexil/hostx/hostexec.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/hostx/threads.hpp"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace pexil::virtualbox {
class Hypervisor;
}

namespace pexil::hostx {

// Runs a long blocking job (a connection that lives for hours) on a counted thread of its
// own, so the blocking pool is not held by it; resumes the caller on the runtime. Once the
// client quits the caller is never resumed: the job is not started, or its result is
// dropped, and the awaiting task stays parked for good instead of running on into state
// that the exit tears down.
template <class F>
auto on_thread(const Threads& threads, F fn) -> rt::Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto out = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
      [&fn, &threads](auto handler) {
        auto job = [fn = std::move(fn), h = std::move(handler), threads]() mutable {
          std::optional<R> r;
          r.emplace(fn());
          if (threads.quitting()) return rt::detail::abandon(std::move(h));
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        };
        if (!threads.start(std::move(job))) rt::detail::abandon(std::move(job));
      },
      asio::use_awaitable);
  co_return std::move(*out);
}

// The same for a task whose owner waits for it to end: resumed whatever comes (while the
// runtime runs), with the job's result, or none when the client quit before the job could
// start.
template <class F>
auto on_own_thread(const Threads& threads, F fn) -> rt::Task<std::optional<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
      [&fn, &threads](auto handler) {
        auto run = std::make_shared<bool>(true);
        auto job = [fn = std::move(fn), h = std::move(handler), run]() mutable {
          std::optional<R> r;
          if (*run) r.emplace(fn());
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        };
        if (threads.start(std::move(job))) return;
        *run = false;
        job();
      },
      asio::use_awaitable);
}

// Takes in the channels the machine opens back through a remote forward.
class ForwardHandler {
 public:
  // Gives a channel its stream, from any thread and once: a connected stream socket, or -1 to
  // close the channel. After the connection has ended it closes the socket.
  using HandOver = std::function<void(int fd)>;
  static constexpr int kLater = -2;
  virtual ~ForwardHandler() = default;
  // Called before the machine is asked to listen on `port`.
  virtual void will_listen(std::uint16_t) {}
  // A channel for the machine's `port`: the host end of a stream socket that carries it from
  // now on (the connection moves the bytes and closes it), or -1 to close the channel.
  virtual int open(std::uint16_t) { return -1; }
  // The same for a stream that takes a while (a TCP connect): kLater, then `later` is called
  // with it; the machine's data waits in the channel's window meanwhile.
  virtual int open_later(std::uint16_t port, HandOver later) {
    (void)later;
    return open(port);
  }
};

// The bridge: each channel on the port it listens on is one server session of its own.
struct BridgeHandler final : ForwardHandler {
  HostExecHandler context;
  std::shared_ptr<ServerConfig> server;
  void will_listen(std::uint16_t port) override;
  int open(std::uint16_t port) override;

 private:
  std::mutex bound_mu;
  std::uint32_t bound_port = 0;
};

// The code of a login that did not go: the boot has yet to hand the machine its password.
inline constexpr std::string_view kStartingCode = "VM_STARTING";

// How a caller words the failures of its own (the rest are the library's texts), and the
// codes it has them raised with, for a caller whose page tells them apart by code (none: the
// failure is plain text).
struct ConnectTexts {
  std::string_view timeout = "连接虚拟机的 ssh 超时";
  std::string_view refused = "虚拟机的 ssh 登录被拒绝（虚拟机可能还没收到密码，稍后重试）";
  std::string_view unreachable = "连不上虚拟机的 ssh：";  // followed by the failure's text
  // The code of a changed host key's refusal (a page may offer to trust the new key).
  std::string_view key_changed_code = {};
  std::string_view timeout_code = {};
  std::string_view refused_code = {};
  std::string_view unreachable_code = {};
  std::string_view unreadable_key_code = {};  // the machine's host key could not be read
  // The boot has yet to hand the machine its password: no login was tried (kStartingCode).
  std::string_view starting = "VM_STARTING|虚拟机还在开机，还没收到登录密码，请稍等";
};

// What an exec channel left when it ended: its exit status, when one came, and whether the
// machine ended the channel after every byte of it reached the stream. Filled before the
// stream shows its end; a stream that ends without `whole` lost its channel on the way (the
// connection went).
struct ExecEnd {
  std::mutex mu;
  std::optional<std::uint32_t> status;
  bool whole = false;
  std::optional<std::uint32_t> get() {
    std::lock_guard lk(mu);
    return status;
  }
  bool complete() {
    std::lock_guard lk(mu);
    return whole;
  }
};

// A command running in the machine, seen as a stream socket: reading gives its output (with
// its standard error merged in arrival order when asked), writing feeds its input, a
// shutdown for writing is its end of input; closing the socket lets the channel go.
struct ExecStream {
  UniqueFd fd;
  std::shared_ptr<ExecEnd> end;
};
using ExecReply = std::function<void(Result<ExecStream>)>;

class VmConnection;
class ServedConnection;

// Whether a machine runs, by its VirtualBox name.
using RunningCheck = std::function<bool(const std::string& machine)>;

// How the client reaches its machines over SSH: the connections (their host keys pinned in
// the bridge's folder), the counted threads they are served on with the client's quit, their
// pauses and limits, and whether a machine runs. The bridge owns one; the chat and the LAN
// tunnels connect through it, so the quit ends theirs too.
class Connector {
 public:
  // `running`: none asks VirtualBox's list of running machines.
  explicit Connector(const virtualbox::Hypervisor& vbox, Timing timing = {}, RunningCheck running = {})
      : vbox_(vbox), timing_(timing), running_(std::move(running)) {}
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  const Threads& threads() const { return threads_; }
  bool quitting() const { return threads_.quitting(); }
  // Read when a connection, or a step of a session, begins.
  Timing& timing() { return timing_; }
  const Timing& timing() const { return timing_; }

  // Connects and logs in as vmuser (blocking). While a boot is still to hand the machine its
  // password the login waits for it, at most the connect limit, and fails with `starting`
  // instead of trying a password the machine does not know yet. For a while after the
  // machine took it, a refused login is tried again on a new connection: its agent sets the
  // password a moment after taking it. A failed attempt leaves no socket behind.
  Result<std::unique_ptr<VmConnection>> connect(const std::string& id, const VmConnInfo& info,
                                                std::unique_ptr<ForwardHandler> handler,
                                                const ConnectTexts& texts = {}) const;

  // ---- the machine's password on its way: the boot hands it, the machine's agent sets it ----
  // A boot that hands machine `id` its password has begun: logins to it wait for the hand-over.
  void password_coming(std::string_view id) const;
  // The machine took the password just now: waiting logins go.
  void password_taken(std::string_view id) const;
  // The boot ended without the machine taking it: logins no longer wait for it.
  void password_not_coming(std::string_view id) const;
  // A boot is still to hand machine `id` its password.
  bool password_pending(std::string_view id) const;

  // ---- a machine's start, as the sessions that wait for the machine see it ----
  // How many starts of machine `id` have ended so far. A session reads it before it looks
  // whether the machine runs; its pause then ends as soon as a start ends after that look.
  std::uint64_t starts_ended(std::string_view id) const;
  // A start of machine `id` ended (however it ended): sessions pausing for it look again now
  // instead of at their next round, when a user may already be using the machine.
  void start_ended(std::string_view id) const;
  // Sleeps `d` on the clock; ends early once a start of `id` has ended since the count
  // `seen`, and, when `quit_ends`, once the client quits.
  rt::Task<void> pause(std::string id, std::chrono::nanoseconds d, std::uint64_t seen, bool quit_ends) const;
  // Serves `c` on a counted thread of its own; fails only once the client quits.
  Result<std::shared_ptr<ServedConnection>> serve(std::unique_ptr<VmConnection> c) const;
  rt::Task<bool> vm_is_running(std::string machine) const;

 private:
  // One login attempt; `refused` tells a password the machine turned down from other failures.
  Result<std::unique_ptr<VmConnection>> login(const std::string& id, const VmConnInfo& info,
                                              std::unique_ptr<ForwardHandler>& handler, const ConnectTexts& texts,
                                              bool& refused) const;
  // Waits (at most `limit`) while the machine's password is on its way; false when it still is.
  bool wait_password(std::string_view id, std::chrono::milliseconds limit) const;
  // The machine took its password less than a short while ago.
  bool password_settling(std::string_view id) const;

  Threads threads_;
  const virtualbox::Hypervisor& vbox_;
  Timing timing_;
  RunningCheck running_;
  // Per machine: a boot is to hand the password, or when the machine took it.
  struct Handover {
    bool coming = false;
    std::optional<std::chrono::steady_clock::time_point> taken;
  };
  mutable std::mutex handover_mu_;
  mutable std::condition_variable handover_cv_;
  mutable std::map<std::string, Handover, std::less<>> handovers_;
  // Per machine: how many of its starts have ended.
  mutable std::mutex starts_mu_;
  mutable std::map<std::string, std::uint64_t, std::less<>> starts_;
};

class VmConnection {
 public:
  ~VmConnection();
  VmConnection(const VmConnection&) = delete;
  VmConnection& operator=(const VmConnection&) = delete;

  // Runs `command` with `script` as its input; output is stdout and stderr in arrival order.
  Result<ScriptResult> run_script(const std::string& command, const std::string& script);
  // Asks the machine to listen on 127.0.0.1:port ("tcpip-forward"); the library's text when
  // it is refused or cannot be sent.
  Status listen(std::uint16_t port);
  // "cancel-tcpip-forward" for 127.0.0.1:port, waiting for the reply; its outcome is ignored.
  void cancel_listen(std::uint16_t port);
  // Serves forwarded channels and keep-alives for `d`; false once the connection is gone.
  bool serve_for(std::chrono::milliseconds d);
  bool connected() const;
  // Dropped because the machine side left every keep-alive unanswered.
  bool silent() const { return silent_; }
  // Disconnect by application (reason 11), ignoring the outcome.
  void disconnect();
  // The connection's socket (its options are ours to set).
  int socket() const;

  // From any thread, while another thread serves the connection (serve_for): opens a session
  // channel running `command` in its next round and gives `reply` the stream, or the
  // library's text (called on the serving thread, or at once when the connection is gone).
  void open_exec(std::string command, bool merge_stderr, ExecReply reply);
  // The same for a "direct-tcpip" channel to host:port in the machine (originator
  // 127.0.0.1:0): the stream carries the connection's bytes; its status is never set.
  void open_direct(std::string host, std::uint16_t port, ExecReply reply);
  // From any thread: the serving thread disconnects (by application) in its next round.
  void request_disconnect();

 private:
  friend class Connector;
  VmConnection(Threads threads, const Timing& timing);
  struct Fwd;
  // One round of the event loop: accept forwarded channels, move bytes, send keep-alives.
  bool pump(std::chrono::milliseconds limit);
  void accept_forwards();
  void move_bytes();
  // Keep-alives: one after each keep-alive interval in which nothing came from the machine;
  // false (and the connection dropped) once as many in a row went unanswered.
  bool keep_alive();
  void heard();
  // Waits for the answer to a keep-alive libssh still holds, before a request of our own.
  void settle_keepalive();
  // Disconnects by application and closes libssh's copy of the socket.
  void hang_up();

  Threads threads_;  // the connector's: its quit ends this connection
  std::chrono::milliseconds keepalive_, script_limit_;
  ssh_session_struct* s_ = nullptr;
  UniqueFd fd_;  // our own copy of the socket (libssh's is closed in hang_up); shut down when the client quits
  std::unique_ptr<ForwardHandler> handler_;
  std::list<Fwd> fwds_;
  std::chrono::steady_clock::time_point next_probe_;  // when the next keep-alive is due
  std::uint64_t seen_in_ = 0;                          // bytes from the machine when last looked at
  int unanswered_ = 0;                                 // keep-alives sent since the machine was heard
  bool keepalive_held_ = false;                        // libssh may still hold a keep-alive
  bool silent_ = false;
  struct Io;  // the pump's reused buffers, counters and the hand-over inbox
  Io& io();
  void take_handed_over();
  void start_exec(std::string command, bool merge, ExecReply reply, std::optional<std::uint16_t> direct = {});
  bool bye_ = false;  // disconnect asked through the inbox
  std::unique_ptr<Io, void (*)(Io*)> io_{nullptr, nullptr};
};

// A connection served on a counted thread of its own and shared by its holders, who run
// commands on it from any thread; the last holder letting go disconnects it.
class ServedConnection {
 public:
  ~ServedConnection();
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;
  // The connection has ended (the machine closed it, keep-alives went unanswered, dropped).
  bool ended() const;
  void open_exec(std::string command, bool merge_stderr, ExecReply reply);
  void open_direct(std::string host, std::uint16_t port, ExecReply reply);
  // Disconnect by application, without waiting.
  void disconnect();

 private:
  friend class Connector;
  struct Core;
  explicit ServedConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace pexil::hostx
