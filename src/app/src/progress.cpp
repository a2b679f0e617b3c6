#include "pexil/app/progress.hpp"

#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "pexil/app/handle.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/base/text.hpp"

namespace pexil::commands {

namespace {
std::mutex g_step_mu;
std::string g_step;
}  // namespace

std::atomic<bool>& cancel_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::string current_step() {
  std::lock_guard<std::mutex> l(g_step_mu);
  return g_step;
}

void set_current_step(std::string step) {
  std::lock_guard<std::mutex> l(g_step_mu);
  g_step = std::move(step);
}

std::string take_current_step() {
  std::lock_guard<std::mutex> l(g_step_mu);
  return std::exchange(g_step, std::string());
}

void report_progress(app::AppHandle* app, std::string_view step, std::optional<double> pct, std::string_view msg) {
  set_current_step(std::string(step));
  logbuf::info("task", msg);
  if (!app) return;
  json::Value p = json::Value::object();
  p["step"] = step;
  p["pct"] = pct && std::isfinite(*pct) ? json::Value(*pct) : json::Value(nullptr);
  p["msg"] = msg;
  app->emit("progress", p);
}

void report_progress_sub(app::AppHandle* app, std::string_view step, std::string_view sub, std::string_view msg) {
  logbuf::info("task", msg);
  if (!app) return;
  json::Value p = json::Value::object();
  p["step"] = step;
  p["sub"] = sub;
  p["pct"] = nullptr;
  p["msg"] = msg;
  app->emit("progress", p);
}

std::string failure_text(std::string_view reported) {
  auto t = text::trim_unicode(reported);
  if (t.empty()) return {};
  auto code = text::trim_unicode(t.substr(0, t.find(':')));
  if (code == "singbox_failed") return "虚拟机里的网络服务没能启动";
  if (code == "exit_unreachable") return "已连上网关服务器，但出口线路不通，我们会尽快处理";
  if (code == "config_incomplete") return "下发的网络配置不完整，重试一次；仍然不行请导出诊断信息";
  if (code == "gateway_unreachable") return "连不上网关服务器，可能是本机网络不通，或线路暂时被干扰";
  return "网络出现未知错误（" + std::string(t) + "）";
}

}  // namespace pexil::commands
