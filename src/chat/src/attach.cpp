// Attach streaming: one live attach channel per session, its output pump with batches and the
// read cursor that makes a later attach replay exactly what the client has not received.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/text.hpp"
#include "pexil/chat/chat.hpp"
#include "attach_internal.hpp"

namespace pexil::chat {

namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using Key = std::pair<std::string, std::string>;

// These notes are searched for as raw text, space after the colon included, so a line written as
// "event":"run" would not match. The search spares ordinary lines a JSON parse; run and exit notes
// are then parsed, while the detached note is taken on the match alone.
constexpr std::string_view kRunNote = "\"event\": \"run\"";
constexpr std::string_view kDetachedNote = "\"event\": \"detached\"";
constexpr std::string_view kExitNote = "\"event\": \"exit\"";

// Reads the channel until it ends, feeding the batcher and emitting batches. The caller passes
// `hold`, already locked on the entry's `running` mutex; it is released as the last step, which is
// what `end_entry` waits for.
rt::Task<void> pump_output(AttachTable& table, ReadCursors& cursors, SinkPtr sink, std::shared_ptr<Desc> in,
                           std::shared_ptr<std::atomic<bool>> alive, std::uint64_t generation, std::string id,
                           std::string sid, std::shared_ptr<rt::AsyncMutex> running, rt::AsyncLock hold) {
  using namespace asio::experimental::awaitable_operators;
  LineBatcher batcher(cursors, id, sid);
  std::vector<char> buf(1 << 16);
  auto last = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Readiness can be reported with nothing left to read; in non-blocking mode the read then gives
  // would_block instead of stalling the thread.
  in->non_blocking(true);
  for (;;) {
    // Waiting for readiness (never a read) is what races the tick: a cancelled wait loses no
    // bytes, a cancelled read could.
    if (batcher.empty()) {
      // An empty batch has nothing to flush, so no timer runs and a quiet session causes no
      // wakeups.
      co_await in->async_wait(Desc::wait_read, as_tuple(asio::use_awaitable));
    } else {
      timer.expires_at(last + kBatchEvery);
      auto ready = in->async_wait(Desc::wait_read, as_tuple(asio::use_awaitable));
      auto tick = timer.async_wait(as_tuple(asio::use_awaitable));
      auto race = std::move(ready) || std::move(tick);
      auto r = co_await std::move(race);
      if (r.index() == 1) {
        emit_chat_ev(*sink, id, sid, batcher.take(), false);
        last = std::chrono::steady_clock::now();
        continue;
      }
    }
    asio::error_code ec;
    std::size_t n = in->read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    // A full batch goes out without waiting for the tick. The bytes are fed before `ec` is looked
    // at.
    if (n > 0 && batcher.feed(std::string_view(buf.data(), n))) {
      emit_chat_ev(*sink, id, sid, batcher.take(), false);
      last = std::chrono::steady_clock::now();
    }
    // End of input arrives here as an error too. Complete lines still in the batcher go out with
    // the final emit below; a line without its newline was not counted in the cursor, so the next
    // attach asks for it again.
    if (ec) break;
    if (batcher.empty()) last = std::chrono::steady_clock::now();
  }
  // This comes after the last feed, so a false `alive` also means the cursor is final. It comes
  // before the end event, so a page that attaches again on that event is not told the session is
  // still attached.
  alive->store(false);
  emit_chat_ev(*sink, id, sid, batcher.take(), true);
  {
    // A new attach may have replaced the dead entry meanwhile. If pump 3 ends after generation 4
    // went in under the same key, the numbers differ and the new entry stays.
    auto map = co_await table.entries.lock();
    auto it = map->find(Key{id, sid});
    if (it != map->end() && it->second.generation == generation) map->erase(it);
  }
  hold.release();
  (void)running;
}

// Ends an entry's channel and waits until its pump has counted every line it read, so the
// cursor is final before anyone attaches again. The map's lock is not held.
rt::Task<void> end_entry(AttachEntry e) {
  // The pump reads through a separate descriptor of the same socket, so closing the writer would
  // not wake it. A shutdown acts on the socket itself and ends the pump's read.
  if (e.writer) {
    // End of input, then the channel goes: `attach` in the machine ends, the session goes on.
    int fd = e.writer->native_handle();
    ::shutdown(fd, SHUT_WR);
    ::shutdown(fd, SHUT_RDWR);
  }
  // The pump takes the map's lock to remove its entry before it releases `running`; a caller
  // waiting here with that lock held would deadlock with it.
  if (e.running) {
    auto wait = co_await e.running->lock();
  }
}

// Reduces a run id to ASCII letters and digits, so it stays one plain word on the command line:
// "a-1;b" becomes "a1b". An empty result becomes "none", as otherwise the offset after it would
// slide into its place.
std::string keep_alnum(std::string_view run) {
  std::string out;
  for (char c : run)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out += c;
  return out.empty() ? std::string("none") : out;
}

// Has three outcomes: no value when the limit passed first, otherwise a result holding either the
// open channel or the request's own error. When the timer wins, the request is cancelled.
rt::Task<std::optional<Result<hostx::ExecStream>>> request_within(VmConnection conn, std::string line,
                                                                  std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto req = exec_channel(std::move(conn), std::move(line), false);
  auto timer = clock().sleep(limit);
  auto race = std::move(req) || std::move(timer);
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// Opens the attach channel under the map's lock; none when the session is attached already.
rt::Task<Result<bool>> open_attach(AttachTable& table, ReadCursors& cursors, std::chrono::milliseconds limit,
                                   SinkPtr sink, VmConnection conn, std::string id, std::string sid) {
  using namespace asio::experimental::awaitable_operators;
  auto map = co_await table.entries.lock();
  Key key{id, sid};
  // A live entry gives false, which `attach_session` treats as success. A dead one is removed
  // without waiting for its pump, whose cursor is final once `alive` is false.
  if (auto it = map->find(key); it != map->end()) {
    if (it->second.alive->load()) co_return false;
    map->erase(it);
  }
  // With no cursor the command asks for "none 0"; with run "ab12" read up to byte 340 it ends in
  // "ab12 340".
  ReadCursor cur = cursors.get(id, sid).value_or(ReadCursor{});
  auto line = fmt::format("{} attach {} {} {}", kProgramPath, sid, keep_alnum(cur.run), cur.offset);
  // The limit covers the channel request only: the connection was made under its own limits.
  auto req = request_within(std::move(conn), std::move(line), limit);
  auto r = co_await on_strand(std::move(req));
  // The code sets a timeout apart from a refused channel: `attach_session` drops the connection
  // for this one only.
  if (!r) co_return fail_coded(kAttachTimeoutCode, "连接虚拟机超时");
  auto stream = std::move(*r);
  if (!stream) co_return std::unexpected(std::move(stream).error());
  int fd = stream->fd.release();
  // Reader and writer each own a descriptor and close it on their own, so the pump can end while a
  // send still holds the writer. If `dup` fails, the entry has no writer and `send_line` will not
  // write to it.
  int wfd = ::dup(fd);
  auto in = std::make_shared<Desc>(rt::executor(), fd);
  AttachEntry e;
  if (wfd >= 0) e.writer = std::make_shared<Desc>(rt::executor(), wfd);
  e.alive = std::make_shared<std::atomic<bool>>(true);
  e.generation = ++table.generation;
  e.running = std::make_shared<rt::AsyncMutex>();
  // Nobody else has seen this new mutex, so the lock succeeds and `hold` can be dereferenced
  // below.
  auto hold = e.running->try_lock();
  auto alive = e.alive;
  auto gen = e.generation;
  auto running = e.running;
  // The map's lock is still held, so a pump that ends at once cannot look for its entry before it
  // is in.
  map->insert_or_assign(key, std::move(e));
  rt::spawn(on_strand(pump_output(table, cursors, std::move(sink), std::move(in), std::move(alive), gen, id, sid,
                                  std::move(running), std::move(*hold))));
  co_return true;
}

// The descriptor and text are taken by value and live in this coroutine until the write is over.
// `timed_out` is a reference, so the caller must await the result before that variable goes away.
rt::Task<bool> write_within(std::shared_ptr<Desc> w, std::string text, std::chrono::milliseconds limit, bool& timed_out) {
  using namespace asio::experimental::awaitable_operators;
  auto write = asio::async_write(*w, asio::buffer(text), as_tuple(asio::use_awaitable));
  auto timer = clock().sleep(limit);
  auto race = std::move(write) || std::move(timer);
  auto r = co_await std::move(race);
  // A timeout is told apart from a write error because `send_line` replaces the whole connection
  // for it. Part of the text may already have been sent.
  if (r.index() == 1) {
    timed_out = true;
    co_return false;
  }
  auto [ec, n] = std::get<0>(r);
  co_return !ec && n == text.size();
}

}  // namespace

std::optional<ReadCursor> ReadCursors::get(std::string_view id, std::string_view sid) const {
  auto table = table_.lock();
  auto it = table->find(Key{std::string(id), std::string(sid)});
  if (it == table->end()) return std::nullopt;
  return it->second;
}

void ReadCursors::forget(std::string_view id, std::string_view sid) {
  table_.lock()->erase(Key{std::string(id), std::string(sid)});
}

// Runs `fn` with the table locked and creates an empty cursor on first use. `fn` should be short
// and must not call back into the cursors.
void ReadCursors::change(std::string_view id, std::string_view sid, const std::function<void(ReadCursor&)>& fn) {
  auto table = table_.lock();
  fn((*table)[Key{std::string(id), std::string(sid)}]);
}

// True just the first time an end is seen for this machine, session and run. `forget` does not
// clear this record, so an exit note replayed after a reset is not logged twice.
bool ReadCursors::first_end(std::string_view id, std::string_view sid, std::string_view run) {
  return ends_logged_.lock()->insert(fmt::format("{}/{}/{}", id, sid, run)).second;
}

namespace {

// A session's end with a failure, as the machine's note says it: the page shows its words,
// and says the activity log has the details.
void log_failed_end(std::string_view sid, const json::Value& note) {
  auto text_of = [&](const char* k) {
    return note.contains(k) && note[k].is_string() ? note[k].get<std::string>() : std::string();
  };
  // The caller only matched a piece of text, which a chat message could also contain; the parsed
  // type and event settle it.
  if (!note.is_object() || text_of("type") != "pexil" || text_of("event") != "exit") return;
  // A missing or non-integer code counts as 0, so nothing is logged for it.
  const auto code = note.contains("code") && note["code"].is_number_integer() ? note["code"].get<std::int64_t>() : 0;
  if (code == 0 || (note.contains("stopped") && note["stopped"].is_boolean() && note["stopped"].get<bool>())) return;
  // The machine's own line: the last one its program wrote to the error output, else the
  // chat component's coded line.
  std::string line;
  if (note.contains("stderr") && note["stderr"].is_string()) {
    // Walks back from the end past blank lines: "boom\nfailed: x\n\n" gives two empty pieces, then
    // "failed: x".
    for (auto rest = std::string_view(note["stderr"].get_ref<const std::string&>()); !rest.empty();) {
      auto nl = rest.rfind('\n');
      auto last = text::trim(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
      if (!last.empty()) {
        line = std::string(last);
        break;
      }
      if (nl == std::string_view::npos) break;
      rest = rest.substr(0, nl);
    }
  }
  if (line.empty()) line = text_of("error");
  if (line.empty()) line = "（没有输出）";
  // The first part of the session id: a whole one is hidden in the log.
  log::warn("chat", fmt::format("会话 {} 出错结束，退出码 {}：{}", sid.substr(0, 8), code, line));
}

}  // namespace

// Splits a chunk into lines and keeps an unfinished one for the next call: "ab\ncd" then "e\n"
// gives "ab" and "cde". Returns true when the batch should go out now; the test comes after the
// whole chunk, so a batch can exceed the limit by many lines.
bool LineBatcher::feed(std::string_view chunk) {
  std::size_t at = 0;
  while (at < chunk.size()) {
    auto nl = chunk.find('\n', at);
    auto part = chunk.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    line_bytes_ += part.size();
    // Lines from the machine are bounded: past the limit the rest is only counted.
    if (line_.size() < max_) line_.append(part.substr(0, max_ - line_.size()));
    if (nl == std::string_view::npos) break;
    line_done();
    at = nl + 1;
  }
  return batch_.size() > kBatchLines;
}

// Counts a finished line in the cursor first, then decides whether to show it. Blank lines are
// counted though not shown, as the offset must match the bytes received.
void LineBatcher::line_done() {
  auto raw = std::exchange(line_, {});
  auto n = std::exchange(line_bytes_, 0);
  bool cut = n > raw.size();
  bool detached = false;
  std::string run;
  // A run note starts a new cursor at 0 and is then counted itself: a 40-byte note leaves the
  // offset at 41, newline included. `n` is the full length, so a cut line moves the offset by all
  // its bytes. The detached note does not move it.
  cursors_.change(id_, sid_, [&](ReadCursor& cur) {
    if (!cut && raw.find(kRunNote) != std::string::npos) {
      if (auto v = json::parse(raw); v && v->is_object() && v->contains("run") && (*v)["run"].is_string())
        cur = ReadCursor{(*v)["run"].get<std::string>(), 0};
    }
    detached = !cut && raw.find(kDetachedNote) != std::string::npos;
    if (!detached) cur.offset += n + 1;
    run = cur.run;
  });
  if (!cut && raw.find(kExitNote) != std::string::npos) {
    if (auto v = json::parse(raw); v && v->is_object() && cursors_.first_end(id_, sid_, run)) log_failed_end(sid_, *v);
  }
  if (detached || text::trim(raw).empty()) return;
  // Conversion follows the counting because it can change the length. It is needed as the cut may
  // fall inside a multi-byte character.
  auto line = text::to_utf8_lossy(raw);
  if (cut) line += fmt::format(" …（这一行太长，只留了前 {} 字节，共 {} 字节）", raw.size(), n);
  batch_.push_back(std::move(line));
}

void emit_chat_ev(const Sink& sink, std::string_view id, std::string_view sid, std::vector<std::string> lines, bool end) {
  if (!sink.app) return;
  json::Value ev = json::Value::object();
  ev["vm"] = std::string(id);
  ev["sid"] = std::string(sid);
  ev["lines"] = std::move(lines);
  ev["end"] = end;
  // An exception let through here would end the pump before it removed its entry and released
  // `running`.
  try {
    sink.app->emit("chat-ev", ev);
  } catch (...) {
  }
}

rt::Task<Status> Chat::attach_session(SinkPtr sink, std::string id, std::string sid) {
  if (auto ok = check_session_id(sid); !ok) co_return ok;
  {
    // An early look that saves connecting when the session is already attached. The lock is given
    // up afterwards, so `open_attach` has to check again.
    auto map = co_await attachments_->entries.lock();
    auto it = map->find(Key{id, sid});
    if (it != map->end() && it->second.alive->load()) co_return Status{};
  }
  // The connection is made (or found) before the map's lock is taken: a slow machine's login
  // holds up no other session's send or attach.
  auto cid = id;
  PEXIL_CO_AWAIT(auto conn, vm_connection(std::move(cid)));
  auto oid = id;
  auto osid = sid;
  auto r = co_await open_attach(*attachments_, cursors_, timing_.attach_limit, std::move(sink), std::move(conn),
                                std::move(oid), std::move(osid));
  if (!r) {
    // The timed-out connection is dropped so that the next attempt makes a new one; this call
    // still returns the error.
    if (r.error().code() == kAttachTimeoutCode) {
      auto did = id;
      co_await drop_vm_connection(std::move(did));
      log::warn("chat", "连接会话输出超时，换一条新的 ssh 连接");
    }
    co_return std::unexpected(std::move(r).error());
  }
  co_return Status{};
}

// Takes the entry out under the lock and ends it after the lock is released. The read cursor
// stays, so a later attach goes on from there.
rt::Task<void> Chat::close_attach(std::string id, std::string sid) {
  std::optional<AttachEntry> e;
  {
    auto map = co_await attachments_->entries.lock();
    auto it = map->find(Key{id, sid});
    if (it == map->end()) co_return;
    e = std::move(it->second);
    map->erase(it);
  }
  co_await end_entry(std::move(*e));
}

// Tries the write at most twice. Without a live channel, or after a failed write, the first round
// ends by attaching anew and the second writes to that channel.
rt::Task<Status> Chat::send_line(SinkPtr sink, std::string id, std::string sid, std::string text) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool timed_out = false;
    {
      auto map = co_await attachments_->entries.lock();
      auto it = map->find(Key{id, sid});
      if (it != map->end() && it->second.alive->load() && it->second.writer) {
        auto w = it->second.writer;
        // A copy, as the second round needs the text again.
        auto t = text;
        auto write = write_within(std::move(w), std::move(t), timing_.send_limit, timed_out);
        bool ok = co_await on_strand(std::move(write));
        if (ok) co_return Status{};
      }
    }
    if (timed_out) {
      auto did = id;
      co_await drop_vm_connection(std::move(did));
      log::warn("chat", "给会话发消息超时，换一条新的 ssh 连接");
    }
    if (attempt == 1) break;
    std::optional<AttachEntry> old;
    {
      // The old entry must go first: its `alive` may still be true, and `attach_session` would
      // then return success without opening a channel. Ending it below also makes the cursor
      // final, so the new attach does not replay lines already shown.
      auto map = co_await attachments_->entries.lock();
      if (auto it = map->find(Key{id, sid}); it != map->end()) {
        old = std::move(it->second);
        map->erase(it);
      }
    }
    if (old) co_await end_entry(std::move(*old));
    auto s = sink;
    auto aid = id;
    auto asid = sid;
    auto st = co_await attach_session(std::move(s), std::move(aid), std::move(asid));
    if (!st) co_return st;
  }
  co_return fail("发不出去：和虚拟机的连接断了");
}

}  // namespace pexil::chat
