// The bridge's SSH-2 server: libssh's server side on one connected stream, one thread per
// connection. The host processes' pipes and exit notices are polled by the connection's own
// loop beside the session's socket, never by libssh: libssh polls its event inside its own
// calls (a write that waits for the socket or the window, a keep-alive), and whatever it
// called back there would run nested inside that call.
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/hostx/hostdl.hpp"
#include "pexil/hostx/hostexec.hpp"
#include "pexil/hostx/hostsftp.hpp"
#include "pexil/hostx/paths.hpp"
#include "pexil/hostx/threads.hpp"
#include "channel_window.hpp"

namespace pexil::hostx {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDrain = std::chrono::seconds(2);
constexpr std::size_t kCopyChunk = 32768;
// A process's output read ahead of the machine's window, per channel: its pipes are read on
// while the window is shut, so a process that ends leaves nothing behind in them.
constexpr std::size_t kOutQueue = 1u << 20;
// libssh reads its socket 4 KiB per poll: the reads one round of the loop may take.
constexpr int kSocketReads = 64;

struct Conn;

// Between the download's worker thread and the connection's loop: progress notes and the
// outcome, announced through a pipe the loop watches.
struct FetchShared {
  std::mutex mu;
  std::vector<std::string> notes;
  std::optional<Result<std::uint64_t>> result;
  std::atomic<bool> stop{false};
  UniqueFd wake;  // write end
  void poke() {
    char b = 1;
    (void)!::write(wake.get(), &b, 1);
  }
};

struct Chan {
  Conn* conn = nullptr;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  HostExecHandler h;
  enum class State : std::uint8_t { Waiting, Collecting, Starting, Running, Sftp, Done } state = State::Waiting;
  bool peer_closed = false;
  bool sent_close = false;
  bool write_failed = false;  // the channel took no more: what is queued for it is dropped
  // Output of the work (the process's two streams, the bridge's notes) in the order it came,
  // written as the machine's window allows.
  struct Piece {
    std::string bytes;
    bool err = false;
  };
  std::deque<Piece> to_peer;
  std::size_t to_peer_bytes = 0;  // queued, less what of the first piece went
  std::size_t to_peer_off = 0;    // what of the first piece went
  // The work's end, sent once everything queued before it is out: its exit status, EOF and
  // close, then its line (told whether the machine got the status).
  struct Ending {
    int status = 0;
    std::function<void(bool sent)> line;
  };
  std::optional<Ending> ending;
  // command
  Mode mode = Mode::Command;
  std::string label;
  std::string text;
  bool script_too_large = false;
  Clock::time_point started;
  std::optional<Launched> proc;
  UniqueFd pidfd, out_fd, err_fd, in_fd;
  bool exited = false, disconnected = false, stdin_eof = false, status_unknown = false;
  int exit_code = 0;
  Clock::time_point exited_at;
  std::string pending_in;
  // download verb
  bool fetch = false;
  std::shared_ptr<struct FetchShared> dl;
  UniqueFd dl_fd;
  // sftp
  std::unique_ptr<HostSftpHandler> sftp;
  std::string inbuf;
  std::size_t in_off = 0;
  std::string outq;
  std::size_t out_off = 0;
  bool sftp_eof = false;
  std::size_t since_widen = 0;  // bytes taken in since the window was last opened wide
};

struct Conn {
  ssh_session s = nullptr;
  ssh_event ev = nullptr;
  const ServerConfig* cfg = nullptr;
  HostExecHandler tmpl;
  ssh_key client_key = nullptr;
  bool authenticated = false;
  int auth_attempts = 0;
  std::shared_ptr<ConnGate> gate;  // null: no caps, every line written
  std::list<Chan> chans;
};

// A line a flood would repeat: written at most once a minute per kind for a gated machine,
// followed by how many were held back since the last one.
void gated_log(const std::shared_ptr<ConnGate>& gate, ConnGate::Line kind, std::string_view level,
               const std::string& msg, std::string_view vm_name) {
  std::size_t held = 0;
  if (gate && !gate->may_log(kind, held)) return;
  if (level == "WARN") log::warn("hostx", msg);
  else log::info("hostx", msg);
  if (held > 0)
    log::info("hostx", fmt::format("{}：同样的提示 {} 秒内只记一次，之前又有 {} 次没有记", vm_name,
                                      ConnGate::kLogEvery.count(), held));
}

void send_close(Chan& c) {
  if (c.sent_close) return;
  c.sent_close = true;
  ssh_channel_send_eof(c.ch);
  ssh_channel_close(c.ch);
}

// Nothing more reaches the machine on this channel.
bool unheard(const Chan& c) { return c.peer_closed || c.disconnected || c.write_failed; }

void drop_queue(Chan& c) {
  c.to_peer.clear();
  c.to_peer_bytes = c.to_peer_off = 0;
}

void queue_out(Chan& c, std::string_view bytes, bool err) {
  if (bytes.empty() || unheard(c)) return;
  if (!c.to_peer.empty() && c.to_peer.back().err == err && c.to_peer.back().bytes.size() < kCopyChunk)
    c.to_peer.back().bytes.append(bytes);
  else
    c.to_peer.push_back({std::string(bytes), err});
  c.to_peer_bytes += bytes.size();
}

// Writes what is queued, never more than the machine's window takes: a write that waited for
// the window would take in the socket's input meanwhile and call back into this loop.
void flush_out(Chan& c) {
  if (unheard(c)) return drop_queue(c);
  while (!c.to_peer.empty()) {
    const std::uint32_t win = ssh_channel_window_size(c.ch);
    if (win == 0) return;
    auto& p = c.to_peer.front();
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(win, p.bytes.size() - c.to_peer_off));
    const char* at = p.bytes.data() + c.to_peer_off;
    const int w = p.err ? ssh_channel_write_stderr(c.ch, at, n) : ssh_channel_write(c.ch, at, n);
    if (w == SSH_ERROR) {
      c.write_failed = true;
      return drop_queue(c);
    }
    if (w == 0) return;
    c.to_peer_off += static_cast<std::size_t>(w);
    c.to_peer_bytes -= static_cast<std::size_t>(w);
    if (c.to_peer_off == p.bytes.size()) {
      c.to_peer.pop_front();
      c.to_peer_off = 0;
    }
  }
}

// Ends the work once its output is out: exit status, EOF and close, then its line.
void conclude(Chan& c) {
  if (!c.ending || (!unheard(c) && !c.to_peer.empty())) return;
  auto e = std::move(*c.ending);
  c.ending.reset();
  const bool sent = !unheard(c);
  if (sent) {
    ssh_channel_request_send_exit_status(c.ch, e.status);
    send_close(c);
  }
  if (e.line) e.line(sent);
}

void finish_with(Chan& c, std::string_view note, int status, std::function<void(bool)> line = {}) {
  queue_out(c, note, true);
  c.ending = Chan::Ending{status, std::move(line)};
  c.state = Chan::State::Done;
}

// ---- host process ----

// Reads what the pipe has, while the queue has room (or all of it, once the machine is gone:
// the process must not block on a full pipe). `until`: at most this many bytes, room or not.
void read_output(Chan& c, UniqueFd& fd, bool err, std::optional<std::size_t> until = std::nullopt) {
  char buf[kCopyChunk];
  std::size_t taken = 0;
  while (fd) {
    if (until ? taken >= *until : !unheard(c) && c.to_peer_bytes >= kOutQueue) return;
    ssize_t n = ::read(fd.get(), buf, until ? std::min(sizeof buf, *until - taken) : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {  // its end (or a broken pipe): the copier is done
      fd.reset();
      return;
    }
    taken += static_cast<std::size_t>(n);
    queue_out(c, std::string_view(buf, static_cast<std::size_t>(n)), err);
  }
}

void note_exit(Chan& c) {
  if (c.exited) return;
  if (auto out = c.proc->child.try_wait()) {
    c.exited = true;
    c.exited_at = Clock::now();
    c.exit_code = out->exit_code >= 0 ? out->exit_code : 128 + out->signal;
    c.pidfd.reset();
  }
}

void flush_stdin(Chan& c) {
  while (c.in_fd && !c.pending_in.empty()) {
    ssize_t n = ::write(c.in_fd.get(), c.pending_in.data(), c.pending_in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {  // the process closed its input: later data is dropped
      c.in_fd.reset();
      c.pending_in.clear();
      return;
    }
    c.pending_in.erase(0, static_cast<std::size_t>(n));
  }
  // The end of input reaches the process only after the input the library still holds: the
  // machine's end of file can arrive while the queue was full.
  if (c.pending_in.empty() && c.stdin_eof && ssh_channel_poll(c.ch, 0) <= 0) c.in_fd.reset();
}

// Input the bounded queue could not take stays with the library; take it once there is room.
void pull_held_input(Chan& c) {
  std::size_t limit = c.conn->cfg->stdin_limit;
  if (!c.in_fd || c.pending_in.size() >= limit || c.peer_closed) return;
  if (ssh_channel_poll(c.ch, 0) <= 0) return;
  std::string buf(limit - c.pending_in.size(), '\0');
  int n = ssh_channel_read_nonblocking(c.ch, buf.data(), static_cast<std::uint32_t>(buf.size()), 0);
  if (n > 0) {
    c.pending_in.append(buf.data(), static_cast<std::size_t>(n));
    flush_stdin(c);
  }
}

void kill_tree(Chan& c) {
  if (c.proc && !c.exited) c.proc->child.kill_tree();
}

void start_fetch(Chan& c) {
  c.state = Chan::State::Running;
  c.started = Clock::now();
  c.h.running->fetch_add(1);
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    c.h.running->fetch_sub(1);
    finish_with(c, fmt::format("PEXIL [宿主·下载] {}\n", std::strerror(errno)), 1);
    return;
  }
  c.dl = std::make_shared<FetchShared>();
  c.dl->wake.reset(p[1]);
  c.dl_fd.reset(p[0]);
  std::vector<std::string> words;
  for (auto w : text::split_whitespace(c.text)) words.emplace_back(w);
  auto job = [dl = c.dl, words = std::move(words), share = c.h.share_dir] {
    std::vector<std::string_view> rest(words.begin() + 1, words.end());
    auto args = parse_fetch_args(rest, release_base());
    auto r = fetch(share, args, [&](std::string note) {
      std::lock_guard lk(dl->mu);
      dl->notes.push_back(std::move(note));
      dl->poke();
    }, dl->stop);
    std::lock_guard lk(dl->mu);
    dl->result = std::move(r);
    dl->poke();
  };
  if (!c.h.threads.start(std::move(job))) {
    std::lock_guard lk(c.dl->mu);
    c.dl->result = fail("客户端正在退出");
    c.dl->poke();
  }
}

void fetch_news(Chan& c) {
  char buf[64];
  while (::read(c.dl_fd.get(), buf, sizeof buf) > 0) {
  }
  if (!c.dl || c.state != Chan::State::Running) return;
  std::vector<std::string> notes;
  std::optional<Result<std::uint64_t>> result;
  {
    std::lock_guard lk(c.dl->mu);
    notes.swap(c.dl->notes);
    if (c.dl->result) result = std::move(c.dl->result);
  }
  for (const auto& n : notes) queue_out(c, n, true);
  if (!result) return;
  c.h.running->fetch_sub(1);
  c.dl_fd.reset();
  double secs = std::chrono::duration<double>(Clock::now() - c.started).count();
  if (c.peer_closed) {
    log::info("hostx", fmt::format("{}：经宿主下载被虚拟机那边打断，用时 {:.1f} 秒", c.h.vm_name, secs));
    c.state = Chan::State::Done;
  } else if (*result) {
    auto line = fmt::format("{}：经宿主下载完成，{} MB，用时 {:.1f} 秒", c.h.vm_name, **result / 1048576, secs);
    finish_with(c, "", 0, [line](bool) { log::info("hostx", line); });
  } else {
    auto why = result->error().chain();
    auto line = fmt::format("{}：经宿主下载失败：{}", c.h.vm_name, why);
    finish_with(c, fmt::format("PEXIL [宿主·下载] {}\n", why), 1, [line](bool) { log::warn("hostx", line); });
  }
}

void start_work(Chan& c) {
  if (c.fetch) return start_fetch(c);
  c.state = Chan::State::Running;
  if (c.h.missing_cwd) {
    auto line = fmt::format("{}：本机执行{}没有执行：宿主工作目录不存在（{}）", c.h.vm_name, c.label, *c.h.missing_cwd);
    finish_with(c, fmt::format("PEXIL [宿主·工作目录] 这台电脑上没有这个文件夹：{}（PEXIL_HOST_CWD）。命令没有执行。\n",
                               *c.h.missing_cwd), 1, [line](bool) { log::warn("hostx", line); });
    return;
  }
  if (c.script_too_large) {
    auto line = fmt::format("{}：本机执行脚本没有执行：脚本太大", c.h.vm_name);
    finish_with(c, fmt::format("PEXIL [宿主·脚本] 脚本超过 {} 字节，没有执行。\n", c.conn->cfg->script_limit), 1,
                [line](bool) { log::warn("hostx", line); });
    return;
  }
  std::string body = c.mode == Mode::Script ? text::to_utf8_lossy(c.text) : c.text;
  auto l = launch(c.h, c.mode, body);
  if (!l) {
    auto cause = l.error().chain();
    auto line = fmt::format("{}：本机执行{}启动失败：{}", c.h.vm_name, c.label, cause);
    finish_with(c, fmt::format("PEXIL [宿主·启动] 在这台电脑上启动{}失败：{}\n", c.label, cause), 127,
                [line](bool) { log::warn("hostx", line); });
    return;
  }
  c.proc = std::move(*l);
  c.h.running->fetch_add(1);
  auto& ch = c.proc->child;
  c.out_fd.reset(ch.release_stdout());
  c.err_fd.reset(ch.release_stderr());
  c.in_fd.reset(ch.stdin_fd() >= 0 ? ::fcntl(ch.stdin_fd(), F_DUPFD_CLOEXEC, 0) : -1);
  ch.close_stdin();
  for (UniqueFd* fd : {&c.in_fd, &c.out_fd, &c.err_fd})
    if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  c.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, ch.pid(), 0)));
  if (c.peer_closed) {
    c.disconnected = true;
    kill_tree(c);
  }
}

// Called from the loop: finishes a work whose process ended and whose pipes are at their end
// (or whose drain time ran out: a child of the process may hold them open for ever). The exit
// status follows every byte read before it.
void maybe_finish(Chan& c) {
  if (c.state != Chan::State::Running || !c.proc) return;
  if (!c.exited && !c.pidfd) note_exit(c);  // no pidfd: looked at every round
  if (!c.exited) return;
  bool drained = !c.out_fd && !c.err_fd;
  if (!drained && Clock::now() - c.exited_at < kDrain) return;
  // What the pipes hold now was written before the deadline: it goes too, whatever the
  // queue holds; what comes later does not.
  for (auto [fd, err] : {std::pair{&c.out_fd, false}, std::pair{&c.err_fd, true}}) {
    if (!*fd) continue;
    const int held = ::fcntl(fd->get(), F_GETPIPE_SZ);
    read_output(c, *fd, err, static_cast<std::size_t>(held > 0 ? held : 65536));
    fd->reset();
  }
  c.in_fd.reset();
  c.h.running->fetch_sub(1);
  for (const auto& f : c.proc->temp_files) {
    std::error_code ec;
    std::filesystem::remove(f, ec);
  }
  c.state = Chan::State::Done;
  auto line = [vm = c.h.vm_name, label = c.label, code = c.exit_code, started = c.started](bool sent) {
    double secs = std::chrono::duration<double>(Clock::now() - started).count();
    log::info("hostx", fmt::format("{}：本机执行{}结束，退出码 {}，用时 {:.1f} 秒{}", vm, label, code, secs,
                                      sent ? "" : "（虚拟机那边断开了）"));
  };
  if (unheard(c)) {
    c.disconnected = true;
    line(false);
  } else {
    c.ending = Chan::Ending{c.exit_code, line};
  }
}

// ---- SFTP ----

// Requests wait in a queue that the loop serves (the library's input callback only adds to
// it), and replies in one that is written as the client's window allows. Each takes a client's
// whole pipeline (64 requests of 32 KiB in flight) and the channel's window, so that neither
// side waits for the other's queue to drain.
constexpr std::size_t kSftpQueue = kChannelWindow;

void sftp_flush(Chan& c) {
  while (c.out_off < c.outq.size() && c.state == Chan::State::Sftp) {
    std::uint32_t win = ssh_channel_window_size(c.ch);
    if (win == 0) break;
    auto n = static_cast<std::uint32_t>(std::min<std::size_t>(win, c.outq.size() - c.out_off));
    int w = ssh_channel_write(c.ch, c.outq.data() + c.out_off, n);
    if (w == SSH_ERROR) {
      c.state = Chan::State::Done;
      break;
    }
    c.out_off += static_cast<std::size_t>(w);
  }
  if (c.out_off == c.outq.size()) {
    c.outq.clear();
    c.out_off = 0;
  }
}

void sftp_pump(Chan& c) {
  while (c.state == Chan::State::Sftp && c.outq.size() - c.out_off < kSftpQueue) {
    // Replies go straight onto the queue (a READ's data is read into it).
    auto r = step(*c.sftp, std::string_view(c.inbuf).substr(c.in_off), c.outq);
    if (r.end) {
      c.inbuf.clear();
      c.in_off = 0;
      sftp_flush(c);
      c.state = Chan::State::Done;
      send_close(c);
      return;
    }
    if (r.consumed == 0) break;
    c.in_off += r.consumed;
  }
  c.inbuf.erase(0, c.in_off);
  c.in_off = 0;
  sftp_flush(c);
}

// Whether the loop should come straight back rather than wait for the socket.
bool sftp_can_progress(Chan& c) {
  if (c.out_off < c.outq.size() && ssh_channel_window_size(c.ch) > 0) return true;
  if (c.outq.size() < kSftpQueue) {
    auto f = next_frame(std::string_view(c.inbuf).substr(c.in_off));
    if (f.kind != Frame::Kind::NeedMore) return true;
    if (c.inbuf.size() < kSftpQueue && ssh_channel_poll(c.ch, 0) > 0) return true;
  }
  return false;
}

// Input held back by the library while the queues were full.
void sftp_pull(Chan& c) {
  while (c.state == Chan::State::Sftp && c.inbuf.size() < kSftpQueue && c.outq.size() < kSftpQueue &&
         ssh_channel_poll(c.ch, 0) > 0) {
    char buf[65536];
    int n = read_widening(c.ch, buf, sizeof buf, 0);
    if (n <= 0) break;
    c.inbuf.append(buf, static_cast<std::size_t>(n));
    sftp_pump(c);
  }
}

// Our callback takes the channel's data as it comes, so libssh reopens the window only to its
// own 1,280,000 bytes: once the client has sent half a wide window, it is opened wide again
// (while the queues have room).
void sftp_widen(Chan& c) {
  if (c.state != Chan::State::Sftp || c.since_widen < kChannelWindow / 2 || c.sftp_eof || c.peer_closed ||
      c.inbuf.size() >= kSftpQueue || c.outq.size() >= kSftpQueue || ssh_channel_is_closed(c.ch))
    return;
  c.since_widen = 0;
  // Room for a whole window: what libssh held back while the queues were full comes in here.
  static thread_local std::unique_ptr<char[]> spill(new char[kChannelWindow]);
  int n = read_widening(c.ch, spill.get(), kChannelWindow, 0);
  if (n > 0) {
    c.inbuf.append(spill.get(), static_cast<std::size_t>(n));
    sftp_pump(c);
  }
}

void start_sftp(Chan& c) {
  if (c.h.missing_cwd)
    log::warn("hostx", fmt::format("{}：本机执行 sftp：虚拟机传来的宿主工作目录不存在（{}），相对路径按 {} 算",
                                      c.h.vm_name, *c.h.missing_cwd, c.h.work_dir));
  std::error_code ec;
  std::string base = std::filesystem::is_directory(c.h.work_dir, ec) ? c.h.work_dir
                                                                      : user_profile_dir().string();
  log::info("hostx", fmt::format("本机执行 sftp（scp / 挂载）开始，相对路径从 {} 算", base));
  c.sftp = std::make_unique<HostSftpHandler>(base);
  c.state = Chan::State::Sftp;
  c.since_widen = kChannelWindow;  // opened wide at the loop's next round
}

// ---- channel callbacks ----

int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* ud) {
  auto& c = *static_cast<Chan*>(ud);
  std::string_view d(static_cast<const char*>(data), len);
  if (is_stderr) return static_cast<int>(len);
  switch (c.state) {
    case Chan::State::Collecting:
      if (c.text.size() + d.size() > c.conn->cfg->script_limit) c.script_too_large = true;
      else c.text.append(d);
      return static_cast<int>(len);
    case Chan::State::Starting:
    case Chan::State::Running: {
      if (!c.in_fd && c.state == Chan::State::Running) return static_cast<int>(len);  // dropped
      // Input waits in a bounded queue; what does not fit stays with the library and
      // holds back the client's window.
      std::size_t room = c.conn->cfg->stdin_limit > c.pending_in.size()
                             ? c.conn->cfg->stdin_limit - c.pending_in.size() : 0;
      std::size_t take = std::min<std::size_t>(room, len);
      c.pending_in.append(d.substr(0, take));
      flush_stdin(c);
      return static_cast<int>(take);
    }
    case Chan::State::Sftp:
      if (c.inbuf.size() >= kSftpQueue || c.outq.size() >= kSftpQueue) return 0;  // held back
      c.inbuf.append(d);  // served by the loop: no reply is written from inside the library
      c.since_widen += len;
      return static_cast<int>(len);
    default:
      return static_cast<int>(len);  // before any request, or after the work: dropped
  }
}

void on_eof(ssh_session, ssh_channel, void* ud) {
  auto& c = *static_cast<Chan*>(ud);
  if (c.state == Chan::State::Collecting) {
    c.state = Chan::State::Starting;
  } else if (c.state == Chan::State::Running || c.state == Chan::State::Starting) {
    c.stdin_eof = true;
    flush_stdin(c);
  } else if (c.state == Chan::State::Sftp) {
    c.sftp_eof = true;
  }
}

void on_close(ssh_session, ssh_channel, void* ud) {
  auto& c = *static_cast<Chan*>(ud);
  c.peer_closed = true;
  if (c.dl) c.dl->stop = true;
  if (c.state == Chan::State::Running && c.proc && !c.exited) {
    c.disconnected = true;
    kill_tree(c);
  }
  if (c.state == Chan::State::Collecting || c.state == Chan::State::Waiting ||
      c.state == Chan::State::Sftp)
    c.state = Chan::State::Done;
}

void on_signal(ssh_session, ssh_channel, const char*, void* ud) {
  auto& c = *static_cast<Chan*>(ud);
  if (c.state == Chan::State::Running) kill_tree(c);
}

int on_pty(ssh_session, ssh_channel, const char*, int, int, int, int, void*) { return 0; }

void begin_command(Chan& c, std::optional<std::string> cmd) {
  c.started = Clock::now();
  if (!cmd) {
    c.mode = Mode::Shell;
    c.label = "shell";
    c.state = Chan::State::Starting;
    return;
  }
  c.text = std::move(*cmd);
  auto words = text::split_whitespace(c.text);
  if (!words.empty() && words[0] == "pexil-fetch") {
    c.fetch = true;
    c.label = "下载";
    c.state = Chan::State::Starting;
    return;
  }
  if (text::trim_unicode(c.text) == "pexil-script") {
    c.mode = Mode::Script;
    c.label = "脚本";
    c.text.clear();
    c.state = Chan::State::Collecting;
  } else {
    c.mode = Mode::Command;
    c.label = "命令";
    c.state = Chan::State::Starting;
  }
}

int on_shell(ssh_session, ssh_channel, void* ud) {
  auto& c = *static_cast<Chan*>(ud);
  if (c.state == Chan::State::Waiting) begin_command(c, std::nullopt);
  return 0;
}

int on_exec(ssh_session, ssh_channel, const char* command, void* ud) {
  auto& c = *static_cast<Chan*>(ud);
  if (c.state == Chan::State::Waiting) begin_command(c, text::to_utf8_lossy(command));
  return 0;
}

int on_env(ssh_session, ssh_channel, const char* name, const char* value, void* ud) {
  auto& c = *static_cast<Chan*>(ud);
  if (c.state != Chan::State::Waiting || std::strcmp(name, "PEXIL_HOST_CWD") != 0) return 0;
  std::string v = value;
  std::string t(text::trim_unicode(v));
  bool absolute = native_style() == PathStyle::Windows ? is_windows_absolute(t)
                                                                           : t.starts_with('/');
  std::error_code ec;
  if (absolute && std::filesystem::is_directory(t, ec)) c.h.work_dir = t;
  else c.h.missing_cwd = v;
  return 0;
}

int on_subsystem(ssh_session, ssh_channel, const char* name, void* ud) {
  auto& c = *static_cast<Chan*>(ud);
  if (std::strcmp(name, "sftp") != 0) return 1;
  if (c.state == Chan::State::Waiting) start_sftp(c);
  return 0;
}

// ---- server callbacks ----

int on_auth_pubkey(ssh_session s, const char*, struct ssh_key_struct* key, char sig_state, void* ud) {
  auto& conn = *static_cast<Conn*>(ud);
  ++conn.auth_attempts;
  bool same = conn.client_key && ssh_key_cmp(key, conn.client_key, SSH_KEY_CMP_PUBLIC) == 0;
  if (same) {
    if (sig_state == SSH_PUBLICKEY_STATE_VALID) {
      if (!conn.authenticated && conn.gate) conn.gate->logged_in();
      conn.authenticated = true;
      return SSH_AUTH_SUCCESS;
    }
    if (sig_state == SSH_PUBLICKEY_STATE_NONE) return SSH_AUTH_SUCCESS;
  } else {
    gated_log(conn.gate, ConnGate::Line::KeyRejected, "WARN",
              fmt::format("{}：本机执行拒绝了一次登录：虚拟机那边用的不是这次连接生成的密钥"
                          "（客户端刚重连过？虚拟机里的配置会在几秒内更新）",
                          conn.tmpl.vm_name),
              conn.tmpl.vm_name);
  }
  if (conn.auth_attempts > 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(conn.cfg->reject_delay_ms));
  if (conn.auth_attempts >= conn.cfg->max_auth_attempts) ssh_disconnect(s);
  return SSH_AUTH_DENIED;
}

int on_auth_password(ssh_session, const char*, const char*, void* ud) {
  auto& conn = *static_cast<Conn*>(ud);
  ++conn.auth_attempts;
  return SSH_AUTH_DENIED;
}

ssh_channel on_channel_open(ssh_session s, void* ud) {
  auto& conn = *static_cast<Conn*>(ud);
  if (!conn.authenticated) return nullptr;  // nothing opens before the pinned key logged in
  ssh_channel ch = ssh_channel_new(s);
  if (!ch) return nullptr;
  auto& c = conn.chans.emplace_back();
  c.conn = &conn;
  c.ch = ch;
  c.h = conn.tmpl;
  c.cb.userdata = &c;
  c.cb.channel_data_function = on_data;
  c.cb.channel_eof_function = on_eof;
  c.cb.channel_close_function = on_close;
  c.cb.channel_signal_function = on_signal;
  c.cb.channel_pty_request_function = on_pty;
  c.cb.channel_shell_request_function = on_shell;
  c.cb.channel_exec_request_function = on_exec;
  c.cb.channel_env_request_function = on_env;
  c.cb.channel_subsystem_request_function = on_subsystem;
  ssh_callbacks_init(&c.cb);
  ssh_set_channel_callbacks(ch, &c.cb);
  return ch;
}

// The connection has ended: each work ends without a word to the machine, its line written.
void end_channel_work(Chan& c) {
  if (c.dl && c.state == Chan::State::Running) {
    c.dl->stop = true;  // the worker drops the download where it stands
    c.h.running->fetch_sub(1);
    double secs = std::chrono::duration<double>(Clock::now() - c.started).count();
    log::info("hostx", fmt::format("{}：经宿主下载被虚拟机那边打断，用时 {:.1f} 秒", c.h.vm_name, secs));
    c.state = Chan::State::Done;
    return;
  }
  if (c.state == Chan::State::Running && c.proc) {
    c.disconnected = true;
    kill_tree(c);
    if (!c.exited) {
      auto out = c.proc->child.wait();
      c.exited = true;
      c.exit_code = out ? (out->exit_code >= 0 ? out->exit_code : 128 + out->signal) : 130;
      c.pidfd.reset();
    }
    c.exited_at = Clock::now() - kDrain;
    maybe_finish(c);
  }
  drop_queue(c);
  c.disconnected = true;
  conclude(c);
}

}  // namespace

bool ConnGate::admit() {
  std::lock_guard lk(mu_);
  if (open_ >= limits_.open || pending_ >= limits_.unauthenticated) return false;
  ++open_;
  ++pending_;
  return true;
}

void ConnGate::logged_in() {
  std::lock_guard lk(mu_);
  if (pending_ > 0) --pending_;
}

void ConnGate::leave(bool logged_in) {
  std::lock_guard lk(mu_);
  if (open_ > 0) --open_;
  if (!logged_in && pending_ > 0) --pending_;
}

std::size_t ConnGate::open() const {
  std::lock_guard lk(mu_);
  return open_;
}

std::size_t ConnGate::unauthenticated() const {
  std::lock_guard lk(mu_);
  return pending_;
}

bool ConnGate::may_log(Line kind, std::size_t& held) {
  auto now = pexil::clock().now();
  std::lock_guard lk(mu_);
  auto& q = quiet_[static_cast<std::size_t>(kind)];
  if (q.last && now - *q.last < kLogEvery) {
    ++q.held;
    return false;
  }
  q.last = now;
  held = std::exchange(q.held, 0);
  return true;
}

Result<KeyPair> generate_ed25519() {
  ssh_key k = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &k) != SSH_OK) return fail("ssh key generation failed");
  KeyPair kp;
  char* priv = nullptr;
  char* pub = nullptr;
  bool ok = ssh_pki_export_privkey_base64(k, nullptr, nullptr, nullptr, &priv) == SSH_OK &&
            ssh_pki_export_pubkey_base64(k, &pub) == SSH_OK;
  if (ok) {
    kp.private_key = priv;
    kp.public_line = std::string(ssh_key_type_to_char(ssh_key_type(k))) + " " + pub;
  }
  ssh_string_free_char(priv);
  ssh_string_free_char(pub);
  ssh_key_free(k);
  if (!ok) return fail("ssh key export failed");
  return kp;
}

void serve_fd(UniqueFd fd, const ServerConfig& config, HostExecHandler handler) {
  // A host process that closes its input must not end the client with SIGPIPE.
  proc::ignore_sigpipe();
  Conn conn;
  conn.cfg = &config;
  conn.tmpl = std::move(handler);
  conn.gate = conn.tmpl.gate;
  // The place the starter took for this connection goes back however it ends.
  struct Leave {
    Conn& c;
    ~Leave() {
      if (c.gate) c.gate->leave(c.authenticated);
    }
  } leave{conn};
  const auto login_limit = std::chrono::milliseconds(config.login_limit_ms);
  const auto login_by = Clock::now() + login_limit;
  const auto& vm_name = conn.tmpl.vm_name;
  auto handshake_failed = [&](std::string_view why) {
    gated_log(conn.gate, ConnGate::Line::Handshake, "WARN", fmt::format("本机执行的一条连接握手失败：{}", why), vm_name);
  };
  auto login_text = [&] { return fmt::format("{} 秒内没有登录", std::max<long long>(1, login_limit.count() / 1000)); };
  {
    std::string pub(conn.tmpl.client_key);
    auto parts = text::split_whitespace(pub);
    if (parts.size() >= 2) {
      std::string b64(parts[1]);
      ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(std::string(parts[0]).c_str()),
                                   &conn.client_key);
    }
  }
  ssh_key host_key = nullptr;
  ssh_bind bind = ssh_bind_new();
  ssh_session s = ssh_new();
  conn.s = s;
  auto cleanup = [&] {
    for (auto& c : conn.chans)
      if (c.ch) ssh_channel_free(c.ch);
    conn.chans.clear();
    if (conn.ev) ssh_event_free(conn.ev);
    ssh_disconnect(s);
    ssh_free(s);
    ssh_bind_free(bind);
    ssh_key_free(conn.client_key);
  };
  if (ssh_pki_import_privkey_base64(config.host_key.c_str(), nullptr, nullptr, nullptr, &host_key) != SSH_OK) {
    handshake_failed("服务器密钥不可用");
    cleanup();
    return;
  }
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, host_key);  // the bind owns it now
  ssh_server_callbacks_struct scb{};
  scb.userdata = &conn;
  scb.auth_pubkey_function = on_auth_pubkey;
  scb.auth_password_function = on_auth_password;
  scb.channel_open_request_session_function = on_channel_open;
  ssh_callbacks_init(&scb);
  if (ssh_bind_accept_fd(bind, s, fd.get()) != SSH_OK) {
    handshake_failed(ssh_get_error(bind));
    cleanup();
    return;
  }
  (void)fd.release();  // the session closes it now
  std::uint64_t rekey = 1ull << 30;
  ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey);
  std::uint32_t rekey_time = 3600;
  ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_time);
  ssh_set_server_callbacks(s, &scb);
  ssh_set_auth_methods(s, SSH_AUTH_METHOD_PUBLICKEY);
  {
    // The identification and key exchange are part of the login time.
    long secs = static_cast<long>(login_limit.count() / 1000);
    long usec = static_cast<long>(login_limit.count() % 1000) * 1000;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
  }
  if (int kex = ssh_handle_key_exchange(s); kex != SSH_OK) {
    std::string why = ssh_get_error(s);
    handshake_failed(kex == SSH_AGAIN || why.empty() ? login_text() : why);
    cleanup();
    return;
  }
  {
    long zero = 0;  // back to the library's default
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &zero);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &zero);
  }
  conn.ev = ssh_event_new();
  ssh_event_add_session(conn.ev, s);  // the socket alone: the work's own descriptors are ours
  // What libssh has read off the socket, inside any of its calls: input taken in during a
  // round is served at once instead of after the next wait, and any of it is word from the peer.
  ssh_counter_struct sock{};
  ssh_set_counters(s, &sock, nullptr);
  std::uint64_t served_in = 0, heard_in = 0;
  bool failed = false;
  // Keep-alive: after an interval without anything from the peer, ask it; a peer that leaves
  // several in a row unanswered is gone.
  const auto ka = std::chrono::milliseconds(config.keepalive_ms);
  auto next_keepalive = Clock::now() + ka;
  std::uint32_t unanswered = 0;
  bool silent = false;
  bool late = false;
  std::vector<pollfd> pfds;
  std::vector<std::pair<Chan*, UniqueFd*>> watched;  // who each of pfds[1...] is
  for (;;) {
    if (!conn.authenticated && Clock::now() >= login_by) {
      late = true;
      break;
    }
    // What the round waits for: the socket, and each work's pipes, exit and news.
    auto wake = conn.authenticated ? next_keepalive : std::min(next_keepalive, login_by);
    bool ready = false;
    // Output libssh could not write at once (a full socket) goes when the socket takes it.
    const short sock_events = POLLIN | ((ssh_get_poll_flags(s) & SSH_WRITE_PENDING) ? POLLOUT : 0);
    pfds.assign(1, pollfd{ssh_get_fd(s), sock_events, 0});
    watched.clear();
    auto watch = [&](Chan& c, UniqueFd& fd, short events) {
      pfds.push_back({fd.get(), events, 0});
      watched.emplace_back(&c, &fd);
    };
    for (auto& c : conn.chans) {
      if (c.state == Chan::State::Starting || (c.ending && (c.to_peer.empty() || unheard(c)))) ready = true;
      if (!c.to_peer.empty() && !unheard(c) && ssh_channel_window_size(c.ch) > 0) ready = true;
      if (c.state == Chan::State::Sftp && sftp_can_progress(c)) ready = true;
      if (c.in_fd && c.pending_in.size() < config.stdin_limit && !c.peer_closed && ssh_channel_poll(c.ch, 0) > 0)
        ready = true;
      if (unheard(c) || c.to_peer_bytes < kOutQueue)  // a full queue waits for the window
        for (UniqueFd* fd : {&c.out_fd, &c.err_fd})
          if (*fd) watch(c, *fd, POLLIN);
      if (c.pidfd) watch(c, c.pidfd, POLLIN);
      if (c.dl_fd) watch(c, c.dl_fd, POLLIN);
      if (c.in_fd && !c.pending_in.empty()) watch(c, c.in_fd, POLLOUT);
      if (c.state == Chan::State::Running && c.proc) {
        if (c.exited) wake = std::min(wake, c.exited_at + kDrain);
        else if (!c.pidfd) wake = std::min(wake, Clock::now() + std::chrono::milliseconds(50));  // looked at
      }
    }
    if (sock.in_bytes != served_in) ready = true;  // taken in by one of the calls above
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
    int wait = ready ? 0 : static_cast<int>(std::clamp<long long>(idle.count(), 0, 15000));
    (void)::poll(pfds.data(), pfds.size(), wait);
    // The session's input: what the socket holds, a read of 4 KiB at a time.
    int rc = SSH_AGAIN;
    for (int reads = 0; reads < kSocketReads; ++reads) {
      const auto before = sock.in_bytes;
      rc = ssh_event_dopoll(conn.ev, 0);
      if (rc == SSH_ERROR || sock.in_bytes == before) break;
    }
    if (rc == SSH_ERROR) {
      failed = ssh_get_error_code(s) != SSH_NO_ERROR || ssh_is_connected(s);
      break;
    }
    if (sock.in_bytes != heard_in) {
      heard_in = sock.in_bytes;
      unanswered = 0;
      next_keepalive = Clock::now() + ka;
    } else if (Clock::now() >= next_keepalive) {
      if (unanswered >= config.keepalive_max) {
        silent = true;
        break;
      }
      // The request waits for its answer, at most half an interval: a quick return is an
      // answer (libssh keeps the reply to itself), a slow one is not.
      long usec = static_cast<long>(config.keepalive_ms) * 500, zero = 0;
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &zero);
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
      auto asked = Clock::now();
      ssh_send_keepalive(s);
      bool answered = Clock::now() - asked < std::chrono::microseconds(usec) * 9 / 10;
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &zero);  // back to the library's default
      unanswered = answered ? 0 : unanswered + 1;
      next_keepalive = Clock::now() + ka;
      heard_in = sock.in_bytes;  // its answer is not word of anything else
    }
    served_in = sock.in_bytes;
    for (std::size_t i = 1; i < pfds.size(); ++i) {
      auto [c, fd] = watched[i - 1];
      if (!pfds[i].revents || !*fd || fd->get() != pfds[i].fd) continue;  // quiet, or let go meanwhile
      if (fd == &c->pidfd) {
        note_exit(*c);
        if (!c->exited) c->pidfd.reset();  // not ours to reap after all: looked at instead
      } else if (fd == &c->dl_fd) {
        fetch_news(*c);
      } else if (fd == &c->in_fd) {
        flush_stdin(*c);
      } else {
        read_output(*c, *fd, fd == &c->err_fd);
      }
    }
    for (auto it = conn.chans.begin(); it != conn.chans.end();) {
      Chan& c = *it;
      if (c.state == Chan::State::Starting) {
        if (c.peer_closed) c.state = Chan::State::Done;
        else start_work(c);
      }
      if (c.state == Chan::State::Running) {
        flush_stdin(c);
        pull_held_input(c);
        maybe_finish(c);
      }
      if (c.state == Chan::State::Sftp) {
        sftp_flush(c);
        sftp_pump(c);
        sftp_pull(c);
        sftp_widen(c);
      }
      if (c.state == Chan::State::Sftp && c.sftp_eof && c.outq.empty() && c.inbuf.empty() &&
          ssh_channel_poll(c.ch, 0) <= 0) {
        ssh_channel_request_send_exit_status(c.ch, 0);
        send_close(c);
        c.state = Chan::State::Done;
      }
      flush_out(c);
      conclude(c);
      if (c.state == Chan::State::Done && c.peer_closed && !c.ending) {
        if (!c.sent_close) ssh_channel_close(c.ch);
        ssh_channel_free(c.ch);
        it = conn.chans.erase(it);
      } else {
        ++it;
      }
    }
    if (!ssh_is_connected(s)) break;
  }
  if (late)
    gated_log(conn.gate, ConnGate::Line::LoginTimeout, "INFO", "本机执行的一条连接异常结束：" + login_text(), vm_name);
  else if (silent) log::info("hostx", "本机执行的一条连接异常结束：对方没有回应保活");
  else if (failed) log::info("hostx", fmt::format("本机执行的一条连接异常结束：{}", ssh_get_error(s)));
  for (auto& c : conn.chans) end_channel_work(c);
  cleanup();
}

}  // namespace pexil::hostx
