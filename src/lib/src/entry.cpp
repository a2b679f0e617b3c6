// Process entry: the mode switch, the TUN helper's command-line checks, the fault hook
// and the removal of proxy variables that point at the client's own proxy.
#include <cstdlib>

#include <fmt/format.h>

#include "pexil/lib/lib.hpp"
#include "pexil/base/log.hpp"
#include "pexil/hostproxy/tun.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/fault_report.hpp"

namespace pexil::lib {

bool is_tun_helper(const std::vector<std::string>& args) { return args.size() >= 2 && args[1] == "--tun-helper"; }

std::optional<std::uint16_t> parse_helper_port(std::string_view s) { return hostproxy::parse_helper_port(s); }

bool core_path_ok(std::string_view path) { return hostproxy::core_path_ok(path); }

int run_tun_helper(const std::vector<std::string>& args) {
  return hostproxy::helper_main(args, hostproxy::build_core_check());
}

// ------------------------------------------------------------------------------------

std::string panic_text(std::string_view info) { return fmt::format("程序内部错误（panic）：{}", info); }

void install_panic_hook() {
  platform::install_fault_report({
      .signal_line_head = log::file_line("", log::Entry{"", "ERROR", "app", panic_text("signal ")}),
      .uncaught = [](const std::string& what) { log::error("app", panic_text(what)); },
  });
  // A task that ends with an exception ends alone; the fault is logged.
  rt::set_fault_handler([](const std::string& what) { log::error("app", panic_text(what)); });
}

void clean_own_proxy_env(std::uint16_t stored_port) {
  const std::string own = fmt::format("http://127.0.0.1:{}", stored_port ? stored_port : 7899);
  for (auto name : kProxyVars) {
    std::string key(name);
    const char* raw = std::getenv(key.c_str());
    if (!raw) continue;
    std::string_view v(raw);
    if (!text::valid_utf8(v)) continue;
    while (!v.empty() && v.back() == '/') v.remove_suffix(1);
    if (v == own) ::unsetenv(key.c_str());
  }
}

}  // namespace pexil::lib
