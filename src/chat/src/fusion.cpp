// The machine's SSH connection as vmuser: one client with the host bridge and the LAN
// tunnels (hostx::VmConnection), served on its own thread and shared by the chat's tasks.
#include <sys/socket.h>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/text.hpp"
#include "pexil/chat/chat.hpp"
#include "pexil/hostx/session.hpp"
#include "io.hpp"

namespace pexil::chat {

namespace {

using asio::experimental::as_tuple;

// Coded: the page words them by their codes, and the attach tells its own timeout by its code.
constexpr hostx::ConnectTexts kChatTexts{"VM_CONN_TIMEOUT|连接虚拟机超时",
                                         "VM_LOGIN_REFUSED|虚拟机没让登录，可能刚开机还没准备好，请稍后再试",
                                         "VM_UNREACHABLE|连不上虚拟机：", "VM_HOST_KEY_CHANGED"};

// Splits output into lines for a callback: "\n" or "\r" ends one, empty ones are skipped, an
// unfinished last line is not handed on. A line keeps its first kMaxErrorText bytes.
struct LineSplit {
  LineFn fn;
  std::string part;
  void feed(std::string_view data) {
    if (!fn) return;
    for (char ch : data) {
      if (ch == '\n' || ch == '\r') {
        if (!part.empty()) fn(text::to_utf8_lossy(part));
        part.clear();
      } else if (part.size() < kMaxErrorText) {
        part.push_back(ch);
      }
    }
  }
};

// The command's output as it comes: the first kMaxOutput bytes kept, every byte counted.
struct Collected {
  std::string kept;
  std::uint64_t bytes = 0;
};

rt::Task<void> read_all(Desc& d, Collected& out, LineSplit& lines) {
  // Large reads: a command's output can be long and every read is a wake-up of this thread.
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
    if (n > 0) {
      std::string_view got(buf.data(), n);
      out.bytes += n;
      if (out.kept.size() < kMaxOutput) out.kept.append(got.substr(0, kMaxOutput - out.kept.size()));
      lines.feed(got);
    }
    if (ec) co_return;
  }
}

rt::Task<void> write_all(Desc& d, const std::string& input, std::optional<std::string>& err) {
  if (!input.empty()) {
    auto [ec, n] = co_await asio::async_write(d, asio::buffer(input), as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      err = ec.message();
      co_return;
    }
  }
  // End of input, also with none, so a command that reads its input sees it end at once.
  ::shutdown(d.native_handle(), SHUT_WR);
}

rt::Task<void> write_then_read(Desc& d, const std::string& input, std::optional<std::string>& err, Collected& out,
                               LineSplit& lines) {
  using namespace asio::experimental::awaitable_operators;
  auto w = write_all(d, input, err);
  auto r = read_all(d, out, lines);
  auto both = std::move(w) && std::move(r);
  co_await std::move(both);
}

// True when the command ended within the limit.
rt::Task<bool> run_within(Desc& d, const std::string& input, std::optional<std::string>& err, Collected& out,
                          LineSplit& lines, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto io = write_then_read(d, input, err, out, lines);
  auto timer = clock().sleep(limit);
  auto race = std::move(io) || std::move(timer);
  auto r = co_await std::move(race);
  co_return r.index() == 0;
}

}  // namespace

Result<VmSshInfo> vm_ssh_info(const app::State& state, std::string_view id) {
  const auto* vm = app::find_vm(state.vms, id);
  if (!vm) return fail_coded("NO_VM", "找不到这台虚拟机");
  VmSshInfo i;
  i.name = vm->name;
  i.machine = vm->machine;
  i.password = hostx::vm_password(state, id);
  i.share_dir = vm->share_dir;
  i.ssh_port = vm->ssh_port;
  return i;
}

rt::Task<Result<VmConnection>> connect_vm(const hostx::Connector& connector, std::string id, std::string password,
                                          std::uint16_t port) {
  hostx::VmConnInfo info;
  info.password = std::move(password);
  info.ssh_port = port;
  // Blocking for at most the connect limit (TCP, handshake and login alike).
  auto job = [&connector, id, info = std::move(info)] { return connector.connect(id, info, nullptr, kChatTexts); };
  auto c = co_await hostx::on_thread(connector.threads(), std::move(job));
  if (!c) co_return std::unexpected(std::move(c).error());
  co_return connector.serve(std::move(*c));
}

rt::Task<Result<hostx::ExecStream>> exec_channel(VmConnection c, std::string command, bool merge_stderr) {
  using R = Result<hostx::ExecStream>;
  auto init = [&](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    c->open_exec(std::move(command), merge_stderr, [h](R r) {
      auto ex = asio::get_associated_executor(*h, rt::executor());
      asio::post(ex, [h, r = std::make_shared<R>(std::move(r))]() mutable { std::move (*h)(std::move(*r)); });
    });
  };
  auto r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(init), asio::use_awaitable);
  co_return std::move(r);
}

rt::Task<Result<RunOutput>> run_in_vm(VmConnection c, std::string command, std::optional<std::string> input,
                                      std::chrono::milliseconds limit, LineFn on_line) {
  using namespace asio::experimental::awaitable_operators;
  auto cmd = command;
  PEXIL_CO_AWAIT(auto stream, exec_channel(std::move(c), std::move(cmd), true));
  Desc d(rt::executor(), stream.fd.release());
  std::string in = input.value_or(std::string());
  std::optional<std::string> err;
  Collected out;
  LineSplit lines{std::move(on_line), {}};
  // The limit also covers writing the input: a command that never reads it cannot hang us.
  auto run = run_within(d, in, err, out, lines, limit);
  bool ended = co_await on_strand(std::move(run));
  if (!ended) {
    // Letting the stream go lets the channel go; the connection stays.
    co_return fail("虚拟机里的命令超时（" + command + "）");
  }
  if (err) co_return fail(*err);
  // The stream's end is the channel's only when the machine ended it after its last byte;
  // else the connection went on the way and the output is short.
  if (!stream.end->complete())
    co_return fail_coded("VM_RUN_SHORT", "和虚拟机的 ssh 连接断了，命令的输出没有收全（" + command + "）");
  RunOutput o;
  o.status = stream.end->get().value_or(255u);
  o.bytes = out.bytes;
  const auto kept = out.kept.size();
  o.cut = out.bytes > kept;
  o.output = text::valid_utf8(out.kept) ? std::move(out.kept) : text::to_utf8_lossy(out.kept);
  if (o.cut) o.output += fmt::format("\n…（输出太长，只留了前 {} 字节，共 {} 字节）", kept, out.bytes);
  co_return o;
}

Status whole_output(const RunOutput& r, std::string_view command) {
  if (!r.cut) return {};
  return fail_coded("VM_RUN_LONG", fmt::format("虚拟机里的对话组件输出太多（{} 字节，超过 {} MB），没有用它（{}）",
                                               r.bytes, kMaxOutput >> 20, command));
}

std::string last_lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> keep;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto nl = text.find('\n', at);
    auto line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::trim_unicode(line).empty()) keep.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::string out;
  for (std::size_t i = keep.size() > n ? keep.size() - n : 0; i < keep.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += keep[i];
  }
  return text::clip(out, kMaxErrorText);
}

}  // namespace pexil::chat
