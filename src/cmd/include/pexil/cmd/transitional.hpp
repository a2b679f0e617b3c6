#pragma once
// TRANSITIONAL: command definitions without a registry object, for the subsystems not
// converted to the composition root yet (none is left). Their
// register functions still call cmd::def("name", ...), which lands in one process-wide
// registry; the composition root copies what they defined into its own Registry, and their
// own tests read it through find_body. Delete this header, src/cmd/src/transitional.cpp and
// the root's adoption once the last of them binds its commands into the Registry it is handed.
#include <span>
#include <string_view>

#include "pexil/cmd/registry.hpp"

namespace pexil::cmd {

// Where cmd::def without a registry defines.
Registry& legacy_registry();
// Empties it (each registration of the unconverted subsystems starts from nothing).
void clear_legacy();
// Copies every body of the legacy registry into `into` (which refuses a name twice).
void adopt_legacy(Registry& into);

// The legacy registry's body, null when none.
const Body* find_body(std::string_view name);

template <class F, std::size_t N, class... Opts>
void def(std::string_view name, F f, const std::string_view (&keys)[N], Opts... opts) {
  def(legacy_registry(), name, std::move(f), keys, opts...);
}
template <class F, class... Opts>
void def(std::string_view name, F f, Opts... opts) {
  def(legacy_registry(), name, std::move(f), opts...);
}

}  // namespace pexil::cmd
