/*
 * Turns a reported failure into a sentence for the user; blank input gives an empty string and
 * unknown codes are quoted whole.
 */
#include "pexil/app/progress.hpp"

#include "pexil/base/text.hpp"

namespace pexil::app {

std::string failure_text(std::string_view reported) {
  auto t = text::trim_unicode(reported);
  if (t.empty()) return {};
  // "exit_unreachable: timeout" gives "exit_unreachable"; without a colon the whole text is the
  // code.
  auto code = text::trim_unicode(t.substr(0, t.find(':')));
  if (code == "singbox_failed") return "虚拟机里的网络服务没能启动";
  if (code == "exit_unreachable") return "已连上网关服务器，但出口线路不通，我们会尽快处理";
  if (code == "config_incomplete") return "下发的网络配置不完整，重试一次；仍然不行请导出诊断信息";
  if (code == "gateway_unreachable") return "连不上网关服务器，可能是本机网络不通，或线路暂时被干扰";
  return "网络出现未知错误（" + std::string(t) + "）";
}

}  // namespace pexil::app
