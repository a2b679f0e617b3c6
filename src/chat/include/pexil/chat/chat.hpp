#pragma once
// The chat's native side: the machine's SSH connection as vmuser (fusion), the per-machine
// connection cache and the chat host program's runner, attach streaming with its read
// cursors, and the chat commands.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/app/handle.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/hostx/vm_ssh.hpp"

namespace pexil::fusion {

// What a connection needs of one machine.
struct VmSshInfo {
  std::string name, machine, password, share_dir;
  std::uint16_t ssh_port = 0;
};

// One connection to a machine, shared by every operation in flight; the bridge's client
// (host key pinned per machine id, keep-alives) served on a thread of its own.
using VmConnection = std::shared_ptr<hostx::ServedConnection>;

// Blocking (state file, credential store).
Result<VmSshInfo> vm_ssh_info(std::string_view id);
// `id` names the machine whose pinned host key the server must show.
rt::Task<Result<VmConnection>> connect_vm(std::string id, std::string password, std::uint16_t port);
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
// The last n non-blank lines of `text`, joined by "\n", clipped to kMaxErrorText.
std::string last_lines(std::string_view text, std::size_t n);

}  // namespace pexil::fusion

namespace pexil::chat {

inline constexpr std::string_view kProgramPath = "~/.pexil/chat/pexil-chat";

// First 16 hex digits of the program text's SHA-256.
const std::string& program_digest();
std::string_view program_text();

// The machine's cached connection, made and prepared (the program installed when its marker
// differs) when there is none or it has ended.
rt::Task<Result<fusion::VmConnection>> vm_connection(std::string id);
rt::Task<void> drop_vm_connection(std::string id);
// Runs the program with `args`: its output on exit status 0, else its "PEXIL…" line or its
// last 3 non-blank lines.
rt::Task<Result<std::string>> run_script(std::string id, std::vector<std::string> args,
                                         std::optional<std::string> input, std::chrono::milliseconds limit);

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
Timing& timing();

// ---- attach streaming ----
struct Sink {
  app::AppHandle* app = nullptr;
};
using SinkPtr = std::shared_ptr<Sink>;

struct ReadCursor {
  std::string run = "none";
  std::uint64_t offset = 0;
};
std::optional<ReadCursor> cursor_of(std::string_view id, std::string_view sid);
void forget_cursor(std::string_view id, std::string_view sid);

// Longest line passed on whole; a longer one is cut and marked (its bytes still count).
inline constexpr std::size_t kMaxLine = 64u << 20;
inline constexpr std::size_t kBatchLines = 400;

// The output pump's line handling: splits chunks into lines, keeps the session's read cursor
// and collects the lines to forward.
class LineBatcher {
 public:
  LineBatcher(std::string id, std::string sid, std::size_t max_line = kMaxLine)
      : id_(std::move(id)), sid_(std::move(sid)), max_(max_line) {}
  // True when the batch is due at once (more than 400 lines waiting).
  bool feed(std::string_view chunk);
  bool empty() const { return batch_.empty(); }
  std::vector<std::string> take() { return std::exchange(batch_, {}); }

 private:
  void line_done();
  std::string id_, sid_;
  std::size_t max_;
  std::string line_;
  std::uint64_t line_bytes_ = 0;  // the whole line's length, also past the cut
  std::vector<std::string> batch_;
};

void emit_chat_ev(const Sink& sink, std::string_view id, std::string_view sid, std::vector<std::string> lines, bool end);
rt::Task<Status> attach_session(SinkPtr sink, std::string id, std::string sid);
// Writes one message line (text with its line feed) to the session's attach channel, attaching
// it again once when no live channel takes it.
rt::Task<Status> send_line(SinkPtr sink, std::string id, std::string sid, std::string text);
rt::Task<void> close_attach(std::string id, std::string sid);
// Whether the session has a live attach channel now.
rt::Task<bool> attached(std::string id, std::string sid);

// Host files for the composer (blocking).
json::Value list_host_files(std::string dir);
Result<json::Value> read_host_file(std::string path);

// ---- helpers on this computer: export, opening files, folders, tray badge, notifications ----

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
Attention& attention();  // what register_commands was handed

void register_commands(Attention& attention);

}  // namespace pexil::chat
