// pexil-headless: the client without window or tray, served on 127.0.0.1 for tests; with
// --tun-helper the elevated helper of the TUN mode, as the desktop client is.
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
  int code = pexil::shell::run_headless(args);
  std::fflush(nullptr);
  std::_Exit(code);
}
