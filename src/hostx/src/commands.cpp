// The bridge's front-end commands, bound as its object's member functions.
#include "pexil/cmd/def.hpp"
#include "pexil/hostx/hostx.hpp"

namespace pexil::hostx {

namespace {
// The user trusts the machine's changed SSH host key whose fingerprint the page showed.
Status trust_key(std::string id, std::string fingerprint) { return trust_changed_host_key(id, fingerprint); }
}  // namespace

void HostX::bind(cmd::Registry& registry) {
  cmd::Binder b(registry, *this);
  b.def("hostx_set", &HostX::set, {"id", "enabled", "dir", "cmd", "cli"});
  // Opening the console may install the launchers: file and key work, on the blocking pool.
  b.def("hostx_open_terminal", &HostX::open_terminal, {"id", "dir"});
  cmd::def(registry, "hostx_pick_dir", &HostX::pick_dir, {"prompt"});
  cmd::def(registry, "vm_trust_host_key", &trust_key, {"id", "fingerprint"}, cmd::blocking);
}

}  // namespace pexil::hostx
