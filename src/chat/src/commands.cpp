// The chat's object and its commands: the command table; attach, send, detach and reset; the
// session commands (one program subcommand each); start; the state watch.
#include <sys/stat.h>

#include <set>

#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>

#include "attach_internal.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/text.hpp"
#include "pexil/chat/chat.hpp"
#include "pexil/cmd/def.hpp"
#include "pexil/hostx/hostx.hpp"

namespace pexil::chat {

namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;

// The sink holds just the app's address, so pumps and watches can outlive the command that started
// them, but not the app.
SinkPtr sink_of(const cmd::Ctx& ctx) { return std::make_shared<Sink>(Sink{&ctx.app}); }

// Wraps plain text as a JSON string value, so that text arguments and structured ones go through
// the same `to_x_base64` encoding.
json::Value arg_x(std::string_view text) { return json::Value(std::string(text)); }

}  // namespace

Chat::Chat(app::Store& store, api::Service& api, Attention& attention, hostx::HostX& bridge,
           const virtualbox::Hypervisor& vbox, std::shared_ptr<vm::FusionClients> fusion, Timing timing)
    : store_(store),
      api_(api),
      attention_(attention),
      bridge_(bridge),
      connector_(bridge.connector()),
      vbox_(vbox),
      fusion_(std::move(fusion)),
      timing_(timing),
      attachments_(std::make_unique<AttachTable>()),
      scan_generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// Defined here because destroying `attachments_` needs the complete `AttachTable`, which the
// public header cannot see.
Chat::~Chat() = default;

// The names in each list stand for the method's parameters in order, leaving out the context:
// `chat_attach(ctx, id, sid)` has "id", "sid". Changing a method's parameters means changing its
// list here too.
void Chat::bind(cmd::Registry& registry) {
  cmd::Binder b(registry, *this);
  b.def("chat_attach", &Chat::chat_attach, {"id", "sid"});
  b.def("chat_send", &Chat::chat_send, {"id", "sid", "line"});
  b.def("chat_detach", &Chat::chat_detach, {"id", "sid"});
  b.def("chat_reset", &Chat::chat_reset, {"id", "sid"});
  b.def("chat_status", &Chat::chat_status, {"id"});
  b.def("chat_list", &Chat::chat_list, {"id"});
  b.def("chat_history", &Chat::chat_history, {"id", "sid", "n", "leaf"});
  b.def("chat_search", &Chat::chat_search, {"id", "q"});
  b.def("chat_meta", &Chat::chat_meta, {"id", "sid", "meta"});
  b.def("chat_delete", &Chat::chat_delete, {"id", "sid"});
  b.def("chat_stop", &Chat::chat_stop, {"id", "sid"});
  b.def("chat_revert", &Chat::chat_revert, {"id", "sid", "path"});
  b.def("chat_dirs", &Chat::chat_dirs, {"id", "path"});
  b.def("chat_x", &Chat::chat_x, {"id", "op", "arg"});
  b.def("chat_start", &Chat::chat_start, {"id", "sid", "opts"});
  b.def("chat_watch", &Chat::chat_watch, {"id"});
  b.def("chat_files", &Chat::chat_files, {"dir"}, cmd::blocking);
  b.def("chat_read_file", &Chat::chat_read_file, {"path"}, cmd::blocking);
  b.def("chat_export", &Chat::chat_export, {"name", "text"}, cmd::blocking);
  b.def("chat_open_file", &Chat::chat_open_file, {"dir", "path", "line"}, cmd::blocking);
  b.def("chat_pick_dir", &Chat::chat_pick_dir, {"title", "start"}, cmd::blocking);
  b.def("chat_badge", &Chat::chat_badge, {"n", "items"});
  b.def("chat_notify", &Chat::chat_notify, {"title", "body", "sound"}, cmd::blocking);
  b.def("fusion_launch", &Chat::fusion_launch, {"id", "which"});
  b.def("feishu_api", &Chat::feishu_api, {"method", "path", "body"});
  b.def("feishu_host", &Chat::feishu_host, cmd::blocking);
  b.def("feishu_scan", &Chat::feishu_scan, {"url", "redirect", "title"}, cmd::blocking);
  b.def("feishu_scan_close", &Chat::feishu_scan_close, cmd::blocking);
}

// Passes a result through and logs a failure once per key until its text changes. Three equal
// failures in a row give one line; a success clears the key, so the next failure is logged again
// even with the same text.
template <class R>
R Chat::noted(std::string key, std::string_view what, R r) {
  auto logged = failures_logged_.lock();
  if (r) {
    logged->erase(key);
    return r;
  }
  auto text = r.error().chain();
  // A new key starts with empty text, so its first failure differs from it and is logged. The
  // reference stays valid because the map remains locked to the end.
  auto& last = (*logged)[key];
  if (text != last) {
    log::warn("chat", fmt::format("{}：{}", what, r.error().logged()));
    last = std::move(text);
  }
  return r;
}

rt::Task<Result<std::string>> Chat::run_logged(std::string id, std::vector<std::string> args,
                                               std::optional<std::string> input, std::chrono::milliseconds limit) {
  auto sub = args.empty() ? std::string() : args[0];
  // The key is machine and subcommand, such as "m1/stop", so different sessions of one machine
  // share it. It is built before `id` is moved away.
  auto key = id + "/" + sub;
  auto r = co_await run_script(std::move(id), std::move(args), std::move(input), limit);
  co_return noted(std::move(key), fmt::format("虚拟机里的对话组件没能完成 {}", sub), std::move(r));
}

rt::Task<Result<json::Value>> Chat::lines_of(std::string id, std::vector<std::string> args,
                                             std::optional<std::string> input, std::chrono::seconds limit) {
  PEXIL_CO_AWAIT(auto out, run_logged(std::move(id), std::move(args), std::move(input), limit));
  co_return json_lines(out);
}

// For subcommands that answer with one JSON line. Further lines are ignored, and output without a
// line fails with the text in `none`.
rt::Task<Result<json::Value>> Chat::first_line(std::string id, std::vector<std::string> args,
                                               std::chrono::seconds limit, std::string none) {
  PEXIL_CO_AWAIT(auto lines, lines_of(std::move(id), std::move(args), std::nullopt, limit));
  if (lines.empty()) co_return fail(std::move(none));
  co_return std::move(lines[0]);
}

rt::Task<Status> Chat::run_null(std::string id, std::vector<std::string> args, std::chrono::seconds limit) {
  PEXIL_CO_AWAIT(std::ignore, run_logged(std::move(id), std::move(args), std::nullopt, limit));
  co_return Status{};
}

// ---- attach, send, detach, reset ----

rt::Task<Status> Chat::chat_attach(cmd::Ctx ctx, std::string id, std::string sid) {
  auto sink = sink_of(ctx);
  auto key = id + "/attach";
  auto st = co_await attach_session(std::move(sink), std::move(id), std::move(sid));
  co_return noted(std::move(key), "连接会话的输出失败", std::move(st));
}

rt::Task<Status> Chat::chat_send(cmd::Ctx ctx, std::string id, std::string sid, std::string line) {
  auto sink = sink_of(ctx);
  // A bad session id or message returns before `noted`, so the caller's own mistakes neither reach
  // the log nor touch the record of send failures.
  if (auto ok = check_session_id(sid); !ok) co_return ok;
  auto v = json::parse(line);
  if (!v) co_return fail("消息格式不对");
  // The machine reads one message per line. Writing the parsed value out again in compact form
  // removes line breaks between its parts and keeps those inside strings escaped, so the added
  // newline is the only one.
  auto text = compact_sorted(*v) + "\n";
  auto key = id + "/send";
  auto st = co_await send_line(std::move(sink), std::move(id), std::move(sid), std::move(text));
  co_return noted(std::move(key), "给会话发消息失败", std::move(st));
}

// The read cursor is kept, unlike in `chat_reset`: a later attach receives what came in between.
rt::Task<Status> Chat::chat_detach(std::string id, std::string sid) {
  co_await close_attach(std::move(id), std::move(sid));
  co_return Status{};
}

rt::Task<Status> Chat::chat_reset(std::string id, std::string sid) {
  auto cid = id;
  auto csid = sid;
  // Closing waits for the pump, which may still be counting lines. Forgetting the cursor first
  // would let those lines create it again, and the next attach would not start from the beginning.
  co_await close_attach(std::move(cid), std::move(csid));
  cursors_.forget(id, sid);
  co_return Status{};
}

// ---- session commands ----

rt::Task<Result<json::Value>> Chat::chat_status(std::string id) {
  auto cid = id;
  std::vector<std::string> args{"status"};
  std::string none = "虚拟机里的对话组件没有回应";
  PEXIL_CO_AWAIT(auto st, first_line(std::move(cid), std::move(args), 15s, std::move(none)));
  const auto state = store_.state();
  // The host's own fields are added just for a machine found in the store. A null answer becomes
  // an object to hold them; other values that are not objects are returned unchanged.
  if (const auto* vm = app::find_vm(state.vms, id)) {
    if (st.is_null()) st = json::Value::object();
    if (st.is_object()) {
      st["hostx_on"] = vm->hostx.enabled;
      st["hostx_dir"] = vm->hostx.dir;
      st["home"] = text::to_utf8_lossy(hostx::user_profile_dir().string());
    }
  }
  co_return st;
}

rt::Task<Result<json::Value>> Chat::chat_list(std::string id) {
  std::vector<std::string> args{"list"};
  co_return co_await lines_of(std::move(id), std::move(args), std::nullopt, 30s);
}

rt::Task<Result<json::Value>> Chat::chat_history(std::string id, std::string sid, std::optional<std::uint32_t> n,
                                           std::optional<std::string> leaf) {
  if (auto ok = check_session_id(sid); !ok) co_return std::unexpected(ok.error());
  if (leaf) {
    // The leaf becomes a word of the machine's command line, so just 1 to 80 ASCII letters, digits
    // and dashes pass: "a1-b2" is accepted, "a/b" is not.
    bool ok = !leaf->empty() && leaf->size() <= 80;
    for (char c : *leaf)
      ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-');
    if (!ok) co_return fail("消息编号不对");
  }
  // A missing count is sent as 0. The leaf comes last and is left out when absent, so the other
  // arguments keep their places.
  std::vector<std::string> args{"history", sid, std::to_string(n.value_or(0))};
  if (leaf) args.push_back(*leaf);
  co_return co_await lines_of(std::move(id), std::move(args), std::nullopt, 30s);
}

rt::Task<Result<json::Value>> Chat::chat_search(std::string id, std::string q) {
  // Encoded, the query stays one word whatever spaces, quotes or line breaks it holds.
  std::vector<std::string> args{"search", to_x_base64(arg_x(q))};
  co_return co_await lines_of(std::move(id), std::move(args), std::nullopt, 30s);
}

rt::Task<Status> Chat::chat_meta(std::string id, std::string sid, json::Value meta) {
  if (auto ok = check_session_id(sid); !ok) co_return ok;
  std::vector<std::string> args{"meta", sid, to_x_base64(meta)};
  co_return co_await run_null(std::move(id), std::move(args), 15s);
}

rt::Task<Status> Chat::chat_delete(std::string id, std::string sid) {
  if (auto ok = check_session_id(sid); !ok) co_return ok;
  auto cid = id;
  auto csid = sid;
  // The channel is closed before the machine deletes the session, so no pump is left counting its
  // lines. The cursor is forgotten only after a successful delete; if that fails, the session
  // remains and a later attach can continue where it stopped.
  co_await close_attach(std::move(cid), std::move(csid));
  auto rid = id;
  std::vector<std::string> args{"delete", sid};
  PEXIL_CO_AWAIT(std::ignore, run_null(std::move(rid), std::move(args), 20s));
  cursors_.forget(id, sid);
  log::info("chat", "删除了一个会话");
  co_return Status{};
}

rt::Task<Status> Chat::chat_stop(std::string id, std::string sid) {
  if (auto ok = check_session_id(sid); !ok) co_return ok;
  std::vector<std::string> args{"stop", sid};
  co_return co_await run_null(std::move(id), std::move(args), 20s);
}

rt::Task<Status> Chat::chat_revert(std::string id, std::string sid, std::string path) {
  if (auto ok = check_session_id(sid); !ok) co_return ok;
  std::vector<std::string> args{"revert", sid, to_x_base64(arg_x(path))};
  PEXIL_CO_AWAIT(std::ignore, run_null(std::move(id), std::move(args), 20s));
  log::info("chat", "撤销了一个文件的改动");
  co_return Status{};
}

rt::Task<Result<json::Value>> Chat::chat_dirs(std::string id, std::string path) {
  std::vector<std::string> args{"dirs", to_x_base64(arg_x(path))};
  std::string none = "虚拟机里的对话组件没有回应";
  co_return co_await first_line(std::move(id), std::move(args), 15s, std::move(none));
}

rt::Task<Result<json::Value>> Chat::chat_x(std::string id, std::string op, json::Value arg) {
  // A fixed list, because `op` becomes a word of the command line; an unknown name is refused
  // before the machine is contacted.
  static const std::set<std::string, std::less<>> kOps{"branches", "branch_fork", "proj", "proj_set", "usage", "files",
                                                        "agent_log"};
  if (!kOps.contains(op)) co_return fail("不认识的操作");
  // These two operations get 90 seconds, the others 30.
  auto limit = (op == "usage" || op == "proj_set") ? 90s : 30s;
  // The argument rides on standard input: it may be larger than one command-line argument.
  std::vector<std::string> args{"x", op, "-"};
  std::optional<std::string> input = to_x_base64(arg);
  PEXIL_CO_AWAIT(auto out, run_logged(std::move(id), std::move(args), std::move(input), limit));
  if (op == "proj_set") {
    std::string what;
    // Read for the log line only; without a string "op" the line has empty brackets. It is written
    // after the command has succeeded.
    if (arg.is_object() && arg.contains("op") && arg["op"].is_string()) what = arg["op"].get<std::string>();
    log::info("chat", "改了项目设置（" + what + "）");
  }
  co_return json_lines(out);
}

// ---- start ----

namespace {

// The last component of a host path by the host's rules (either separator; a trailing one is
// ignored); none for a drive root or a path ending in "..".
std::optional<std::string> host_last_component(std::string_view p) {
  while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.remove_suffix(1);
  // With trailing separators gone, "C:\work\app\" gives "app", and a path without a separator is
  // taken whole.
  auto at = p.find_last_of("\\/");
  auto last = at == std::string_view::npos ? p : p.substr(at + 1);
  // "C:\" has become "C:" by now and is caught by the colon test. "/" keeps its one character, and
  // what follows it is empty.
  if (last.empty() || last == ".." || last == "." || (last.size() == 2 && last[1] == ':') || last == "/" ||
      last == "\\")
    return std::nullopt;
  return std::string(last);
}

}  // namespace

// Checks the options, fills in the host folder's fields, starts the session in the machine and
// attaches to its output. Nothing is started when a check or the wait for the bridge fails.
rt::Task<Status> Chat::start_body(SinkPtr sink, std::string id, std::string sid, json::Value opts) {
  if (auto ok = check_session_id(sid); !ok) co_return ok;
  bool on_host = false;
  // A missing or empty "host" means that the session does not use a folder of this computer.
  if (opts.is_object() && opts.contains("host") && opts["host"].is_string() &&
      !opts["host"].get<std::string>().empty()) {
    auto host = opts["host"].get<std::string>();
    // The check runs off the event loop, since a path on a slow or sleeping drive can hold `stat`
    // up. The job has its own copy of the path.
    auto job = [host] {
      struct stat st {};
      return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    bool dir = co_await rt::blocking(std::move(job));
    if (!dir) co_return fail("这台电脑上找不到文件夹 " + host);
    opts["sftp"] = hostx::to_vm_path(host);
    // A drive root has no last component, so "C:\" is itself used as the name.
    opts["name"] = text::to_utf8_lossy(host_last_component(host).value_or(host));
    on_host = true;
  }
  // The id of the session to fork from comes from the page as well and must pass the same check as
  // `sid`.
  if (opts.is_object() && opts.contains("fork_from") && opts["fork_from"].is_string()) {
    if (auto ok = check_session_id(opts["fork_from"].get<std::string>()); !ok) co_return ok;
  }
  // The session's launcher reaches this computer through the bridge at once: a start before
  // the bridge is back (just after the machine's start, or between its rounds after a
  // dropped connection) could only fail in the machine.
  if (on_host) {
    PEXIL_CO_AWAIT(std::ignore, bridge_.wait_ready(id, connector_.timing().ready_wait));
  }
  auto t0 = std::chrono::steady_clock::now();
  auto rid = id;
  std::vector<std::string> args{"start", sid, "-"};
  // Encoded after "sftp" and "name" were added, so the machine receives them too. The "-" argument
  // goes with options sent on standard input, as in `chat_x`.
  std::optional<std::string> input = to_x_base64(opts);
  // Calls `run_script` directly rather than `run_logged`: `chat_start` logs the failure, which
  // would otherwise appear twice.
  PEXIL_CO_AWAIT(auto out, run_script(std::move(rid), std::move(args), std::move(input), 30s));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  log::info("chat", fmt::format("会话启动：{}，{} 毫秒", text::trim_unicode(out), ms));
  // Attaching comes last, so an error from here means that the start command had already succeeded
  // in the machine.
  co_return co_await attach_session(std::move(sink), std::move(id), std::move(sid));
}

rt::Task<Status> Chat::chat_start(cmd::Ctx ctx, std::string id, std::string sid, json::Value opts) {
  auto sink = sink_of(ctx);
  auto st = co_await start_body(std::move(sink), std::move(id), std::move(sid), std::move(opts));
  // Logged for each failed start, without the suppression of repeats in `noted`, as a start is a
  // single act and not a poll.
  if (!st) log::warn("chat", "会话启动失败：" + st.error().chain());
  co_return st;
}

// ---- state watch ----

namespace {

// 4 MiB (4194304 bytes), the most kept of one line, so that output without newlines cannot fill
// the memory.
constexpr std::size_t kMaxWatchLine = 4u << 20;

}  // namespace

// Turns each JSON line of the watch channel into a "chat-states" event until the channel ends. It
// owns `fd` through the descriptor object, and `line` carries an unfinished line from one read to
// the next.
rt::Task<void> Chat::watch_task(SinkPtr sink, std::string id, int fd) {
  Desc in(rt::executor(), fd);
  std::string line;
  bool cut = false;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
    for (std::size_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c != '\n') {
        // A line past the bound is no state line: it is dropped whole at its end.
        if (line.size() < kMaxWatchLine) line.push_back(c);
        else cut = true;
        continue;
      }
      // A cut line is skipped because its kept part is incomplete JSON. A line that does not parse
      // is ignored, and the watch goes on.
      if (!cut) {
        if (auto v = json::parse(line)) {
          json::Value ev = json::Value::object();
          ev["vm"] = id;
          // A line without "states" is still passed on, with null in its place.
          ev["states"] = (v->is_object() && v->contains("states")) ? (*v)["states"] : json::Value();
          try {
            if (sink->app) sink->app->emit("chat-states", ev);
          } catch (...) {
          }
        }
      }
      line.clear();
      cut = false;
    }
    // Tested after the bytes are handled, so lines that arrived with the error are not lost. A
    // last line without its newline is dropped.
    if (ec) break;
  }
  // Freed before the event below is sent: a page that answers it with a new `chat_watch` would
  // otherwise find the machine still marked as watched and get success without a watch.
  watching_.lock()->erase(id);
  // The page learns that nobody watches the machine's sessions now: a session it saw running
  // may have ended with the connection (and the machine), and a next watch says anew.
  json::Value ev = json::Value::object();
  ev["vm"] = id;
  ev["ended"] = true;
  try {
    if (sink->app) sink->app->emit("chat-states", ev);
  } catch (...) {
  }
}

rt::Task<Status> Chat::chat_watch(cmd::Ctx ctx, std::string id) {
  // Inserting the id claims the machine before the first wait, so of two overlapping calls one
  // opens a channel and the other returns success at once.
  if (!watching_.lock()->insert(id).second) co_return Status{};
  auto cid = id;
  auto conn = co_await vm_connection(std::move(cid));
  if (!conn) {
    // The claim must be given back on each failure before the task starts; if it stayed, later
    // calls would report success with nobody watching.
    watching_.lock()->erase(id);
    co_return std::unexpected(std::move(conn).error());
  }
  auto line = std::string(kProgramPath) + " watch";
  auto stream = co_await exec_channel(std::move(*conn), std::move(line), false);
  if (!stream) {
    watching_.lock()->erase(id);
    co_return std::unexpected(std::move(stream).error());
  }
  // From here the task holds both the descriptor and the claim, and gives the claim back when the
  // channel ends. The command returns without waiting for it.
  rt::spawn(watch_task(sink_of(ctx), id, stream->fd.release()));
  co_return Status{};
}

}  // namespace pexil::chat
