// TRANSITIONAL: see pexil/net/transitional.hpp.
#include "pexil/net/transitional.hpp"

#include <atomic>
#include <stdexcept>

namespace pexil::net {

namespace {

std::atomic<Net*>& installed_net() {
  static std::atomic<Net*> net{nullptr};
  return net;
}

}  // namespace

// Installations nest: the exchange keeps the pointer it replaces for the destructor to put back,
// so instances must end in reverse order.
NetInstalled::NetInstalled(Net& net) : previous_(installed_net().exchange(&net)) {}
NetInstalled::~NetInstalled() { installed_net().store(previous_); }

// The reference owns nothing: it dangles once that Net is destroyed.
Net& installed() {
  auto* n = installed_net().load();
  if (!n) throw std::logic_error("net::Net used before the application installed one");
  return *n;
}

}  // namespace pexil::net
