// pexil-headless: the application without window or tray, for browser and black-box
// tests. It serves the embedded front end and the command bridge on 127.0.0.1:
//
//   pexil-headless [--port N] [--after-update]   (port 0 or absent: a free port)
//   ready:  one stdout line "PEXIL_HEADLESS http://127.0.0.1:<port>/ <token>"
//   POST /invoke   Authorization: Bearer <token>, body {"cmd": name, "args": {...}}
//                  → 200 {"ok": value} or {"err": "error string"}; 401 without the token
//   GET /events?token=<token>   text/event-stream, "event: <name>" + "data: <json>"
//   GET /<path>?token=<token>   the front end ("/" is index.html); the first such load
//                  sets a cookie that admits the page's further loads
//
// Window, tray and notification calls act on a recorded stand-in window and are written
// to stderr as "PEXIL_HEADLESS_CALL <call> <detail>".
//
// External page windows (an authorisation page) are not loaded; their opening is written as
// "PEXIL_HEADLESS_CALL external_open <label> <url>" and a test plays the page's side:
//   POST /window   Authorization: Bearer <token>, body {"label", "op", "url"}
//                  op "navigate" (→ {"blocked": bool}), "load" (a page-load event) or "close"
//                  (the user closes it) → 200, or 404 when no such window is open
//
// Any account on the computer can connect: a request is judged on its head (Host, method,
// token, length) and a refusal ends the connection before any body is read; bodies above
// 64 MiB get 413. A connection has 5 s for its first head, at most 64 are waiting to show the
// token (a newer one ends the oldest), and the owner's kept-alive ones are closed after 60 s
// without a request.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "pexil/app/app_state.hpp"
#include "pexil/lib/lib.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/env.hpp"
#include "pexil/shell/assets.hpp"
#include "pexil/shell/http.hpp"
#include "pexil/shell/shell.hpp"
#include "pexil/shell/window_calls.hpp"
#include "pexil/lib/root.hpp"
#include "pexil/lib/core.hpp"
#include "pexil/dispatch/dispatch.hpp"

namespace pexil::shell {

namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

constexpr std::string_view kCookieName = "pexil_token";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr auto kShutdownGrace = std::chrono::seconds(2);
// Anyone on this computer can connect; only the owner has the token. Connections that have
// not shown it yet are few and short-lived: a new one beyond the cap ends the oldest of them,
// so a flood of idle connections never keeps the owner's next one waiting, and never takes
// the descriptors the host needs.
constexpr std::size_t kMaxStrangers = 64;
// A head comes at once from a real client; a peer that sends none, or too slowly, goes.
constexpr auto kHeadTime = std::chrono::seconds(5);
// The owner's kept-alive connection waits this long for its next request.
constexpr auto kIdleTime = std::chrono::seconds(60);
// A body's time: a base and a floor on its speed (the owner's page sends it at once).
constexpr auto kBodyTime = std::chrono::seconds(10);
constexpr std::size_t kBodyBytesPerSecond = 1u << 20;
// Out of descriptors with no stranger to let go: the next accept waits, longer each time.
constexpr auto kAcceptPauseMin = std::chrono::milliseconds(5);
constexpr auto kAcceptPauseMax = std::chrono::milliseconds(500);

struct Reply {
  bool ok = false;
  json::Value value;
};

// One accepted connection. `deadline` ends it when it expires; a stranger (no token shown
// yet) has its place in the host's list of strangers.
struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)), deadline(sock.get_executor()) {}
  tcp::socket sock;
  asio::steady_timer deadline;
  std::optional<std::list<std::shared_ptr<Conn>>::iterator> stranger;

  void close() {
    asio::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    deadline.cancel();
  }
};

struct SseClient {
  explicit SseClient(asio::io_context& io) : signal(io) {}
  std::deque<std::string> queue;
  asio::steady_timer signal;
  bool closed = false;
};

class Host;

class HeadlessApp final : public app::AppHandle, public WindowOps {
 public:
  explicit HeadlessApp(Host& host) : host_(host) {}

  void emit(std::string_view event, const json::Value& payload) override;
  bool has_main_window() override { return true; }
  void window_show() override { set(visible_, true, "window_show"); }
  void window_hide() override { set(visible_, false, "window_hide"); }
  void window_unminimize() override { set(minimized_, false, "window_unminimize"); }
  void window_minimize() override { set(minimized_, true, "window_minimize"); }
  void window_focus() override { set(focused_, true, "window_focus"); }
  bool window_is_focused() override { return focused_.load() && visible_.load() && !minimized_.load(); }
  std::optional<bool> window_is_visible() override { return visible_.load(); }
  std::optional<bool> window_is_minimized() override { return minimized_.load(); }
  void window_set_title(std::string_view title) override { record("window_set_title", title); }
  void window_request_attention(bool on) override { record("window_request_attention", on ? "1" : "0"); }
  void tray_set_menu(const std::vector<app::TrayItem>& items) override {
    std::string d;
    for (const auto& it : items) d += fmt::format("{}{}|{}", d.empty() ? "" : ",", it.id, it.label);
    record("tray_set_menu", d);
  }
  void tray_set_tooltip(std::string_view tip) override { record("tray_set_tooltip", tip); }
  bool tray_available() override { return true; }  // the recorded stand-in tray
  Status notify(std::string_view title, std::string_view body, bool sound) override {
    record("notify", fmt::format("{}|{}|{}", title, body, sound));
    return {};
  }
  void exit(int code) override;
  void run_on_main(std::function<void()> fn) override;

  void minimize() override { window_minimize(); }
  void toggle_maximize() override { set(maximized_, !maximized_.load(), "window_toggle_maximize"); }
  bool is_maximized() override { return maximized_.load(); }
  void start_dragging() override { record("window_start_dragging", ""); }
  void request_close() override;
  void set_theme(std::optional<std::string> theme) override { record("window_set_theme", theme.value_or("none")); }
  void set_zoom(double factor) override { record("webview_set_zoom", fmt::format("{}", factor)); }

  Status open_external(app::ExternalPage page) override {
    const auto said = page.label + " " + page.url;
    std::optional<app::ExternalPage> old;
    {
      std::lock_guard<std::mutex> l(windows_mu_);
      if (auto it = windows_.find(page.label); it != windows_.end()) old = std::move(it->second);
      auto label = page.label;
      windows_.insert_or_assign(std::move(label), std::move(page));
    }
    if (old && old->on_destroyed) old->on_destroyed();
    // Told once the window is there: whoever plays the page's side finds it.
    record("external_open", said);
    return {};
  }
  bool has_window(std::string_view label) override {
    std::lock_guard<std::mutex> l(windows_mu_);
    return windows_.contains(std::string(label));
  }
  Status close_window(std::string_view label) override {
    auto page = take_window(label);
    if (!page) return {};
    if (page->on_destroyed) page->on_destroyed();
    record("external_close", label);
    return {};
  }
  // The page's side of an external window: a navigation ("navigate", true when blocked), a
  // page-load event ("load") or the user closing it ("close"). None: no such window.
  std::optional<bool> external_event(const std::string& label, const std::string& op, const std::string& url) {
    if (op == "close") {
      if (!has_window(label)) return std::nullopt;
      (void)close_window(label);
      return false;
    }
    std::function<bool(const std::string&)> nav;
    std::function<void(const std::string&)> load;
    {
      std::lock_guard<std::mutex> l(windows_mu_);
      auto it = windows_.find(label);
      if (it == windows_.end()) return std::nullopt;
      nav = it->second.on_navigate;
      load = it->second.on_load;
    }
    if (op == "navigate") return nav && nav(url);
    if (load) load(url);
    return false;
  }

 private:
  std::optional<app::ExternalPage> take_window(std::string_view label) {
    std::lock_guard<std::mutex> l(windows_mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::nullopt;
    auto page = std::move(it->second);
    windows_.erase(it);
    return page;
  }

  void set(std::atomic<bool>& flag, bool v, std::string_view what) {
    flag.store(v);
    record(what, "");
  }
  void record(std::string_view what, std::string_view detail) {
    std::lock_guard<std::mutex> l(mu_);
    std::fprintf(stderr, "PEXIL_HEADLESS_CALL %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::fflush(stderr);
  }

  Host& host_;
  std::mutex mu_;
  std::mutex windows_mu_;
  std::map<std::string, app::ExternalPage> windows_;
  std::atomic<bool> visible_{true}, minimized_{false}, focused_{false}, maximized_{false};
};

class Host {
 public:
  Host(asio::io_context& io, std::string token)
      : io_(io), acceptor_(io), token_(std::move(token)), app_(*this), grace_(io), accept_pause_(io) {}

  // The application the page's calls and the exit requests go to.
  void attach(lib::Root& root) { root_ = &root; }
  lib::Root& root() { return *root_; }

  HeadlessApp& app() { return app_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  int exit_code() const { return exit_code_; }

  Status listen(std::uint16_t port) {
    asio::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("cannot listen on 127.0.0.1:{}: {}", port, ec.message()));
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    return {};
  }

  void post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

  void post_event(std::string block) {
    post([this, block = std::move(block)] {
      for (auto& c : clients_) {
        c->queue.push_back(block);
        c->signal.cancel();
      }
    });
  }

  // Ends the main loop once the replies under way are written and the event streams have
  // sent what was emitted before the exit (at most a short grace).
  void shutdown(int code) {
    if (stopping_) return;
    stopping_ = true;
    exit_code_ = code;
    asio::error_code ec;
    acceptor_.close(ec);
    accept_pause_.cancel();
    for (auto& c : clients_) c->signal.cancel();
    grace_.expires_after(kShutdownGrace);
    grace_.async_wait([this](asio::error_code) { io_.stop(); });
    stop_when_idle();
  }

 private:
  static bool out_of_descriptors(const asio::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec.value() == ENFILE;
  }

  awaitable<void> accept_loop() {
    auto pause = kAcceptPauseMin;
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::experimental::as_tuple(use_awaitable));
      if (!ec) {
        pause = kAcceptPauseMin;
        auto c = std::make_shared<Conn>(std::move(sock));
        admit(c);
        asio::co_spawn(io_, serve(std::move(c)), asio::detached);
        continue;
      }
      if (stopping_ || ec == asio::error::operation_aborted) co_return;
      // A stranger's descriptor makes room for a connection waiting; without one (or with
      // none waiting: at the limit an accept fails even then), the accept is tried again
      // after a pause, never at once in a loop.
      if (out_of_descriptors(ec) && connections_waiting() && evict_oldest_stranger()) continue;
      accept_pause_.expires_after(pause);
      co_await accept_pause_.async_wait(asio::experimental::as_tuple(use_awaitable));
      if (stopping_) co_return;
      pause = std::min(pause * 2, kAcceptPauseMax);
    }
  }

  // True when the kernel holds a connection that is not accepted yet (the listener's queue,
  // as `ss` shows it); true also when that cannot be told.
  bool connections_waiting() {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
    return info.tcpi_unacked > 0;
  }

  // A new connection is a stranger until it shows the token; the oldest stranger beyond
  // the cap goes.
  void admit(const std::shared_ptr<Conn>& c) {
    c->stranger = strangers_.insert(strangers_.end(), c);
    if (strangers_.size() > kMaxStrangers) evict_oldest_stranger();
    arm(c, kHeadTime);
  }

  bool evict_oldest_stranger() {
    if (strangers_.empty()) return false;
    auto c = strangers_.front();
    forget_stranger(*c);
    c->close();
    return true;
  }

  void forget_stranger(Conn& c) {
    if (!c.stranger) return;
    strangers_.erase(*c.stranger);
    c.stranger.reset();
  }

  // The connection ends unless it is re-armed or disarmed within `d`.
  static void arm(const std::shared_ptr<Conn>& c, std::chrono::steady_clock::duration d) {
    c->deadline.expires_after(d);
    c->deadline.async_wait([w = std::weak_ptr<Conn>(c)](asio::error_code ec) {
      if (ec) return;
      if (auto c = w.lock()) c->close();
    });
  }

  static awaitable<bool> write(tcp::socket& s, std::string data) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), asio::experimental::as_tuple(use_awaitable));
    (void)n;
    co_return !ec;
  }

  awaitable<Reply> invoke(std::string name, json::Value args) {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(use_awaitable), void(Reply)>(
        [&](auto handler) {
          using H = decltype(handler);
          auto h = std::make_shared<std::optional<H>>(std::move(handler));
          dispatch::CommandCall call{std::move(name), std::move(args),
                                [h, ex](bool ok, json::Value v) {
                                  asio::post(ex, [h, ok, v = std::move(v)]() mutable {
                                    if (!*h) return;  // answered once only
                                    auto done = std::move(**h);
                                    h->reset();
                                    std::move(done)(Reply{ok, std::move(v)});
                                  });
                                }};
          if (!handle_window_call(app_, call)) root_->invoke(std::move(call));
        },
        use_awaitable);
  }

  // Counts as a reply under way from the dispatch until its response is written.
  awaitable<std::string> handle_invoke(const http::Request& r, bool& counted) {
    counted = false;
    auto body = json::parse(r.body);
    if (!body || !body->is_object() || !body->contains("cmd") || !(*body)["cmd"].is_string())
      co_return http::response(400, kTextPlain, "expected {\"cmd\": name, \"args\": {...}}\n");
    json::Value args = json::Value::object();
    if (auto it = body->find("args"); it != body->end() && !it->is_null()) args = *it;
    ++inflight_;
    counted = true;
    auto reply = co_await invoke((*body)["cmd"].get<std::string>(), std::move(args));
    json::Value out = json::Value::object();
    out[reply.ok ? "ok" : "err"] = std::move(reply.value);
    co_return http::response(200, "application/json", json::dump(out));
  }

  std::string handle_window(const http::Request& r) {
    auto body = json::parse(r.body);
    if (!body || !body->is_object()) return http::response(400, kTextPlain, "expected {\"label\", \"op\", \"url\"}\n");
    auto str = [&](const char* k) {
      auto it = body->find(k);
      return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto op = str("op");
    if (op != "navigate" && op != "load" && op != "close") return http::response(400, kTextPlain, "unknown op\n");
    auto blocked = app_.external_event(str("label"), op, str("url"));
    if (!blocked) return http::response(404, kTextPlain, "no such window\n");
    return http::response(200, "application/json", json::dump(json::Value{{"blocked", *blocked}}));
  }

  std::string handle_asset(const http::Request& r, bool set_cookie) {
    auto name = http::asset_for_path(r.path);
    auto data = name ? assets::find(*name) : std::nullopt;
    if (!data) return http::response(404, kTextPlain, "not found\n");
    std::vector<std::pair<std::string, std::string>> extra = {
        {"Content-Security-Policy", std::string(lib::kContentSecurityPolicy)},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
    };
    if (set_cookie)
      extra.emplace_back("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookieName, token_));
    return http::response(200, assets::mime_type(*name), *data, extra);
  }

  awaitable<void> watch_close(std::shared_ptr<tcp::socket> s, std::shared_ptr<SseClient> c) {
    char buf[256];
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::experimental::as_tuple(use_awaitable));
      (void)n;
      if (ec) break;
    }
    c->closed = true;
    c->signal.cancel();
  }

  awaitable<void> serve_events(std::shared_ptr<tcp::socket> s) {
    auto c = std::make_shared<SseClient>(io_);
    clients_.push_back(c);
    c->queue.push_back(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
    asio::co_spawn(io_, watch_close(s, c), asio::detached);
    while (!c->closed) {
      while (!c->queue.empty() && !c->closed) {
        std::string block = std::move(c->queue.front());
        c->queue.pop_front();
        if (!co_await write(*s, std::move(block))) c->closed = true;
      }
      if (c->closed || stopping_) break;
      c->signal.expires_after(kKeepAlive);
      asio::error_code ec;
      co_await c->signal.async_wait(asio::redirect_error(use_awaitable, ec));
      if (!ec) c->queue.push_back(": keepalive\n\n");
    }
    clients_.remove(c);
    asio::error_code ec;
    s->shutdown(tcp::socket::shutdown_both, ec);
    s->close(ec);
    stop_when_idle();
  }

  awaitable<void> serve(std::shared_ptr<Conn> c) {
    auto s = std::shared_ptr<tcp::socket>(c, &c->sock);
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(buf, http::kMaxHead), "\r\n\r\n",
                                                     asio::experimental::as_tuple(use_awaitable));
      if (ec) {
        if (ec == asio::error::not_found) co_await refuse(*c, 431, "request head too large\n");
        end(c);
        co_return;
      }
      auto head = http::parse_head(std::string_view(buf).substr(0, n));
      buf.erase(0, n);
      if (!head) {
        co_await refuse(*c, 400, "bad request\n");
        end(c);
        co_return;
      }
      http::Request req = std::move(*head);
      // Everything is decided on the head: a body is read only for the owner.
      auto gate = http::gate(req, port_, token_, kCookieName);
      if (gate.status != 0) {
        co_await refuse(*c, gate.status, gate.text);
        end(c);
        co_return;
      }
      forget_stranger(*c);
      const std::size_t body_len = gate.body;
      if (buf.size() < body_len) {
        arm(c, kBodyTime + std::chrono::seconds(body_len / kBodyBytesPerSecond));
        auto [rec, rn] = co_await asio::async_read(*s, asio::dynamic_buffer(buf),
                                                    asio::transfer_exactly(body_len - buf.size()),
                                                    asio::experimental::as_tuple(use_awaitable));
        (void)rn;
        if (rec) {
          end(c);
          co_return;
        }
      }
      // A command may run for minutes: no deadline while it does.
      c->deadline.cancel();
      req.body = buf.substr(0, body_len);
      buf.erase(0, body_len);

      const bool keep = req.keep_alive() && !stopping_;
      std::string out;
      bool counted = false;
      if (req.path == "/invoke") {
        out = co_await handle_invoke(req, counted);
      } else if (req.path == "/window") {
        out = handle_window(req);
      } else if (req.path == "/events") {
        co_await serve_events(s);
        end(c);
        co_return;
      } else {
        out = handle_asset(req, gate.proof == http::Proof::Query);
      }
      if (!keep) {
        // Tell the client the connection ends with this response.
        auto at = out.find("\r\n\r\n");
        out.insert(at, "\r\nConnection: close");
      }
      bool written = co_await write(*s, std::move(out));
      if (counted) finish_reply();
      if (!written || !keep) {
        end(c);
        co_return;
      }
      arm(c, kIdleTime);
    }
  }

  // A final error response; the connection ends after it.
  static awaitable<void> refuse(Conn& c, int status, std::string_view text) {
    std::vector<std::pair<std::string, std::string>> extra;
    extra.emplace_back("Connection", "close");
    std::string resp = http::response(status, kTextPlain, text, extra);
    co_await write(c.sock, std::move(resp));
  }

  void end(const std::shared_ptr<Conn>& c) {
    forget_stranger(*c);
    c->close();
  }

  void finish_reply() {
    if (inflight_ > 0) --inflight_;
    stop_when_idle();
  }

  void stop_when_idle() {
    if (stopping_ && inflight_ == 0 && clients_.empty()) io_.stop();
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::string token_;
  lib::Root* root_ = nullptr;
  HeadlessApp app_;
  asio::steady_timer grace_;
  asio::steady_timer accept_pause_;
  std::list<std::shared_ptr<SseClient>> clients_;
  std::list<std::shared_ptr<Conn>> strangers_;  // oldest first
  std::uint16_t port_ = 0;
  std::size_t inflight_ = 0;
  bool stopping_ = false;
  int exit_code_ = 0;
};

void HeadlessApp::emit(std::string_view event, const json::Value& payload) {
  host_.post_event(fmt::format("event: {}\ndata: {}\n\n", event, json::dump(payload)));
}

void HeadlessApp::exit(int code) {
  host_.post([this, code] {
    if (!host_.root().core().on_exit_requested(code)) host_.shutdown(code);
  });
}

void HeadlessApp::run_on_main(std::function<void()> fn) { host_.post(std::move(fn)); }

void HeadlessApp::request_close() {
  host_.post([this] {
    const bool handled = host_.root().core().on_window_close_requested(lib::kMainLabel);
    // The stand-in window closed: the last window is gone.
    if (!handled) visible_.store(false);
    // Recorded once the close has run (hidden to the tray, asked about, or the window gone):
    // whoever reads the line finds what the close did.
    record("window_close", "");
    if (!handled && !host_.root().core().on_exit_requested(std::nullopt)) host_.shutdown(0);
  });
}

std::string make_token() {
  if (auto t = platform::getenv_nonempty("PEXIL_HEADLESS_TOKEN")) return *t;
  unsigned char b[16];
  crypto::random_bytes(b, sizeof b);
  return text::hex_lower(b, sizeof b);
}

}  // namespace

int run_headless(const std::vector<std::string>& args) {
  std::uint16_t port = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::optional<std::uint16_t> p;
    // Restarted by the installer after a silent update: the setup step sees it in `args`.
    if (a == "--after-update") continue;
    if (a == "--port" && i + 1 < args.size()) {
      p = text::parse_port(args[++i]);
    } else if (a.starts_with("--port=")) {
      p = text::parse_port(a.substr(7));
    } else {
      std::fprintf(stderr, "usage: pexil-headless [--port N]\n");
      return 2;
    }
    if (!p) {
      std::fprintf(stderr, "pexil-headless: invalid port\n");
      return 2;
    }
    port = *p;
  }

  asio::io_context io(1);
  Host host(io, make_token());
  lib::Root root(host.app());
  host.attach(root);
  if (auto st = host.listen(port); !st) {
    std::fprintf(stderr, "pexil-headless: %s\n", st.error().text().c_str());
    return 1;
  }
  rt::start();
  root.setup(lib::SetupHooks{args, {}});

  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&host](const asio::error_code& ec, int) {
    if (!ec) host.app().exit(0);
  });

  std::printf("PEXIL_HEADLESS http://127.0.0.1:%u/ %s\n", static_cast<unsigned>(host.port()), host.token().c_str());
  std::fflush(stdout);
  io.run();
  root.on_exit();
  // Background tasks hold the handle and the application: they end before either is destroyed.
  lib::end_background_work(host.exit_code());
  return host.exit_code();
}

}  // namespace pexil::shell
