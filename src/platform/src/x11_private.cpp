#include "x11_private.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace pexil::platform::x11 {
namespace {

std::mutex g_mu;
std::vector<Display*> g_ours;
XErrorHandler g_prev_error = nullptr;
XIOErrorHandler g_prev_io = nullptr;

bool ours(Display* d) {
  std::lock_guard lk(g_mu);
  return std::find(g_ours.begin(), g_ours.end(), d) != g_ours.end();
}

int on_error(Display* d, XErrorEvent* e) {
  if (ours(d)) return 0;
  return g_prev_error ? g_prev_error(d, e) : 0;
}

// Returning hands over to the connection's exit handler instead of ending the process here.
int on_io_error(Display* d) {
  if (ours(d)) return 0;
  return g_prev_io ? g_prev_io(d) : 0;
}

// Xlib's own exit handler ends the process (from whichever thread made the call, while the
// others still run). A lost server ends only this connection: its calls return at once.
void keep_running(Display*, void*) {}

}  // namespace

Display* open(const char* name) {
  static std::once_flag once;
  std::call_once(once, [] {
    g_prev_error = XSetErrorHandler(&on_error);
    g_prev_io = XSetIOErrorHandler(&on_io_error);
  });
  Display* d = XOpenDisplay(name);
  if (d) {
    XSetIOErrorExitHandler(d, &keep_running, nullptr);
    std::lock_guard lk(g_mu);
    g_ours.push_back(d);
  }
  return d;
}

void close(Display* d) {
  if (!d) return;
  XCloseDisplay(d);
  std::lock_guard lk(g_mu);
  std::erase(g_ours, d);
}

}  // namespace pexil::platform::x11
