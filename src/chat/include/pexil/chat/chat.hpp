#pragma once
// The chat's native side: the machine's SSH connection as vmuser, the per-machine connection
// cache and the chat host program's runner, attach streaming with its read cursors, the chat
// commands, fusion windows and the Feishu commands. The subsystem's object (Chat) owns every
// cache and table of them and is built by the composition root with what it needs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexil/api/fwd.hpp"
#include "pexil/app/fwd.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/ctx.hpp"
#include "pexil/cmd/fwd.hpp"
#include "pexil/hostx/vm_ssh.hpp"
#include "pexil/vm/lifecycle.hpp"

namespace pexil::hostx {
class HostX;
}

namespace pexil::chat {

// ---- the machine's SSH connection as vmuser ----

// What a connection needs of one machine.
struct VmSshInfo {
  std::string name, machine, password, share_dir;
  std::uint16_t ssh_port = 0;
};

// One connection to a machine, shared by every operation in flight; the bridge's client
// (host key pinned per machine id, keep-alives) served on a thread of its own.
using VmConnection = std::shared_ptr<hostx::ServedConnection>;

// The machine's record in `state` with its password. Blocking (the credential store).
Result<VmSshInfo> vm_ssh_info(const app::State& state, std::string_view id);
// `id` names the machine whose pinned host key the server must show.
rt::Task<Result<VmConnection>> connect_vm(const hostx::Connector& connector, std::string id, std::string password,
                                          std::uint16_t port);
// A command's channel as a stream socket (see hostx::ExecStream).
rt::Task<Result<hostx::ExecStream>> exec_channel(VmConnection c, std::string command, bool merge_stderr);

// What a command's run keeps of its output: anything in the machine may print without end.
inline constexpr std::size_t kMaxOutput = 32u << 20;
// The longest error text made of the machine's output.
inline constexpr std::size_t kMaxErrorText = 2000;

struct RunOutput {
  std::uint32_t status = 255;
  std::string output;       // the first kMaxOutput bytes, then the mark of the cut when there were more
  std::uint64_t bytes = 0;  // every byte the command wrote, also those past the cut
  bool cut = false;
};
using LineFn = std::function<void(std::string_view)>;
// Runs `command` to its end under `limit` (input written and output read together): its exit
// status (255 when none came) and its output, standard error merged in arrival order. Fails
// when the connection went before the command's whole output and its end came through.
rt::Task<Result<RunOutput>> run_in_vm(VmConnection c, std::string command, std::optional<std::string> input,
                                      std::chrono::milliseconds limit, LineFn on_line = {});
// Success for a whole output; for one cut at kMaxOutput, the error a caller that reads the
// output answers with (VM_RUN_LONG, naming `command`): a cut answer is no answer.
Status whole_output(const RunOutput& r, std::string_view command);
// The last n non-blank lines of `text`, joined by "\n", clipped to kMaxErrorText.
std::string last_lines(std::string_view text, std::size_t n);

// ---- the chat host program ----

inline constexpr std::string_view kProgramPath = "~/.pexil/chat/pexil-chat";

// First 16 hex digits of the program text's SHA-256.
const std::string& program_digest();
std::string_view program_text();

Status check_session_id(std::string_view s);
// Compact JSON, object members sorted by key, non-ASCII as UTF-8.
std::string compact_sorted(const json::Value& v);
std::string to_x_base64(const json::Value& v);
// Every line of `out` that is one JSON value, in order.
json::Value json_lines(std::string_view out);

// Time limits of the chat's own waits (tests shorten them).
struct Timing {
  std::chrono::milliseconds attach_limit{20000};  // the attach channel's request
  std::chrono::milliseconds send_limit{20000};    // one message's write
};

// ---- attach streaming ----

// Where a session's output goes: the page's "chat-ev" events.
struct Sink {
  app::AppHandle* app = nullptr;
};
using SinkPtr = std::shared_ptr<Sink>;

struct ReadCursor {
  std::string run = "none";
  std::uint64_t offset = 0;
};

// Each session's read cursor, by machine and session: what the client has received of the
// session's current run, so that a later attach replays exactly the rest.
class ReadCursors {
 public:
  std::optional<ReadCursor> get(std::string_view id, std::string_view sid) const;
  void forget(std::string_view id, std::string_view sid);
  // Changes the session's cursor (made at the start when there is none) under the table's lock.
  void change(std::string_view id, std::string_view sid, const std::function<void(ReadCursor&)>& fn);
  // True the first time for a run of a session: its failed end is logged once, however often
  // the run is replayed.
  bool first_end(std::string_view id, std::string_view sid, std::string_view run);

 private:
  using Key = std::pair<std::string, std::string>;
  mutable rt::Guarded<std::map<Key, ReadCursor>> table_;
  rt::Guarded<std::set<std::string>> ends_logged_;
};

// Longest line passed on whole; a longer one is cut and marked (its bytes still count).
inline constexpr std::size_t kMaxLine = 64u << 20;
inline constexpr std::size_t kBatchLines = 400;

// The output pump's line handling: splits chunks into lines, keeps the session's read cursor
// and collects the lines to forward.
class LineBatcher {
 public:
  LineBatcher(ReadCursors& cursors, std::string id, std::string sid, std::size_t max_line = kMaxLine)
      : cursors_(cursors), id_(std::move(id)), sid_(std::move(sid)), max_(max_line) {}
  // True when the batch is due at once (more than 400 lines waiting).
  bool feed(std::string_view chunk);
  bool empty() const { return batch_.empty(); }
  std::vector<std::string> take() { return std::exchange(batch_, {}); }

 private:
  void line_done();
  ReadCursors& cursors_;
  std::string id_, sid_;
  std::size_t max_;
  std::string line_;
  std::uint64_t line_bytes_ = 0;  // the whole line's length, also past the cut
  std::vector<std::string> batch_;
};

void emit_chat_ev(const Sink& sink, std::string_view id, std::string_view sid, std::vector<std::string> lines, bool end);

// ---- helpers on this computer: host files, export, opening files ----

// Host files for the composer (blocking).
json::Value list_host_files(std::string dir);
Result<json::Value> read_host_file(std::string path);

// The save dialog's suggested name for a conversation titled `title`: its first 80
// characters with the characters file names cannot hold made "_", trimmed, else "chat";
// then ".md".
std::string export_file_name(std::string_view title);
// Opens `path` (relative to the project folder `dir`) in the code editor at `line`, else
// shows it selected in the file manager. Blocking.
Status open_project_file(std::string dir, std::string path, std::optional<std::uint32_t> line);

// What the chat needs of the application's tray and notifications (the application owns
// the tray's menu and what its entries do).
class Attention {
 public:
  virtual ~Attention() = default;
  // The tray menu with these sessions ([id, label]) and the tooltip with the number of
  // sessions waiting for the user; the main window asks for attention while any waits.
  virtual void badge(app::AppHandle& app, std::uint32_t waiting,
                     const std::vector<std::pair<std::string, std::string>>& items) = 0;
  // One desktop notification; blocking. The notification service's error text on failure.
  virtual Status notify(app::AppHandle& app, std::string_view title, std::string_view body, bool sound) = 0;
};

// ---- the subsystem's object ----

// The live attach channels, one per session (attach.cpp).
struct AttachTable;

class Chat {
 public:
  // It connects to the machines through the host bridge's connector, waits for the bridge
  // before a session runs on this computer's files, asks `vbox` which machines run, and
  // records the fusion windows' clients in `fusion` (the machines', whose stop ends them).
  Chat(app::Store& store, api::Service& api, Attention& attention, hostx::HostX& bridge,
       const virtualbox::Hypervisor& vbox, std::shared_ptr<vm::FusionClients> fusion, Timing timing = {});
  ~Chat();
  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;

  void bind(cmd::Registry& registry);

  // ---- the machine's connection and the program ----
  // The machine's cached connection, made and prepared (the program installed when its
  // marker differs) when there is none or it has ended.
  rt::Task<Result<VmConnection>> vm_connection(std::string id);
  rt::Task<void> drop_vm_connection(std::string id);
  // Runs the program with `args`: its output on exit status 0, else its "PEXIL…" line or its
  // last 3 non-blank lines.
  rt::Task<Result<std::string>> run_script(std::string id, std::vector<std::string> args,
                                           std::optional<std::string> input, std::chrono::milliseconds limit);

  // ---- attach streaming ----
  ReadCursors& cursors() { return cursors_; }
  rt::Task<Status> attach_session(SinkPtr sink, std::string id, std::string sid);
  // Writes one message line (text with its line feed) to the session's attach channel,
  // attaching it again once when no live channel takes it.
  rt::Task<Status> send_line(SinkPtr sink, std::string id, std::string sid, std::string text);
  rt::Task<void> close_attach(std::string id, std::string sid);

  // ---- the chat commands ----
  rt::Task<Status> chat_attach(cmd::Ctx ctx, std::string id, std::string sid);
  rt::Task<Status> chat_send(cmd::Ctx ctx, std::string id, std::string sid, std::string line);
  rt::Task<Status> chat_detach(std::string id, std::string sid);
  rt::Task<Status> chat_reset(std::string id, std::string sid);
  rt::Task<Result<json::Value>> chat_status(std::string id);
  rt::Task<Result<json::Value>> chat_list(std::string id);
  rt::Task<Result<json::Value>> chat_history(std::string id, std::string sid, std::optional<std::uint32_t> n,
                                             std::optional<std::string> leaf);
  rt::Task<Result<json::Value>> chat_search(std::string id, std::string q);
  rt::Task<Status> chat_meta(std::string id, std::string sid, json::Value meta);
  rt::Task<Status> chat_delete(std::string id, std::string sid);
  rt::Task<Status> chat_stop(std::string id, std::string sid);
  rt::Task<Status> chat_revert(std::string id, std::string sid, std::string path);
  rt::Task<Result<json::Value>> chat_dirs(std::string id, std::string path);
  rt::Task<Result<json::Value>> chat_x(std::string id, std::string op, json::Value arg);
  rt::Task<Status> chat_start(cmd::Ctx ctx, std::string id, std::string sid, json::Value opts);
  rt::Task<Status> chat_watch(cmd::Ctx ctx, std::string id);
  // Blocking: run on the blocking pool.
  json::Value chat_files(std::string dir);
  Result<json::Value> chat_read_file(std::string path);
  Result<std::optional<std::string>> chat_export(std::string name, std::string text);
  Status chat_open_file(std::string dir, std::string path, std::optional<std::uint32_t> line);
  Result<std::optional<std::string>> chat_pick_dir(std::string title, std::optional<std::string> start);
  Status chat_badge(cmd::Ctx& ctx, std::uint32_t n, std::vector<std::pair<std::string, std::string>> items);
  Status chat_notify(cmd::Ctx& ctx, std::string title, std::string body, bool sound);

  // ---- fusion windows ----
  // The whole launch; the reply text or the failure (logged).
  rt::Task<Result<std::string>> fusion_launch(cmd::Ctx ctx, std::string id, std::string which);
  rt::Task<Result<std::string>> launch_fusion(app::AppHandle& app, std::string id, std::string which);

  // ---- Feishu ----
  rt::Task<Result<json::Value>> feishu_api(std::string method, std::string path,
                                           std::optional<json::Value> body);
  std::string feishu_host();
  // Opens the authorisation window; the text of the refusal or of the window system's failure.
  Status feishu_scan(cmd::Ctx& ctx, std::string url, std::string redirect, std::string title);
  Status feishu_scan_close(cmd::Ctx& ctx);

 private:
  // One slot per machine: its lock is held through a whole connection request (connect,
  // login and install), so one machine's slow login never holds up another machine's chat.
  struct ConnSlot {
    rt::AsyncMutex mu;
    VmConnection conn;
  };
  // The host's Xpra client: the installed one, with its option list.
  struct FusionComponent {
    std::filesystem::path exe;
    std::string help;  // the installed client's option list, to leave out options it lacks
  };

  std::shared_ptr<ConnSlot> slot_of(const std::string& id);
  rt::Task<Result<json::Value>> lines_of(std::string id, std::vector<std::string> args,
                                         std::optional<std::string> input, std::chrono::seconds limit);
  rt::Task<Result<json::Value>> first_line(std::string id, std::vector<std::string> args,
                                           std::chrono::seconds limit, std::string none);
  rt::Task<Status> run_null(std::string id, std::vector<std::string> args, std::chrono::seconds limit);
  // run_script with its failure in the activity log (see noted()).
  rt::Task<Result<std::string>> run_logged(std::string id, std::vector<std::string> args,
                                           std::optional<std::string> input, std::chrono::milliseconds limit);
  // Logs a failure of `what` (WARN), unless it is the one last logged for `key` (a machine
  // and a kind of work); a success forgets it. The page's general words for a failure say
  // the activity log has the details.
  template <class R>
  R noted(std::string key, std::string_view what, R r);
  rt::Task<Status> start_body(SinkPtr sink, std::string id, std::string sid, json::Value opts);
  // Reads the machine's state lines from `fd` into "chat-states" events until it ends; then one
  // more, {vm, ended: true}.
  rt::Task<void> watch_task(SinkPtr sink, std::string id, int fd);
  rt::Task<Result<FusionComponent>> ready_component();

  app::Store& store_;
  api::Service& api_;
  Attention& attention_;
  hostx::HostX& bridge_;
  hostx::Connector& connector_;
  const virtualbox::Hypervisor& vbox_;
  const std::shared_ptr<vm::FusionClients> fusion_;
  const Timing timing_;
  rt::Guarded<std::map<std::string, std::shared_ptr<ConnSlot>, std::less<>>> slots_;
  ReadCursors cursors_;
  std::unique_ptr<AttachTable> attachments_;
  // The machines whose state watch runs.
  rt::Guarded<std::set<std::string, std::less<>>> watching_;
  // The failure last logged per machine and kind of work.
  rt::Guarded<std::map<std::string, std::string, std::less<>>> failures_logged_;
  rt::AsyncMutex component_lock_;
  std::optional<FusionComponent> component_;
  // The fusion launches under way, by machine and program.
  rt::Guarded<std::set<std::pair<std::string, std::string>>> launching_;
  // The newest authorisation window's number: only its window reports its end. Shared with
  // the windows' hooks, which the shell may call late.
  std::shared_ptr<std::atomic<std::uint64_t>> scan_generation_;
};

}  // namespace pexil::chat
