#include <mutex>

#include "pexil/app/state.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/hostx/startup.hpp"

namespace pexil::hostx {

std::string vm_list_text() {
  // One line per machine whose bridge is enabled and has a session record; bridge sessions
  // come with the host execution bridge, so no machine has one in this build.
  return std::string();
}

void write_vm_list() {
  auto text = vm_list_text();
  auto path = hostcli::hostx_dir() / "vms.txt";
  auto old = fs::read_file(path);
  if (old && *old == text) return;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  (void)fs::write_atomic(path, text);  // a failure is retried by the next call
}

void ensure_session(std::string_view) {}

}  // namespace pexil::hostx

namespace pexil::hostcli {

std::filesystem::path hostx_dir() { return commands::data_dir() / "hostx"; }

void init_once() {
  static std::once_flag once;
  // The launchers themselves come with the host execution bridge.
  std::call_once(once, [] {});
}

}  // namespace pexil::hostcli
