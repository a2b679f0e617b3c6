// pexil: the desktop window. A GTK window without system decorations holds a WebKitGTK view
// of the embedded front end, served under the "pexil" URI scheme. The page reaches the
// dispatcher through the script-message handler "pexil":
//   page → native:  window.webkit.messageHandlers.pexil.postMessage({id, cmd, args})
//   native → page:  window.__pexil_reply(id, ok, value) and window.__pexil_event(name, payload)
// Only this window's page, at the embedded origin, has the handler.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pexil/app/app_state.hpp"
#include "pexil/lib/lib.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/json.hpp"
#include "pexil/platform/env.hpp"
#include "pexil/platform/folder_dialog.hpp"
#include "pexil/platform/notify.hpp"
#include "pexil/shell/assets.hpp"
#include "pexil/shell/http.hpp"
#include "pexil/shell/shell.hpp"
#include "pexil/shell/single_instance.hpp"
#include "pexil/shell/window_calls.hpp"
#include "pexil/lib/root.hpp"
#include "pexil/lib/core.hpp"
#include "pexil/dispatch/dispatch.hpp"

namespace pexil::shell {

namespace {

constexpr const char* kScheme = "pexil";
constexpr std::string_view kOrigin = "pexil://app/";
constexpr const char* kHandler = "pexil";

class DesktopApp final : public app::AppHandle, public WindowOps {
 public:
  DesktopApp() : main_thread_(std::this_thread::get_id()) {}
  // The application the window's events and the page's calls go to.
  void attach(lib::Root& root) { root_ = &root; }

  void build();
  void show() {
    if (window_) gtk_widget_show_all(window_);
  }
  void fit_main_window();
  void watch_instance(InstanceLock* lock);
  int exit_code() const { return exit_code_; }

  // ---- AppHandle
  void emit(std::string_view event, const json::Value& payload) override {
    auto script = fmt::format("window.__pexil_event&&window.__pexil_event({},{})", json::dump(json::Value(event)),
                              json::dump(payload));
    post([this, script = std::move(script)] { evaluate(script); });
  }
  bool has_main_window() override { return has_window_.load(); }
  void window_show() override {
    on_main([this] {
      if (window_) gtk_widget_show(window_);
    });
  }
  void window_hide() override {
    on_main([this] {
      if (window_) gtk_widget_hide(window_);
    });
  }
  void window_unminimize() override {
    on_main([this] {
      if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
    });
  }
  void window_minimize() override {
    on_main([this] {
      if (window_) gtk_window_iconify(GTK_WINDOW(window_));
    });
  }
  void window_focus() override {
    on_main([this] {
      if (window_) gtk_window_present(GTK_WINDOW(window_));
    });
  }
  bool window_is_focused() override { return focused_.load(); }
  std::optional<bool> window_is_visible() override {
    if (!has_window_.load()) return std::nullopt;
    return mapped_.load();
  }
  std::optional<bool> window_is_minimized() override {
    if (!has_window_.load()) return std::nullopt;
    return iconified_.load();
  }
  void window_set_title(std::string_view title) override {
    on_main([this, t = std::string(title)] {
      if (window_) gtk_window_set_title(GTK_WINDOW(window_), t.c_str());
    });
  }
  void window_request_attention(bool on) override {
    on_main([this, on] {
      if (window_) gtk_window_set_urgency_hint(GTK_WINDOW(window_), on ? TRUE : FALSE);
    });
  }
  void tray_set_menu(const std::vector<app::TrayItem>& items) override {
    on_main([this, items] { set_tray_menu(items); });
  }
  bool tray_available() override;
  void tray_set_tooltip(std::string_view tip) override {
    on_main([this, t = std::string(tip)] {
      if (indicator_) app_indicator_set_title(indicator_, t.c_str());
    });
  }
  Status notify(std::string_view title, std::string_view body, bool sound) override {
    return platform::show_notification(lib::kProductName, title, body, sound);
  }
  void exit(int code) override {
    post([this, code] {
      if (!root_->core().on_exit_requested(code)) quit(code);
    });
  }
  void run_on_main(std::function<void()> fn) override { post(std::move(fn)); }

  // ---- WindowOps
  void minimize() override { window_minimize(); }
  void toggle_maximize() override {
    if (!window_) return;
    if (gtk_window_is_maximized(GTK_WINDOW(window_))) gtk_window_unmaximize(GTK_WINDOW(window_));
    else gtk_window_maximize(GTK_WINDOW(window_));
  }
  bool is_maximized() override { return window_ && gtk_window_is_maximized(GTK_WINDOW(window_)); }
  void start_dragging() override {
    if (!window_ || !press_.valid) return;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_.button), static_cast<gint>(press_.x),
                               static_cast<gint>(press_.y), press_.time);
  }
  void request_close() override { post([this] { close_requested(); }); }
  void set_theme(std::optional<std::string> theme) override {
    GtkSettings* s = gtk_settings_get_default();
    if (!s) return;
    bool dark = theme ? *theme == "dark" : initial_dark_;
    // Setting the same value still makes GTK reload its theme, on the main thread while the
    // page loads (the page sends its theme at every start).
    gboolean now = FALSE;
    g_object_get(s, "gtk-application-prefer-dark-theme", &now, nullptr);
    if ((now != FALSE) == dark) return;
    g_object_set(s, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  }
  void set_zoom(double factor) override {
    if (view_) webkit_web_view_set_zoom_level(view_, factor);
  }

  // ---- external page windows (main thread; callers elsewhere wait for it)
  Status open_external(app::ExternalPage page) override {
    return on_main_wait<Status>([this, page = std::move(page)]() mutable { return open_external_here(std::move(page)); });
  }
  bool has_window(std::string_view label) override {
    return on_main_wait<bool>([this, l = std::string(label)] { return external_.contains(l); });
  }
  Status close_window(std::string_view label) override {
    on_main([this, l = std::string(label)] {
      if (auto it = external_.find(l); it != external_.end()) gtk_widget_destroy(it->second->window);
    });
    return {};
  }

  // What the session bus still holds for sending goes out before the process ends: the tray
  // menu answers the click that quit, or its host sees the client vanish without an answer.
  void flush_session_bus() {
    if (tray_watcher_) g_dbus_connection_flush_sync(g_dbus_proxy_get_connection(tray_watcher_), nullptr, nullptr);
  }

 private:
  struct External {
    DesktopApp* app;
    GtkWidget* window;
    WebKitWebView* view;
    app::ExternalPage page;
  };

  template <class R>
  R on_main_wait(std::function<R()> fn) {
    if (on_main_thread()) return fn();
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    post([fn = std::move(fn), done] { done->set_value(fn()); });
    return result.get();
  }

  // Its own ephemeral web context without the app's scheme and without the script-message
  // handler: the external page reaches neither the embedded assets nor any command.
  Status open_external_here(app::ExternalPage page) {
    if (auto it = external_.find(page.label); it != external_.end()) gtk_widget_destroy(it->second->window);
    WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(ctx));
    g_object_unref(ctx);
    if (!view) return fail("无法创建网页视图");
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), page.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), page.width, page.height);
    GdkGeometry geo{};
    geo.min_width = page.min_width;
    geo.min_height = page.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
    if (window_) {
      gtk_window_set_transient_for(GTK_WINDOW(win), GTK_WINDOW(window_));
      gtk_window_set_destroy_with_parent(GTK_WINDOW(win), TRUE);
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    const std::string url = page.url;
    auto* ext = new External{this, win, view, std::move(page)};
    external_[ext->page.label] = ext;
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_external_policy), ext);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_external_load), ext);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_external_failed), ext);
    g_signal_connect(win, "destroy", G_CALLBACK(on_external_destroy), ext);
    gtk_widget_show_all(win);
    webkit_web_view_load_uri(view, url.c_str());
    return {};
  }
  static gboolean on_external_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                     gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* ext = static_cast<External*>(data);
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    const bool block = ext->page.on_navigate && ext->page.on_navigate(uri ? uri : "");
    // No second window grows out of this one.
    if (block || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    return FALSE;
  }
  static void on_external_load(WebKitWebView* view, WebKitLoadEvent, gpointer data) {
    auto* ext = static_cast<External*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (ext->page.on_load) ext->page.on_load(uri ? uri : "");
  }
  // A load given up for a newer one or blocked by the navigation hook is not a failure.
  static gboolean on_external_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* ext = static_cast<External*>(data);
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
      return FALSE;
    if (ext->page.on_load_failed) ext->page.on_load_failed(error && error->message ? error->message : "");
    return FALSE;
  }
  static void on_external_destroy(GtkWidget*, gpointer data) {
    auto* ext = static_cast<External*>(data);
    g_signal_handlers_disconnect_by_data(ext->view, ext);
    auto& map = ext->app->external_;
    if (auto it = map.find(ext->page.label); it != map.end() && it->second == ext) map.erase(it);
    if (ext->page.on_destroyed) ext->page.on_destroyed();
    delete ext;
  }

  struct Press {
    bool valid = false;
    guint button = 1;
    double x = 0, y = 0;
    guint32 time = GDK_CURRENT_TIME;
  };

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  void on_main(std::function<void()> fn) {
    if (on_main_thread()) fn();
    else post(std::move(fn));
  }

  // Work for the main thread runs in the order it was posted, from any thread.
  void post(std::function<void()> fn) {
    bool schedule = false;
    {
      std::lock_guard<std::mutex> l(queue_mu_);
      queue_.push_back(std::move(fn));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &DesktopApp::drain, this, nullptr);
  }
  static gboolean drain(gpointer self) {
    auto* a = static_cast<DesktopApp*>(self);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> l(a->queue_mu_);
      batch.swap(a->queue_);
      a->scheduled_ = false;
    }
    for (auto& fn : batch) fn();
    return G_SOURCE_REMOVE;
  }

  bool page_at_origin() const {
    if (!view_) return false;
    const char* uri = webkit_web_view_get_uri(view_);
    return uri && std::string_view(uri).starts_with(kOrigin);
  }
  void evaluate(const std::string& script) {
    if (!page_at_origin()) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void quit(int code) {
    if (quitting_) return;
    quitting_ = true;
    exit_code_ = code;
    gtk_main_quit();
  }

  void close_requested() {
    if (!window_) return;
    if (root_->core().on_window_close_requested(lib::kMainLabel)) return;
    gtk_widget_destroy(window_);
  }

  void set_tray_menu(const std::vector<app::TrayItem>& items);
  void on_message(const std::string& text);

  // ---- signal trampolines
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* a = static_cast<DesktopApp*>(self);
    return a->root_->core().on_window_close_requested(lib::kMainLabel) ? TRUE : FALSE;
  }
  static void on_destroy(GtkWidget*, gpointer self) {
    auto* a = static_cast<DesktopApp*>(self);
    a->window_ = nullptr;
    a->view_ = nullptr;
    a->has_window_.store(false);
    if (a->quitting_) return;
    // The last window has closed: an exit request without a code.
    if (!a->root_->core().on_exit_requested(std::nullopt)) a->quit(0);
  }
  static gboolean on_focus(GtkWidget*, GdkEventFocus* ev, gpointer self) {
    auto* a = static_cast<DesktopApp*>(self);
    a->focused_.store(ev->in != 0);
    // The window at the front has the user's attention: a pending request ends.
    if (ev->in != 0 && a->window_) gtk_window_set_urgency_hint(GTK_WINDOW(a->window_), FALSE);
    a->root_->core().on_window_focus(ev->in != 0);
    return FALSE;
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
    static_cast<DesktopApp*>(self)->iconified_.store((ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (ev->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) static_cast<DesktopApp*>(self)->emit_resized();
    return FALSE;
  }
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer self) {
    auto* a = static_cast<DesktopApp*>(self);
    if (ev->width != a->last_w_ || ev->height != a->last_h_) {
      a->last_w_ = ev->width;
      a->last_h_ = ev->height;
      a->emit_resized();
    }
    return FALSE;
  }
  static gboolean on_press(GtkWidget*, GdkEventButton* ev, gpointer self) {
    auto* a = static_cast<DesktopApp*>(self);
    if (ev->type == GDK_BUTTON_PRESS) a->press_ = Press{true, ev->button, ev->x_root, ev->y_root, ev->time};
    return FALSE;
  }
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
    JSCValue* v = webkit_javascript_result_get_js_value(r);
    char* text = v ? jsc_value_to_json(v, 0) : nullptr;
    if (!text) return;
    std::string s(text);
    g_free(text);
    static_cast<DesktopApp*>(self)->on_message(s);
  }
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
      // The page never leaves its origin; links go through native commands.
      if (!uri || !std::string_view(uri).starts_with(kOrigin)) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
    }
    return FALSE;
  }
  // A crashed page would leave a blank window: log it and load the page again.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
    if (ev == WEBKIT_LOAD_COMMITTED) ++static_cast<DesktopApp*>(self)->page_load_;
  }
  static void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    ++static_cast<DesktopApp*>(self)->page_load_;  // the page is gone with its calls
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    log::warn("app", fmt::format("页面进程意外结束（{}），重新加载页面",
                                    reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "内存超限" : "崩溃"));
    webkit_web_view_load_uri(view, (std::string(kOrigin) + std::string(lib::kMainPage)).c_str());
  }
  static void on_tray_item(GtkMenuItem* item, gpointer self) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "pexil-id"));
    if (id) static_cast<DesktopApp*>(self)->root_->core().on_tray_menu_event(id);
  }

  // Files dragged over the window reach the page as the webview's own drop events with their
  // host paths: "drag-enter" {paths}, "drag-leave", "drag-drop" {paths}. WebKit asks for the
  // drag's data while it moves over the view; the file list is read from that answer.
  static json::Value paths_payload(const std::vector<std::string>& paths) {
    json::Value list = json::Value::array();
    for (const auto& p : paths) list.push_back(p);
    json::Value v = json::Value::object();
    v["paths"] = std::move(list);
    return v;
  }
  static void on_drag_data(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer self) {
    auto* a = static_cast<DesktopApp*>(self);
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    std::vector<std::string> paths;
    for (gchar** u = uris; *u; ++u) {
      gchar* p = g_filename_from_uri(*u, nullptr, nullptr);
      // Only local files, named in valid UTF-8 (the page's text).
      if (p && g_utf8_validate(p, -1, nullptr)) paths.emplace_back(p);
      g_free(p);
    }
    g_strfreev(uris);
    if (paths.empty() || (a->drag_ctx_ == ctx && a->drag_in_)) return;
    a->drag_ctx_ = ctx;
    a->drag_paths_ = std::move(paths);
    a->drag_in_ = true;
    a->emit("drag-enter", paths_payload(a->drag_paths_));
  }
  static void on_drag_leave(GtkWidget*, GdkDragContext* ctx, guint, gpointer self) {
    auto* a = static_cast<DesktopApp*>(self);
    if (a->drag_ctx_ != ctx || !a->drag_in_) return;
    a->drag_in_ = false;
    a->emit("drag-leave", json::Value::object());
  }
  // GTK leaves before it drops: the paths of the drag are kept until its drop.
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* ctx, gint, gint, guint, gpointer self) {
    auto* a = static_cast<DesktopApp*>(self);
    if (a->drag_ctx_ == ctx && !a->drag_paths_.empty()) a->emit("drag-drop", paths_payload(a->drag_paths_));
    a->drag_ctx_ = nullptr;
    a->drag_paths_.clear();
    a->drag_in_ = false;
    return FALSE;  // WebKit ends the drop; the page cancels its default
  }

  void emit_resized() {
    if (!window_) return;
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    json::Value p = json::Value::object();
    p["width"] = w;
    p["height"] = h;
    p["maximized"] = is_maximized();
    emit("window-resized", p);
  }

  lib::Root* root_ = nullptr;
  std::thread::id main_thread_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GDBusProxy* tray_watcher_ = nullptr;  // the desktop's status-notifier watcher, when it has one
  GtkWidget* tray_menu_ = nullptr;
  std::atomic<bool> has_window_{false};
  std::atomic<bool> focused_{false};
  std::atomic<bool> mapped_{false};     // shown on the screen (not hidden to the tray)
  std::atomic<bool> iconified_{false};
  bool quitting_ = false;
  int exit_code_ = 0;
  std::uint64_t page_load_ = 0;  // counts the page's loads and losses; main thread only
  GdkDragContext* drag_ctx_ = nullptr;  // the file drag over the view (compared, never used); main thread only
  std::vector<std::string> drag_paths_;
  bool drag_in_ = false;
  bool initial_dark_ = false;
  int last_w_ = 0, last_h_ = 0;
  Press press_;
  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  std::map<std::string, External*> external_;  // main thread only
};

// ------------------------------------------------------------------------------------
// Embedded assets under pexil://app/.

void serve_scheme(WebKitURISchemeRequest* req, gpointer) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(req);
  std::optional<std::string> name;
  if (uri.starts_with(kOrigin)) {
    auto rest = uri.substr(kOrigin.size() - 1);  // keep the leading "/"
    rest = rest.substr(0, rest.find_first_of("?#"));
    name = http::asset_for_path(rest);
  }
  auto data = name ? assets::find(*name) : std::nullopt;
  if (!data) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(data->data(), static_cast<gssize>(data->size()), nullptr);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(data->size()));
  const std::string mime(assets::mime_type(*name));
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(lib::kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// Whether this session can render on a GPU: a DRM render node we may open. Without one,
// WebKit's accelerated compositing runs on a software GL (llvmpipe), which compiles every
// shader on the CPU: the page's first frames then take about a second longer than painting
// without compositing, and later frames are slower too.
bool gpu_render_node() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (path.filename().string().starts_with("renderD") && ::access(path.c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

// The tray and window icon: drawn once, no image file needed.
GdkPixbuf* make_icon(int size) {
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surf);
  const double r = size * 0.22, s = size;
  cairo_new_sub_path(cr);
  cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.80, 0.47, 0.36);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
  cairo_set_font_size(cr, s * 0.62);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, "P", &ext);
  cairo_move_to(cr, (s - ext.width) / 2 - ext.x_bearing, (s - ext.height) / 2 - ext.y_bearing);
  cairo_show_text(cr, "P");
  cairo_destroy(cr);
  GdkPixbuf* pb = gdk_pixbuf_get_from_surface(surf, 0, 0, size, size);
  cairo_surface_destroy(surf);
  return pb;
}

// The tray protocol takes an icon file: one per user, rewritten at each start.
std::string write_tray_icon(GdkPixbuf* pb) {
  auto dir = std::filesystem::path(g_get_user_runtime_dir()) / "pexil";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto file = dir / "pexil-tray.png";
  auto tmp = dir / fmt::format(".pexil-tray-{}.png", ::getpid());
  GError* err = nullptr;
  if (!gdk_pixbuf_save(pb, tmp.c_str(), "png", &err, nullptr)) {
    if (err) g_error_free(err);
    std::filesystem::remove(tmp, ec);
    return {};
  }
  std::filesystem::rename(tmp, file, ec);
  return ec ? std::string() : file.string();
}

void DesktopApp::build() {
  auto data = app::data_dir() / "webview";
  WebKitWebsiteDataManager* dm =
      webkit_website_data_manager_new("base-data-directory", (data / "data").c_str(), "base-cache-directory",
                                      (data / "cache").c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  webkit_web_context_register_uri_scheme(ctx, kScheme, serve_scheme, nullptr, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::pexil", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(ucm, kHandler);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Page console to stdout, for tests and diagnosis.
  if (platform::getenv_nonempty("PEXIL_WEBVIEW_CONSOLE"))
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_gone), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  // The web process starts on the first load: start it before the rest of the window and
  // the setup step, which run meanwhile. The page's calls wait for the event loop.
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + std::string(lib::kMainPage)).c_str());

  // Drawing the icon sets up fonts on first use: after the page process has been started.
  GdkPixbuf* icon = make_icon(64);
  gtk_window_set_default_icon(icon);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(lib::kProductName).c_str());
  gtk_window_set_role(GTK_WINDOW(window_), "main");
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window_), lib::kWindowWidth, lib::kWindowHeight);
  GdkGeometry geo{};
  geo.min_width = lib::kMinWidth;
  geo.min_height = lib::kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_icon(GTK_WINDOW(window_), icon);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "map", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<DesktopApp*>(self)->mapped_.store(true);
                   }), this);
  g_signal_connect(window_, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<DesktopApp*>(self)->mapped_.store(false);
                   }), this);
  gtk_widget_show(GTK_WIDGET(view_));
  has_window_.store(true);

  if (GtkSettings* s = gtk_settings_get_default()) {
    gboolean dark = FALSE;
    g_object_get(s, "gtk-application-prefer-dark-theme", &dark, nullptr);
    initial_dark_ = dark != FALSE;
  }

  auto icon_path = write_tray_icon(icon);
  g_object_unref(icon);
  tray_watcher_ = g_dbus_proxy_new_for_bus_sync(
      G_BUS_TYPE_SESSION,
      static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS |
                                   G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START),
      nullptr, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", nullptr,
      nullptr);
  indicator_ = app_indicator_new("pexil", icon_path.empty() ? "applications-internet" : icon_path.c_str(),
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
}

// The tray icon shows only where a status-notifier host (a panel that draws such icons) is
// registered with the session's watcher. Asked at each use: panels come and go.
bool DesktopApp::tray_available() {
  if (!tray_watcher_) return false;
  gchar* owner = g_dbus_proxy_get_name_owner(tray_watcher_);
  if (!owner) return false;
  g_free(owner);
  GVariant* r = g_dbus_proxy_call_sync(tray_watcher_, "org.freedesktop.DBus.Properties.Get",
                                       g_variant_new("(ss)", "org.kde.StatusNotifierWatcher",
                                                     "IsStatusNotifierHostRegistered"),
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  if (!r) return false;
  GVariant* inner = nullptr;
  g_variant_get(r, "(v)", &inner);
  const bool yes = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
  if (inner) g_variant_unref(inner);
  g_variant_unref(r);
  return yes;
}

void DesktopApp::set_tray_menu(const std::vector<app::TrayItem>& items) {
  if (!indicator_) {
    log::warn("app", "创建托盘图标失败：托盘不可用");
    return;
  }
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show_item = nullptr;
  for (const auto& it : items) {
    GtkWidget* mi = it.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(it.label.c_str());
    if (!it.id.empty()) {
      g_object_set_data_full(G_OBJECT(mi), "pexil-id", g_strdup(it.id.c_str()), g_free);
      g_signal_connect(mi, "activate", G_CALLBACK(on_tray_item), this);
      if (it.id == "tray-show") show_item = mi;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // The tray protocol has no plain left click; a middle click opens the window.
  if (show_item) app_indicator_set_secondary_activate_target(indicator_, show_item);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  tray_menu_ = menu;
}

void DesktopApp::on_message(const std::string& text) {
  // Only the main window's page, loaded from the embedded origin, reaches the dispatcher.
  if (!page_at_origin()) return;
  auto msg = json::parse(text);
  if (!msg || !msg->is_object()) return;
  json::Value id = msg->contains("id") ? (*msg)["id"] : json::Value(nullptr);
  if (!msg->contains("cmd") || !(*msg)["cmd"].is_string()) return;
  json::Value args = json::Value::object();
  if (auto it = msg->find("args"); it != msg->end() && !it->is_null()) args = *it;
  const std::string id_text = json::dump(id);
  // A reply goes only to the page load that asked: after a crash and reload, the new page
  // must not receive the old one's answers.
  const std::uint64_t load = page_load_;
  dispatch::CommandCall call{(*msg)["cmd"].get<std::string>(), std::move(args),
                        [this, id_text, load](bool ok, json::Value v) {
                          auto script = fmt::format("window.__pexil_reply&&window.__pexil_reply({},{},{})", id_text,
                                                    ok ? "true" : "false", json::dump(v));
                          post([this, load, script = std::move(script)] {
                            if (load == page_load_) evaluate(script);
                          });
                        }};
  if (!handle_window_call(*this, call)) root_->invoke(std::move(call));
}

void DesktopApp::fit_main_window() {
  if (!window_) return;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gw = gtk_widget_get_window(window_);
  GdkMonitor* mon = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
  if (!mon) mon = gdk_display_get_primary_monitor(display);
  if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
  if (!mon) return;
  GdkRectangle work{};
  gdk_monitor_get_workarea(mon, &work);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(mon));
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  // Without decorations the outer size is the inner size. GTK works in logical pixels.
  lib::FitInput in;
  in.work_w = static_cast<std::uint32_t>(work.width * scale);
  in.work_h = static_cast<std::uint32_t>(work.height * scale);
  in.scale = scale;
  in.outer_w = in.inner_w = static_cast<std::uint32_t>(w * scale);
  in.outer_h = in.inner_h = static_cast<std::uint32_t>(h * scale);
  auto size = lib::fit_inner_size(in);
  if (!size) return;
  const int nw = static_cast<int>(size->first / static_cast<std::uint32_t>(scale));
  const int nh = static_cast<int>(size->second / static_cast<std::uint32_t>(scale));
  gtk_window_resize(GTK_WINDOW(window_), nw, nh);
  gtk_window_move(GTK_WINDOW(window_), work.x + (work.width - nw) / 2, work.y + (work.height - nh) / 2);
}

void DesktopApp::watch_instance(InstanceLock* lock) {
  // A second start's message is read off the main thread (a slow peer would freeze the
  // window); what it asks for is done on the main thread.
  if (lock)
    lock->serve([this](SecondStart s) {
      post([this, s = std::move(s)] { root_->core().on_second_instance(s.args, s.cwd); });
    });
}

gboolean on_unix_signal(gpointer self) {
  static_cast<app::AppHandle*>(self)->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_desktop(const std::vector<std::string>& args) {
  // Without a GPU, the page paints without compositing. The environment variable, unlike the
  // view's acceleration setting, also keeps the page process from setting up a software GL
  // at its start (about 150 ms). Set before any thread exists (setenv is not thread-safe) and
  // before WebKit reads it; a value the user set (such as "0") stands.
  if (!gpu_render_node()) g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  // 1. Single instance: a second start hands over to the running client and ends.
  std::optional<InstanceLock> lock;
  {
    auto claimed = claim_instance(app::data_dir());
    if (!claimed) {
      std::fprintf(stderr, "pexil: %s\n", claimed.error().chain().c_str());
    } else if (!*claimed) {
      char cwd[4096] = {};
      SecondStart start{args, ::getcwd(cwd, sizeof cwd) ? cwd : ""};
      auto handed = hand_over_to_running(app::data_dir(), start);
      if (!handed) {
        std::fprintf(stderr, "pexil: %s\n", handed.error().chain().c_str());
        return 1;
      }
      return 0;
    } else {
      lock.emplace(std::move(**claimed));
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "pexil: cannot open the display\n");
    return 1;
  }
  // 3. The application: the state, every subsystem and every command body.
  DesktopApp app;
  lib::Root root(app);
  app.attach(root);
  app.build();
  platform::set_folder_picker(
      platform::make_gtk_folder_picker([&app](std::function<void()> fn) { app.run_on_main(std::move(fn)); }));
  platform::set_save_picker(
      platform::make_gtk_save_picker([&app](std::function<void()> fn) { app.run_on_main(std::move(fn)); }));
  app.watch_instance(lock ? &*lock : nullptr);
  if (!lock) log::warn("app", "无法确保只运行一个客户端");
  // 4. Setup, then the window (its page is already loading).
  root.setup(lib::SetupHooks{args, [&app] { app.fit_main_window(); }});
  app.show();
  g_unix_signal_add(SIGTERM, on_unix_signal, static_cast<app::AppHandle*>(&app));
  g_unix_signal_add(SIGINT, on_unix_signal, static_cast<app::AppHandle*>(&app));
  gtk_main();
  app.flush_session_bus();
  root.on_exit();
  // Background tasks hold the handle and the application: they end before either is destroyed.
  lib::end_background_work(app.exit_code());
  if (lock) lock->stop_serving();
  return app.exit_code();
}

}  // namespace pexil::shell
