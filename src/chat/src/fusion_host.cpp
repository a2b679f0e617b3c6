// Fusion windows on the host: the client's options, the loopback forwarder over the
// machine's SSH connection, the end-of-client task, the window watcher and the progress
// event; and the small pure helpers of the launch.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cmath>

#include "fusion_internal.hpp"
#include "io.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/text.hpp"
#include "pexil/hostx/threads.hpp"
#include "pexil/platform/input_method.hpp"
#include "pexil/platform/top_windows.hpp"
#include "pexil/vm/lifecycle.hpp"

namespace pexil::chat {

namespace {

using asio::experimental::as_tuple;
using Tcp = asio::ip::tcp;

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string app_label(std::string_view which) { return which == "claude" ? "Claude Desktop" : "终端"; }

std::string title_suffix(std::string_view name) {
  std::string out = " · ";
  std::size_t kept = 0;
  for (std::size_t i = 0; i < name.size() && kept < 40;) {
    char32_t cp = 0;
    std::size_t n = text::decode_utf8(name, i, cp);
    if (n == 0) n = 1;
    bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (!control) {
      out.append(name.substr(i, n));
      ++kept;
    }
    i += n;
  }
  return out;
}

std::string short_decimal(double v, int decimals) {
  auto s = fmt::format("{:.{}f}", v, decimals);
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

std::vector<std::string> xpra_args(std::string_view name, std::uint32_t scale, float host_scaling) {
  std::vector<std::string> a = {"--splash=no",       "--tray=no",           "--reconnect=no",
                                "--encoding=png",    "--encodings=rgb24,rgb32,png", "--quality=100",
                                "--min-quality=100", "--video-decoders=none", "--speaker=off",
                                "--microphone=off",  "--webcam=no",          "--printing=no",
                                "--file-transfer=no", "--open-files=no",     "--open-url=no",
                                "--notifications=no"};
  a.push_back(fmt::format("--border=#{:06X},{}", kFrameRgb, 3));
  a.push_back(fmt::format("--title=@title@{}", title_suffix(name)));
  if (scale > 1) a.push_back("--opengl=yes");
  double x = static_cast<double>(host_scaling) / static_cast<double>(scale == 0 ? 1 : scale);
  if (std::fabs(x - 1.0) > 0.001) a.push_back("--desktop-scaling=" + short_decimal(x, 3));
  return a;
}

std::vector<std::pair<std::string, std::string>> xpra_env() {
  // A maximised terminal keeps to whole character cells, so its window in the machine ends up
  // a few pixels smaller than the host window. The client centres it and fills the margin
  // (black unless told), and draws its border only over the machine's pixels: the frame would
  // show as a black band with a thin line of colour, none at all along the bottom. In the
  // frame colour, the margin and the border make one frame on every edge.
  auto part = [](int shift) { return short_decimal(static_cast<double>((kFrameRgb >> shift) & 0xFF) / 255.0, 4); };
  return {{"XPRA_PADDING_COLORS", fmt::format("{},{},{}", part(16), part(8), part(0))}};
}

std::string session_password() {
  // 56 characters: letters and digits without the look-alikes 0, O, o, 1, l and I.
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
  static_assert(kAlphabet.size() == 56);
  // Bytes of 224 and above are drawn again, so every character is equally likely.
  std::string out;
  while (out.size() < 32) {
    unsigned char b[64];
    crypto::random_bytes(b, sizeof b);
    for (unsigned char c : b) {
      if (c >= 224 || out.size() == 32) continue;
      out.push_back(kAlphabet[c % 56]);
    }
  }
  return out;
}

std::string exit_status_text(std::uint32_t code) {
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

std::map<std::string, std::string> parse_check(std::string_view output) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at <= output.size()) {
    auto nl = output.find('\n', at);
    auto line = output.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    auto eq = line.find('=');
    if (eq != std::string_view::npos)
      out[std::string(text::trim(line.substr(0, eq)))] = std::string(text::trim(line.substr(eq + 1)));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

namespace {

// A decimal number, optionally after "+", within `max`.
std::optional<std::uint64_t> plain_number(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

template <class F>
void each_line(std::string_view text, F&& fn) {
  std::size_t at = 0;
  while (at <= text.size()) {
    auto nl = text.find('\n', at);
    if (fn(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at))) return;
    if (nl == std::string_view::npos) return;
    at = nl + 1;
  }
}

}  // namespace

std::optional<std::uint16_t> parse_ensure_port(std::string_view output) {
  std::optional<std::uint16_t> port;
  each_line(output, [&](std::string_view line) {
    line = text::trim(line);
    if (!line.starts_with("port=")) return false;
    if (auto v = plain_number(line.substr(5), 65535)) port = static_cast<std::uint16_t>(*v);
    return true;  // the first one counts
  });
  return port;
}

std::string missing_command(std::string_view output) {
  std::string_view last;
  each_line(output, [&](std::string_view line) {
    if (!text::trim(line).empty()) last = text::trim(line);
    return false;
  });
  std::string_view head;
  for (std::string_view tail : {": command not found", ": not found"})
    if (ends_with(last, tail)) {
      head = last.substr(0, last.size() - tail.size());
      break;
    }
  const auto from = head.find_last_of(": /");
  auto name = from == std::string_view::npos ? head : head.substr(from + 1);
  return std::string(name);
}

bool log_shows_window(std::string_view log) {
  bool seen = false;
  each_line(log, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto at = line.find("running, ");
    if (at == std::string_view::npos) return false;
    auto rest = line.substr(at + 9);
    std::string_view num;
    if (ends_with(rest, " windows"))
      num = rest.substr(0, rest.size() - 8);
    else if (ends_with(rest, " window"))
      num = rest.substr(0, rest.size() - 7);
    else
      return false;
    auto v = plain_number(text::trim(num), 0xFFFFFFFFu);
    seen = v && *v > 0;
    return seen;
  });
  return seen;
}

stdfs::path fusion_dir() { return app::data_dir() / "fusion"; }

void fusion_progress(app::AppHandle& app, std::string_view id, std::string_view msg) {
  log::info("fusion", msg);
  json::Value p = json::Value::object();
  p["id"] = std::string(id);
  p["msg"] = std::string(msg);
  try {
    app.emit("fusion-progress", p);
  } catch (...) {  // a failed emit is not the launch's failure
  }
}

// ---------------------------------------------------------------------------------------
// The loopback forwarder.

namespace {

rt::Task<Result<hostx::ExecStream>> open_direct(VmConnection c, std::uint16_t port) {
  using R = Result<hostx::ExecStream>;
  auto init = [&](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    c->open_direct("127.0.0.1", port, [h](R r) {
      auto ex = asio::get_associated_executor(*h, rt::executor());
      asio::post(ex, [h, r = std::make_shared<R>(std::move(r))]() mutable { std::move (*h)(std::move(*r)); });
    });
  };
  auto r = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(std::move(init), asio::use_awaitable);
  co_return std::move(r);
}

template <class From, class To, class Shut>
rt::Task<void> copy_one_way(From& from, To& to, Shut shut_to) {
  std::vector<char> buf(8192);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec) break;
    }
    if (ec) break;
  }
  shut_to();  // end of data passed on; the other direction goes on
}

rt::Task<void> serve_connection(Tcp::socket sock, VmConnection conn, std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  auto stream = co_await open_direct(std::move(conn), port);
  if (!stream) {
    log::warn("fusion", "转发到虚拟机失败：" + stream.error().chain());
    co_return;
  }
  Desc d(co_await asio::this_coro::executor, stream->fd.release());
  auto up = copy_one_way(sock, d, [&] { ::shutdown(d.native_handle(), SHUT_WR); });
  auto down = copy_one_way(d, sock, [&] {
    asio::error_code ec;
    sock.shutdown(Tcp::socket::shutdown_send, ec);
  });
  auto both = std::move(up) && std::move(down);
  co_await std::move(both);
}

}  // namespace

rt::Task<void> direct_tcpip_forward(std::shared_ptr<Tcp::acceptor> listener, VmConnection conn, std::uint16_t port) {
  for (;;) {
    auto [ec, sock] = co_await listener->async_accept(as_tuple(asio::use_awaitable));
    if (ec) break;
    asio::error_code ignored;
    sock.set_option(Tcp::no_delay(true), ignored);
    rt::spawn(serve_connection(std::move(sock), conn, port));
  }
  asio::error_code ignored;
  listener->close(ignored);
}

// ---------------------------------------------------------------------------------------
// The end-of-client task.

namespace {

// Waits for the child's exit without holding a thread: its pidfd turns readable.
rt::Task<std::optional<proc::Output>> wait_child(proc::Child& child) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (fd >= 0) {
    Desc d(co_await asio::this_coro::executor, fd);
    auto [ec] = co_await d.async_wait(Desc::wait_read, as_tuple(asio::use_awaitable));
    (void)ec;
  }
  // Without a pidfd (or once it says the child ended) the blocking wait is short or needed.
  auto reap = [&child] { return child.wait(); };
  auto out = co_await rt::blocking(std::move(reap));
  if (!out) co_return std::nullopt;
  co_return std::move(*out);
}

}  // namespace

rt::Task<void> forward_task(ClientEnd end) {
  auto out = co_await wait_child(end.child);
  std::string status;
  if (out) {
    auto code = out->exit_code >= 0 ? static_cast<std::uint32_t>(out->exit_code)
                                     : static_cast<std::uint32_t>(128 + out->signal);
    status = exit_status_text(code);
  }
  end.report->set(status);
  if (end.listener) {
    auto l = end.listener;
    asio::post(l->get_executor(), [l] {
      asio::error_code ec;
      l->close(ec);
    });
  }
  end.conn.reset();
  std::error_code ec;
  stdfs::remove(end.password_file, ec);
  end.clients->forget(end.id, end.which, end.pid);
  log::info("fusion", fmt::format("融合模式窗口已关闭（{}，{}）", end.label, status));
}

// ---------------------------------------------------------------------------------------
// Windows.

bool find_window_with_suffix(std::string_view suffix) {
  auto ws = platform::TopWindows::open();
  if (!ws) return false;
  for (const auto& w : ws->shown())
    if (!w.title.empty() && ends_with(w.title, suffix)) return true;
  return false;
}

void start_window_watch(const hostx::Threads& threads, std::shared_ptr<const vm::FusionClients> clients,
                        std::string suffix, std::uint32_t pid) {
  auto watch = [suffix = std::move(suffix), pid, threads, clients = std::move(clients)] {
    // The frame colour is the client's own: Xpra draws its border inside each window, where a
    // window manager's frame cannot hide it.
    auto ws = platform::TopWindows::open();
    auto im = platform::HostInputMethod::open();
    for (std::uint64_t n = 0; !threads.quitting(); ++n) {
      if (!clients->recorded(pid)) return;
      // The session in the machine has an input method of its own: the host's stays closed
      // while a window of the session is in front.
      if (ws && im) {
        auto front = ws->foreground();
        if (front && (front->pid == pid || (!front->title.empty() && ends_with(front->title, suffix))))
          im->close_if_open();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  (void)threads.start(std::move(watch));
}

}  // namespace pexil::chat
