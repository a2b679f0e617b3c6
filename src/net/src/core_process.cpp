// The proxy core as a process: integrity check, start, readiness, output tail, controller.
#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "aio.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/net/hostcore.hpp"
#include "pexil/platform/process.hpp"

#ifndef PEXIL_CORE_DIGEST
#define PEXIL_CORE_DIGEST ""
#endif

namespace pexil::net {

using namespace std::chrono_literals;
using aio::tcp;

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The position must not lie past the end, since s.size() - i is unsigned and would wrap. The loop
// in clean_core_line keeps to this. Dashes are expected at offsets 8, 13, 18 and 23, hex digits
// elsewhere.
bool uuid_at(std::string_view s, std::size_t i) {
  if (s.size() - i < 36) return false;
  for (std::size_t k = 0; k < 36; ++k) {
    char c = s[i + k];
    if (k == 8 || k == 13 || k == 18 || k == 23) {
      if (c != '-') return false;
    } else if (!is_hex(c)) {
      return false;
    }
  }
  return true;
}

bool iequal_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A signal is named only when the exit code is negative. Other codes with the top bit set are
// shown in hex, so -1 without a signal reads 0xffffffff.
std::string exit_text(const proc::Output& o) {
  if (o.exit_code < 0 && o.signal) return fmt::format("signal: {}", o.signal);
  auto code = static_cast<std::uint32_t>(o.exit_code);
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", o.exit_code);
}

}  // namespace

std::string_view builtin_core_digest() { return PEXIL_CORE_DIGEST; }

Error no_core_error() { return Error::coded("NO_CORE", "没有可用的内置内核"); }

// ---- process ------------------------------------------------------------------------
// Every core is recorded while it runs, so that only the cores this client started are ever
// ended as leftovers, also after a crash of the client.
platform::ProcessLedger core_ledger() { return platform::ProcessLedger(app::core_ledger_path()); }

void end_cores_left_behind() { core_ledger().end_recorded(false); }

// Set before the ledger is read: a start that records its core after that read sees it set
// and ends the core itself, and one that recorded before is in what the ledger ends.
void OwnCores::end_all() {
  ending_.store(true);
  core_ledger().end_recorded(true);
}

// Owns the child process and its ledger entry. Once `ended` is set the child has been reaped and
// its entry removed, so nothing may signal that pid again.
struct CoreProcess::Impl {
  proc::Child child;
  std::optional<std::string> ended;  // exit text once reaped
  // Does not block. The exit text is kept, so later calls return the same answer without waiting
  // on a child that is already reaped.
  std::optional<std::string> poll_exit() {
    if (ended) return ended;
    if (auto o = child.try_wait()) {
      ended = exit_text(*o);
      core_ledger().remove(static_cast<std::uint32_t>(child.pid()));
    }
    return ended;
  }
  // Dropping the object ends the core with its process tree. The ledger entry goes last, after the
  // wait, so a client that dies in between still leaves a record of the core.
  ~Impl() {
    if (!ended) {
      child.kill_tree();
      (void)child.wait();
      core_ledger().remove(static_cast<std::uint32_t>(child.pid()));
    }
  }
};

CoreProcess::CoreProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CoreProcess::~CoreProcess() = default;
int CoreProcess::pid() const { return impl_->child.pid(); }

// Waits on a pidfd, which becomes readable when the process ends, so no timer is needed to notice
// the exit.
rt::Task<std::string> CoreProcess::wait_exit() {
  if (auto e = impl_->poll_exit()) co_return *e;
  // The look just before found the child not yet reaped, so its pid cannot have been given to
  // another process.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, impl_->child.pid(), 0));
  // Without a pidfd the caller gets the system's error text in place of an exit text.
  if (fd < 0) co_return proc::os_error_text(errno);
  asio::posix::stream_descriptor pfd(co_await asio::this_coro::executor, fd);
  for (;;) {
    auto [ec] = co_await pfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                        asio::experimental::as_tuple(asio::use_awaitable));
    // A cancelled wait is thrown, so that the caller does not take it for the end of the core.
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    // The exit is looked at before the other wait errors, because the exit text says more when
    // both are there.
    if (auto e = impl_->poll_exit()) co_return *e;
    if (ec) co_return ec.message();
  }
}

// ---- output -------------------------------------------------------------------------
std::string CoreOutputTail::joined() {
  // The reader adds lines while spawn_core may be building an error from them, so both sides take
  // the same lock.
  std::lock_guard<std::mutex> l(mu);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += " | ";
    out += lines[i];
  }
  return out;
}
void CoreOutputTail::push(std::string line) {
  std::lock_guard<std::mutex> l(mu);
  lines.push_back(std::move(line));
  // Only the five newest lines stay. Error messages quote them, and core_port_taken searches them.
  if (lines.size() > 5) lines.erase(lines.begin());
}

void ClockSkewRecord::note(std::int64_t diff_seconds) {
  std::lock_guard<std::mutex> l(mu_);
  // The time and the difference are replaced together under the lock, so last() never pairs values
  // from two notes.
  last_ = CoreClockSkew{clock().now(), diff_seconds};
}

std::optional<CoreClockSkew> ClockSkewRecord::last() const {
  std::lock_guard<std::mutex> l(mu_);
  return last_;
}

// Takes ids out before the text reaches the log, the tail or an error message. A 36-character uuid
// shrinks to the 6 characters of "[uuid]".
std::string clean_core_line(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (uuid_at(line, i)) {
      out += "[uuid]";
      i += 36;
    } else {
      out.push_back(line[i++]);
    }
  }
  // The cut comes after the replacement. In the other order, a uuid that starts at character 290
  // would be left as its first 10 characters, no longer recognised as one.
  return text::first_chars(out, 300);
}

// Reads the number after "diff " where that follows "bad timestamp". For example "bad timestamp:
// diff -42s" gives -42, as reading stops at the first character that is neither a digit nor a
// minus.
std::optional<std::int64_t> parse_clock_skew(std::string_view cleaned) {
  auto at = cleaned.find("bad timestamp");
  if (at == std::string_view::npos) return std::nullopt;
  auto d = cleaned.find("diff ", at);
  if (d == std::string_view::npos) return std::nullopt;
  std::size_t b = d + 5, e = b;
  while (e < cleaned.size() && (cleaned[e] == '-' || (cleaned[e] >= '0' && cleaned[e] <= '9'))) ++e;
  std::string_view run = cleaned.substr(b, e - b);
  bool neg = !run.empty() && run[0] == '-';
  std::string_view digits = neg ? run.substr(1) : run;
  // A minus is allowed only in front, so runs such as "-" or "4-2" give nothing.
  if (digits.empty() || digits.find('-') != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  for (char c : digits) {
    int k = c - '0';
    // Checks before multiplying that the next digit still fits. Negative numbers are built
    // downwards from zero, because the smallest int64 value has no positive counterpart.
    if (neg ? (v < (INT64_MIN + k) / 10) : (v > (INT64_MAX - k) / 10)) return std::nullopt;
    v = neg ? v * 10 - k : v * 10 + k;
  }
  return v;
}

// The skew is read from the cleaned line, so a difference beyond the 300-character cut is not
// seen. `skew` may be null, and the line is still logged and kept.
void take_core_line(CoreOutputTail& tail, std::string_view raw, ClockSkewRecord* skew) {
  std::string cleaned = clean_core_line(raw);
  if (auto diff = parse_clock_skew(cleaned); diff && skew) skew->note(*diff);
  log::warn("core", cleaned);
  tail.push(std::move(cleaned));
}

namespace {

// Drains the core's error stream to its end so the core never blocks on a full pipe.
rt::Task<void> pump_core_output(int fd, std::shared_ptr<CoreOutputTail> tail, std::shared_ptr<ClockSkewRecord> skew,
                                std::shared_ptr<aio::Done> done) {
  // The descriptor takes over `fd` and closes it when this task ends. The shared pointers keep the
  // tail and the skew record alive even if spawn_core has already returned.
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, fd);
  std::string pending;
  char buf[8192];
  auto flush_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    take_core_line(*tail, line, skew.get());
  };
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    // Bytes are taken before the error is looked at, so data that comes with the end of the stream
    // is not lost.
    if (n) pending.append(buf, n);
    std::size_t start = 0, nl;
    while ((nl = pending.find('\n', start)) != std::string::npos) {
      flush_line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    // Complete lines are erased in one go after the inner loop. What stays is the start of a line
    // whose end has not arrived.
    pending.erase(0, start);
    // A line without end is taken in pieces rather than held without bound.
    if (pending.size() > 65536) {
      flush_line(pending);
      pending.clear();
    }
    if (ec) break;
  }
  // A core that dies in the middle of a line leaves text without a newline, often the reason it
  // ended.
  if (!pending.empty()) flush_line(pending);
  // Sent after the last line is in the tail. spawn_core waits for it before it quotes the tail.
  done->try_send(std::error_code(), true);
}

}  // namespace

// ---- finding and starting -----------------------------------------------------------
rt::Task<std::optional<std::filesystem::path>> CoreProgram::find(std::optional<std::filesystem::path> dir) {
  // Held across the hashing, so callers that arrive together wait for one check instead of each
  // hashing the file.
  auto held = co_await found_.lock();
  // A stored result is returned without another look, and `dir` then plays no part.
  if (*held) co_return **held;
  std::optional<std::filesystem::path> found;
  std::vector<std::filesystem::path> candidates;
  // Without a directory there is no candidate, and the search ends with nothing found.
  if (dir) candidates.push_back(*dir / "core" / std::string(kCoreExe));
  for (const auto& c : candidates) {
    std::error_code ec;
    // The overload with an error code does not throw, so a missing or unreadable path is simply
    // passed over.
    if (!std::filesystem::is_regular_file(c, ec)) continue;
    auto job = [c] { return app::hash_file_job(c); };
    // Hashing reads the whole file, so it is handed to rt::blocking rather than done in this
    // coroutine. The job holds its own copy of the path.
    auto digest = co_await rt::blocking(std::move(job));
    if (!digest) {
      log::warn("core", fmt::format("读不了内置内核：{}", digest.error().chain()));
      continue;
    }
    // The computed digest must be 64 characters long and equal the expected one, with letter case
    // ignored because hex digits may be written either way.
    if (digest->size() == 64 && iequal_ascii(*digest, digest_)) {
      found = c;
      break;
    }
    log::warn("core", fmt::format("内置内核的校验值不对，不使用：{}", c.string()));
  }
  if (!found) log::info("core", "没有可用的内置内核，虚拟机用端到端模式连接");
  *held = found;
  co_return found;
}

std::string random_secret() {
  unsigned char b[16];
  crypto::random_bytes(b, sizeof b);
  std::string out;
  // Two digits for each byte keep leading zeros: 10 becomes "0a", so 16 bytes give 32 characters.
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Starts the core, records it, hands it the document over stdin, begins draining its error stream
// and then polls the controller until it answers. The CoreProcess is returned only once the core
// is ready, and `ctl` must match the controller settings in `config`.
rt::Task<Result<std::unique_ptr<CoreProcess>>> spawn_core(const OwnCores& own, std::filesystem::path core_path,
                                                          CoreController ctl, Json config,
                                                          std::shared_ptr<ClockSkewRecord> skew) {
  proc::ignore_sigpipe();  // a core that ends before reading its document must not end the client
  proc::Spec spec;
  spec.program = core_path.string();
  // The core is told to read its document from stdin, so the keys in it appear neither in the
  // arguments nor in a file.
  spec.args = {"run", "-c", "stdin", "--disable-color"};
  if (core_path.has_parent_path()) spec.cwd = core_path.parent_path();
  auto started = proc::Child::start(spec, {proc::Stdio::Pipe, proc::Stdio::Null, proc::Stdio::Pipe});
  if (!started) co_return fail(Error(fmt::format("启动内核失败（{}）", core_path.string()), started.error()));
  auto impl = std::make_unique<CoreProcess::Impl>();
  impl->child = std::move(*started);
  if (auto recorded = core_ledger().add(static_cast<std::uint32_t>(impl->child.pid())); !recorded)
    log::warn("core", fmt::format("记不下内核进程（客户端意外退出后它可能留下）：{}", recorded.error().chain()));
  // Looked at after the ledger entry is made. Checking first would leave a gap in which end_all
  // reads the ledger without this core while this start still sees no ending.
  if (own.ending()) co_return fail("客户端正在退出，不再启动内核");
  // From here on, any failure drops `impl`, which ends the process.
  if (impl->child.stdin_fd() < 0) co_return fail("no stdin");
  std::string text = dump_sorted(config);
  // The pointer stays good while the job runs, because `impl` belongs to this coroutine, which is
  // suspended until the write has ended.
  proc::Child* child = &impl->child;
  auto write = [child, text = std::move(text)]() -> Status {
    auto w = child->write_stdin(text);
    // The core needs the end of its input to know that the document is complete. The stream is
    // closed even if the write failed.
    child->close_stdin();
    return w;
  };
  // Writing may block when the pipe is full, hence rt::blocking. A failed write returns its error
  // from here, and dropping `impl` ends the core.
  PEXIL_CO_AWAIT(std::ignore, rt::blocking(std::move(write)));

  auto tail = std::make_shared<CoreOutputTail>();
  auto pumped = std::make_shared<aio::Done>(rt::executor(), 1);
  // The reader owns the error stream from here on and outlives this function, since the core goes
  // on writing while it runs.
  rt::spawn(pump_core_output(impl->child.release_stderr(), tail, std::move(skew), pumped));

  const auto start = clock().now();
  for (;;) {
    // Looked at before each probe, so a core that refused its document is reported with its exit
    // and last lines instead of running into the 8-second limit.
    if (auto ended = impl->poll_exit()) {
      // The reader takes the last lines when the stream closes; 100 ms at most.
      (void)co_await aio::receive_within(*pumped, 100ms);
      co_return fail(fmt::format("内核退出了（{}）：{}", *ended, tail->joined()));
    }
    auto probe = controller_get(ctl, "/version");
    auto ready = co_await std::move(probe);
    if (ready) co_return std::make_unique<CoreProcess>(std::move(impl));
    // Judged after a look: a slow computer may hold this loop up past the limit while the
    // core came up, and a core that answers is ready.
    if (clock().now() - start >= 8s) {
      // Ends the core before the message is built, so a failed start has left no process behind by
      // the time the caller sees the error.
      impl.reset();
      co_return fail(fmt::format("内核 8 秒内没有就绪：{}", tail->joined()));
    }
    co_await sleep_for(150ms);
  }
}

// Works on text: spawn_core puts the core's last output lines into its error, and that is where
// the bind failure shows. Dropping the tail from that message would stop the retry on new ports.
bool core_port_taken(const Error& e) { return e.chain().find("address already in use") != std::string::npos; }

rt::Task<Result<std::unique_ptr<CoreProcess>>> spawn_core_on_picked_ports(const OwnCores& own, std::filesystem::path core_path,
                                                                          std::function<Result<CorePick>()> pick,
                                                                          std::shared_ptr<ClockSkewRecord> skew) {
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    // Called anew for each attempt, so the controller settings and the document come from the same
    // pick and agree on the ports.
    auto picked = pick();
    if (!picked) co_return fail(picked.error());
    auto spawn = spawn_core(own, core_path, picked->ctl, std::move(picked->config), skew);
    auto spawned = co_await std::move(spawn);
    // Only a taken port is worth another try. Other errors are returned at once, and the third
    // attempt returns whatever it got.
    if (spawned || attempt == kAttempts || !core_port_taken(spawned.error())) co_return spawned;
    log::warn("core", fmt::format("内核的端口被别的程序占用，换端口再启动（{}）", text::first_chars(spawned.error().logged(), 300)));
  }
}

// ---- controller ---------------------------------------------------------------------
namespace {
// 4 << 20 is 4194304 bytes. The limit covers the raw reply in send_request as well as the decoded
// body in decode_chunked.
constexpr std::size_t kMaxReply = 4u << 20;  // a controller reply is small
}  // namespace

// An empty optional means that more input is needed, while an error means the input can never
// become valid. "5\r\nhello\r\n0\r\n\r\n" gives "hello", and the same text without its last two
// characters gives the empty optional.
Result<std::optional<std::string>> decode_chunked(std::string_view in) {
  std::string body;
  std::size_t pos = 0;
  for (;;) {
    auto le = in.find("\r\n", pos);
    if (le == std::string_view::npos) return std::optional<std::string>();
    std::string_view size_text = in.substr(pos, le - pos);
    size_text = text::trim(size_text.substr(0, size_text.find(';')));  // a chunk extension is ignored
    // Eight hex digits reach at most 0xffffffff, so std::stoul cannot overflow on 64-bit Linux and
    // the sums with `pos` below cannot wrap.
    if (size_text.empty() || size_text.size() > 8 || !std::all_of(size_text.begin(), size_text.end(), ::isxdigit))
      return fail("invalid chunk size");
    const std::size_t size = std::stoul(std::string(size_text), nullptr, 16);
    pos = le + 2;
    if (size == 0) {
      // Trailer lines, if any, up to an empty line.
      for (;;) {
        auto te = in.find("\r\n", pos);
        if (te == std::string_view::npos) return std::optional<std::string>();
        // An empty line right at `pos` ends the message. With no trailers it directly follows the
        // line of the zero chunk.
        if (te == pos) return std::optional<std::string>(std::move(body));
        pos = te + 2;
      }
    }
    // Judged from the announced size, so a chunk that is too large is refused before its data has
    // arrived.
    if (body.size() + size > kMaxReply) return fail("controller reply too large");
    // The two extra bytes are the line end that closes the chunk's data.
    if (in.size() < pos + size + 2) return std::optional<std::string>();
    if (in.substr(pos + size, 2) != "\r\n") return fail("invalid chunk");
    body.append(in.substr(pos, size));
    pos += size + 2;
  }
}

namespace {

// The status line and header lines of a reply, and how its body is framed.
struct ReplyHead {
  ControllerReply reply;  // status and reason
  // UntilClose stands when the head names neither a length nor chunks.
  enum class Framing { Length, Chunked, UntilClose } framing = Framing::UntilClose;
  // Zero also serves replies that never have a body, such as 204: they are complete as soon as the
  // head is there.
  std::size_t length = 0;
  // Offset into the whole input, just past the empty line that ends the head.
  std::size_t body_at = 0;
};

// The head of `in`: none while it has not all arrived.
Result<std::optional<ReplyHead>> parse_head(std::string_view in) {
  auto head_end = in.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::optional<ReplyHead>();
  ReplyHead h;
  h.body_at = head_end + 4;
  std::string_view head = in.substr(0, head_end);
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  auto sp1 = status_line.find(' ');
  if (sp1 == std::string_view::npos || !status_line.starts_with("HTTP/1.")) return fail("invalid HTTP status line");
  auto sp2 = status_line.find(' ', sp1 + 1);
  // The reason may be missing together with its space, and the code then runs to the end of the
  // line. "HTTP/1.1 204" gives 204 with an empty reason.
  std::string_view code = status_line.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1);
  // Exactly three digits are required, so std::stoi below cannot throw.
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), ::isdigit)) return fail("invalid HTTP status line");
  h.reply.status = std::stoi(std::string(code));
  if (sp2 != std::string_view::npos) h.reply.reason = std::string(status_line.substr(sp2 + 1));
  bool chunked = false;
  std::optional<std::size_t> length;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    auto colon = line.find(':');
    // A line without a colon is skipped rather than failing the whole reply.
    if (colon == std::string_view::npos) continue;
    const std::string name = text::to_lower_ascii(text::trim(line.substr(0, colon)));
    const std::string value = text::to_lower_ascii(text::trim(line.substr(colon + 1)));
    if (name == "transfer-encoding") {
      // The last coding decides: "gzip, chunked" is chunked.
      auto comma = value.rfind(',');
      chunked = text::trim(comma == std::string::npos ? std::string_view(value) : std::string_view(value).substr(comma + 1)) ==
                "chunked";
    } else if (name == "content-length") {
      // Twelve digits at most always fit into 64 bits, so std::stoull cannot throw.
      if (value.empty() || value.size() > 12 || !std::all_of(value.begin(), value.end(), ::isdigit))
        return fail("invalid Content-Length");
      length = std::stoull(value);
    }
  }
  const int st = h.reply.status;
  // The order of these cases matters. A status without a body wins over the headers, and chunked
  // wins over a length, as HTTP/1.1 lays down when both are present.
  if ((st >= 100 && st < 200) || st == 204 || st == 304) {
    h.framing = ReplyHead::Framing::Length;  // never a body
  } else if (chunked) {
    h.framing = ReplyHead::Framing::Chunked;
  } else if (length) {
    h.framing = ReplyHead::Framing::Length;
    h.length = *length;
  }
  return std::optional<ReplyHead>(std::move(h));
}

// Opens a connection of its own for each request and has no time limit itself; controller_request
// and controller_get put one around it.
rt::Task<Result<ControllerReply>> send_request(std::uint16_t port, std::string request) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                       asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ec.message());
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(request), asio::experimental::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return fail(wec.message());
  // Read until the body is complete as its head frames it: by length, by chunks, or (with
  // neither) until the controller closes the connection.
  std::string in;
  std::optional<ReplyHead> head;
  char buf[8192];
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    in.append(buf, n);
    if (in.size() > kMaxReply) co_return fail("controller reply too large");
    // The head is parsed again from the start after each read until its empty line has arrived,
    // and is kept from then on.
    if (!head) {
      auto h = parse_head(in);
      if (!h) co_return fail(h.error());
      head = std::move(*h);
    }
    if (head) {
      // Made anew on each pass, because appending to `in` may move its buffer and leave an older
      // view dangling.
      const std::string_view body = std::string_view(in).substr(head->body_at);
      if (head->framing == ReplyHead::Framing::Length && body.size() >= head->length) {
        // Bytes beyond the announced length are dropped.
        head->reply.body = std::string(body.substr(0, head->length));
        co_return std::move(head->reply);
      }
      if (head->framing == ReplyHead::Framing::Chunked) {
        // Decoding starts again at the first chunk after each read, so no state is carried over.
        // The size limit on `in` bounds the repeated work.
        auto decoded = decode_chunked(body);
        if (!decoded) co_return fail(decoded.error());
        if (*decoded) {
          head->reply.body = std::move(**decoded);
          co_return std::move(head->reply);
        }
      }
    }
    if (rec) {
      if (head && head->framing == ReplyHead::Framing::UntilClose) {
        head->reply.body = in.substr(head->body_at);
        co_return std::move(head->reply);
      }
      // A close before the head is complete, or before a framed body is, means a cut-off reply, so
      // no partial body is returned.
      if (rec == asio::error::eof || head) co_return fail("connection closed before message completed");
      co_return fail(rec.message());
    }
  }
}

std::string status_text(const ControllerReply& r) {
  return r.reason.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, r.reason);
}

}  // namespace

namespace {
std::string request_text(const CoreController& ctl, std::string_view method, std::string_view path,
                         const std::optional<std::string>& json_body) {
  // "Connection: close" asks the controller to close after its reply, which is what ends a body
  // that has neither a length nor chunks.
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nConnection: close\r\n",
                                method, path, ctl.port, ctl.secret);
  if (json_body) req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", json_body->size());
  req += "\r\n";
  if (json_body) req += *json_body;
  return req;
}
}  // namespace

// Returns whatever reply arrives, whatever its status. select_route and probe_delay check for the
// 200 to 299 range themselves.
rt::Task<Result<ControllerReply>> controller_request(CoreController ctl, std::string method, std::string path,
                                                     std::optional<std::string> json_body,
                                                     std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto op = send_request(ctl.port, request_text(ctl, method, path, json_body));
  auto limit_wait = sleep_for(limit);  // on the injectable clock, like every long wait
  // The side that finishes first cancels the other, so a timeout also ends the request and drops
  // its connection.
  auto race = std::move(op) || std::move(limit_wait);
  auto r = co_await std::move(race);
  // Index 1 is the timer, the second operand of the race.
  if (r.index() == 1) co_return fail("operation timed out");
  co_return std::move(std::get<0>(r));
}

rt::Task<Result<std::string>> controller_get(CoreController ctl, std::string path) {
  // A short look (the readiness probe polls with it): limited in real time, so a virtual
  // clock moved on while a core starts never cuts it short.
  auto op = send_request(ctl.port, request_text(ctl, "GET", path, std::nullopt));
  auto got = co_await aio::within(std::move(op), 2000ms);
  // Two layers are unpacked: an empty outer value is the timeout, and the inner result holds the
  // request's own failure.
  if (!got) co_return fail("operation timed out");
  if (!*got) co_return std::unexpected(std::move(*got).error());
  ControllerReply& r = **got;
  // A status outside 200 to 299 is an error here, so the readiness loop goes on probing until the
  // controller accepts the request with its secret.
  if (r.status < 200 || r.status > 299) co_return fail(status_text(r));
  co_return std::move(r.body);
}

// The path names the "pick" selector that build_vm_core_config creates, and `name` must be one of
// the tags listed in it. `port` and `secret` are those of the controller, not of the inbound.
rt::Task<Status> select_route(std::string name, std::uint16_t port, std::string secret) {
  Json body = Json::object();
  body["name"] = name;
  auto op = controller_request(CoreController{port, std::move(secret)}, "PUT", "/proxies/pick", body.dump(), 12000ms);
  PEXIL_CO_AWAIT(auto r, std::move(op));
  if (r.status < 200 || r.status > 299) co_return fail(status_text(r));
  co_return Status{};
}

std::string encode_test_url(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (c == ':') out += "%3A";
    else if (c == '/') out += "%2F";
    else out.push_back(c);
  }
  return out;
}

// Every failure gives an empty result: a timeout, a bad status, unreadable JSON or a delay out of
// range. Callers cannot tell these apart.
rt::Task<std::optional<std::uint32_t>> probe_delay(std::string proxy, std::string url, std::uint16_t port,
                                                   std::string secret) {
  std::string path = fmt::format("/proxies/{}/delay?timeout=6000&url={}", proxy, encode_test_url(url));
  // The core is given 6000 ms for its test and this request 12000 ms, so the core's own verdict
  // normally arrives before the request is given up.
  auto op = controller_request(CoreController{port, std::move(secret)}, "GET", std::move(path), std::nullopt, 12000ms);
  auto r = co_await std::move(op);
  if (!r || r->status < 200 || r->status > 299) co_return std::nullopt;
  // Parsing without exceptions marks bad text as discarded, which the next line turns into an
  // empty result.
  auto v = Json::parse(r->body, nullptr, false);
  if (v.is_discarded() || !v.is_object() || !v.contains("delay")) co_return std::nullopt;
  const auto& d = v["delay"];
  if (!d.is_number_integer()) co_return std::nullopt;
  // The JSON library stores non-negative parsed integers as unsigned. They are read that way
  // because a value above the int64 range would change when read as signed.
  if (d.is_number_unsigned()) {
    auto u = d.get<std::uint64_t>();
    if (u > UINT32_MAX) co_return std::nullopt;
    co_return static_cast<std::uint32_t>(u);
  }
  auto i = d.get<std::int64_t>();
  if (i < 0 || i > UINT32_MAX) co_return std::nullopt;
  co_return static_cast<std::uint32_t>(i);
}

// ---- document text and route kinds ------------------------------------------------------
namespace {
// Writes object keys in byte order at every depth, so equal documents give equal text however they
// were built. {"b":1,"a":[2]} becomes {"a":[2],"b":1}, while the order inside arrays is kept.
void write_sorted(const Json& v, std::string& out) {
  if (v.is_object()) {
    std::vector<const std::string*> keys;
    // Pointers to the keys avoid copying them. They stay good because `v` is not changed while it
    // is written.
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    out.push_back('{');
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i) out.push_back(',');
      // The key goes through the JSON writer so that quotes and control characters in it are
      // escaped.
      out += Json(*keys[i]).dump();
      out.push_back(':');
      write_sorted(v.at(*keys[i]), out);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.push_back(',');
      write_sorted(v[i], out);
    }
    out.push_back(']');
  } else {
    out += v.dump();
  }
}
}  // namespace

std::string dump_sorted(const Json& v) {
  std::string out;
  write_sorted(v, out);
  return out;
}

// The match is exact, including letter case. A new route kind has to be added to this list, or its
// name will not be recognised.
std::optional<RouteKind> parse_route_kind(std::string_view text) {
  for (RouteKind k : {kReality, kRealityAlt, kAirport, kExitRelay})
    if (text == k) return k;
  return std::nullopt;
}

// Any kind not named above gets the label of the direct route, so a new kind needs its own line
// here to be told apart.
std::string_view route_label(std::string_view kind) {
  if (kind == kRealityAlt) return "备用协议（Shadowsocks 2022）";
  if (kind == kAirport) return "机场（经订阅节点到网关）";
  if (kind == kExitRelay) return "出口直连中转（不经过网关）";
  return "直接 Reality";
}

}  // namespace pexil::net
