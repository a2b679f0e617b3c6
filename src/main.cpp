// pexil: the desktop client, or with --tun-helper the elevated helper of the TUN mode.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pexil/lib/lib.hpp"
#include "pexil/hostproxy/settings.hpp"
#include "pexil/shell/shell.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (pexil::lib::is_tun_helper(args)) return pexil::lib::run_tun_helper(args);
  if (!pexil::lib::open_log()) return 1;
  pexil::lib::install_panic_hook();
  pexil::lib::clean_own_proxy_env(pexil::hostproxy::load_settings().port);
  int code = pexil::shell::run_desktop(args);
  // Background threads of the runtime may still run: end without tearing statics down.
  std::fflush(nullptr);
  std::_Exit(code);
}
