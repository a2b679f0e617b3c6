// TRANSITIONAL: see pexil/cmd/transitional.hpp.
#include "pexil/cmd/transitional.hpp"

#include <mutex>

namespace pexil::cmd {

namespace {
std::mutex& legacy_mu() {
  static std::mutex m;
  return m;
}
std::unique_ptr<Registry>& legacy() {
  static std::unique_ptr<Registry> r = std::make_unique<Registry>();
  return r;
}
}  // namespace

Registry& legacy_registry() {
  std::lock_guard<std::mutex> l(legacy_mu());
  return *legacy();
}

void clear_legacy() {
  std::lock_guard<std::mutex> l(legacy_mu());
  // Destroys the old registry with its bodies: references from legacy_registry and pointers from
  // find_body must not be used after this.
  legacy() = std::make_unique<Registry>();
}

void adopt_legacy(Registry& into) {
  std::lock_guard<std::mutex> l(legacy_mu());
  // add takes its Body by value, so the copies survive a later clear_legacy. A refused name throws
  // midway, and the bodies before it stay added.
  for (const Body* b : legacy()->bodies()) into.add(*b);
}

const Body* find_body(std::string_view name) { return legacy_registry().find(name); }

}  // namespace pexil::cmd
