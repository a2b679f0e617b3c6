// The host bridge's start at setup.
#include <filesystem>

#include "pexil/app/state.hpp"
#include "pexil/hostx/startup.hpp"
#include "pexil/platform/env.hpp"

namespace pexil::hostx {

void start(app::AppHandle&, AppState&) {
  // The host bridge's leftovers from the last run, in this user's own runtime folder (the
  // shared temporary folder may hold another user's, or a planted link).
  if (auto run = platform::runtime_dir()) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(*run) / "pexil-hostx", ec);
  }
  write_vm_list();
  hostx::init_once();
  for (const auto& vm : commands::load_state().vms)
    if (vm.hostx.enabled) ensure_session(vm.id);
}

}  // namespace pexil::hostx
