// The bridge's front-end commands, one typed definition each.
#include "pexil/cmd/def.hpp"
#include "pexil/hostx/commands.hpp"
#include "pexil/hostx/session.hpp"

namespace pexil::hostx {

namespace {
Status trust_key(std::string id, std::string fingerprint) { return trust_changed_host_key(id, fingerprint); }
}  // namespace

void register_commands() {
  // Saving the settings may install the launchers: file and key work, on the blocking pool.
  cmd::def("hostx_set", &set, {"id", "enabled", "dir", "cmd", "cli"}, cmd::blocking);
  cmd::def("hostx_open_terminal", &open_terminal, {"id", "dir"}, cmd::blocking);
  cmd::def("hostx_pick_dir", &pick_dir, {"prompt"});
  // The user trusts the machine's changed SSH host key whose fingerprint the page showed.
  cmd::def("vm_trust_host_key", &trust_key, {"id", "fingerprint"}, cmd::blocking);
}

}  // namespace pexil::hostx
