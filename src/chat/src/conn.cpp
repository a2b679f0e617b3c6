// The per-machine connection cache, the program's install and the script runner.
#include <fmt/format.h>

#include "pexil/base/log.hpp"
#include "pexil/app/store.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/text.hpp"
#include "pexil/chat/chat.hpp"
#include "pexil/vm/guest.hpp"

namespace pexil::chat {

// Keeps one SSH connection per virtual machine id and runs the chat program inside the machine
// over it. A script run asks for the connection, which is reused until it has ended; otherwise a
// new one is opened, the program is installed over it, and only then is it stored in its slot. The
// slot map has its own lock, and each slot has a mutex that covers connecting, installing and
// dropping. The other helpers check session ids, put JSON into a stable text form for arguments
// and read JSON back line by line.
extern const std::string_view kProgram;

namespace {

using namespace std::chrono_literals;

// The digest is written last in the && chain, so a step that fails leaves it unmatched and the
// next install tries again. When the digest already matches, the input is still read to its end
// and dropped, so the sender can finish writing.
std::string install_line() {
  const auto& h = program_digest();
  return fmt::format(
      "f=\"$HOME/.pexil/chat/pexil-chat\"; "
      "if [ \"$(cat \"$f.sha\" 2>/dev/null)\" != {0} ]; then "
      "mkdir -p \"$HOME/.pexil/chat\" && chmod 700 \"$HOME/.pexil/chat\" && cat > \"$f.tmp\" && chmod 755 \"$f.tmp\" "
      "&& mv -f \"$f.tmp\" \"$f\" && echo {0} > \"$f.sha\" && echo installed; "
      "else cat > /dev/null; echo same; fi",
      h);
}

rt::Task<Status> install(VmConnection c) {
  auto line = install_line();
  std::optional<std::string> input(std::string{program_text()});
  PEXIL_CO_AWAIT(auto r, run_in_vm(std::move(c), std::move(line), std::move(input), 20s));
  if (r.status != 0) co_return fail("没能把对话组件放进虚拟机：" + last_lines(r.output, 3));
  // The shell line prints "installed" only when it replaced the program, and "same" otherwise.
  if (r.output.find("installed") != std::string::npos)
    log::info("chat", "对话组件已更新到虚拟机（" + program_digest() + "）");
  co_return Status{};
}

// The first output line of at least 5 bytes that begins with "PEXIL", else the last 3
// non-blank lines.
std::string failure_text(std::string_view out) {
  std::size_t at = 0;
  while (at < out.size()) {
    auto nl = out.find('\n', at);
    auto line = out.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= 5 && line.starts_with("PEXIL")) return text::clip(line, kMaxErrorText);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return last_lines(out, 3);
}

// Relies on nlohmann::json keeping object keys sorted; arrays keep their order.
// {"b":1,"a":[{"d":2,"c":3}]} becomes {"a":[{"c":3,"d":2}],"b":1}.
void sort_members(nlohmann::json& out, const json::Value& v) {
  if (v.is_object()) {
    out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) sort_members(out[it.key()], it.value());
  } else if (v.is_array()) {
    out = nlohmann::json::array();
    for (const auto& e : v) sort_members(out.emplace_back(), e);
  } else {
    out = nlohmann::json(v);
  }
}

}  // namespace

std::string_view program_text() { return kProgram; }

const std::string& program_digest() {
  static const std::string h = crypto::sha256_hex(kProgram).substr(0, 16);
  return h;
}

// Returns shared ownership, so the map's lock is released before the caller waits on the slot's
// mutex.
std::shared_ptr<Chat::ConnSlot> Chat::slot_of(const std::string& id) {
  auto slots = slots_.lock();
  auto& s = (*slots)[id];
  if (!s) s = std::make_shared<ConnSlot>();
  return s;
}

rt::Task<Result<VmConnection>> Chat::vm_connection(std::string id) {
  auto s = slot_of(id);
  // Held through connect and install: a second caller for the same id waits here and then finds
  // the stored connection, while other ids go on in their own slots.
  auto lk = co_await s->mu.lock();
  if (s->conn && !s->conn->ended()) co_return s->conn;
  s->conn.reset();
  auto job = [state = store_.state(), id] { return vm_ssh_info(state, id); };
  PEXIL_CO_AWAIT(auto info, rt::blocking(std::move(job)));
  if (info.password.empty()) co_return fail("这台虚拟机还没准备好，请先在控制台启动它");
  auto cid = id;
  PEXIL_CO_AWAIT(auto conn, connect_vm(connector_, std::move(cid), std::move(info.password), info.ssh_port));
  auto share = conn;
  auto st = co_await install(std::move(share));
  // The new connection is not in the slot yet, so it must be disconnected here; the slot stays
  // empty and the next call starts over.
  if (!st) {
    conn->disconnect();
    co_return std::unexpected(std::move(st).error());
  }
  s->conn = conn;
  co_return conn;
}

rt::Task<void> Chat::drop_vm_connection(std::string id) {
  auto s = slot_of(id);
  auto lk = co_await s->mu.lock();
  if (auto c = std::exchange(s->conn, nullptr)) c->disconnect();
}

rt::Task<Result<std::string>> Chat::run_script(std::string id, std::vector<std::string> args,
                                               std::optional<std::string> input, std::chrono::milliseconds limit) {
  PEXIL_CO_AWAIT(auto conn, vm_connection(std::move(id)));
  // The arguments are checked ids, numbers, names and X forms: nothing the shell reads.
  std::string line(kProgramPath);
  for (const auto& a : args) line += " " + a;
  auto command = line;
  PEXIL_CO_AWAIT(auto r, run_in_vm(std::move(conn), std::move(line), std::move(input), limit));
  // Checked before the status, so output that was cut is refused even when the command succeeded.
  PEXIL_CO_TRY(whole_output(r, command));
  if (r.status == 0) co_return std::move(r.output);
  co_return fail(failure_text(r.output));
}

Status check_session_id(std::string_view s) {
  bool ok = s.size() == 36;
  // Groups of 8-4-4-4-12 lower-case hex digits; upper case is refused.
  for (std::size_t i = 0; ok && i < s.size(); ++i) {
    char c = s[i];
    ok = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  if (!ok) return fail("会话编号不对");
  return {};
}

std::string compact_sorted(const json::Value& v) {
  nlohmann::json sorted;
  sort_members(sorted, v);
  // Indent -1 gives a single line, and invalid UTF-8 is replaced where dump would otherwise throw.
  return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_x_base64(const json::Value& v) { return "x" + vm::base64_encode(compact_sorted(v)); }

json::Value json_lines(std::string_view out) {
  auto arr = json::Value::array();
  std::size_t at = 0;
  while (at <= out.size()) {
    auto nl = out.find('\n', at);
    auto piece = out.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!text::trim(piece).empty()) {
      // A line that is not JSON is skipped without an error, so stray output does not spoil the
      // rest.
      if (auto v = json::parse(piece)) arr.push_back(std::move(*v));
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return arr;
}

}  // namespace pexil::chat
