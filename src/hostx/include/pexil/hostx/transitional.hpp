#pragma once
// TRANSITIONAL: the connections to the machines for the subsystems not converted to the
// composition root yet (chat, net). They call the free functions below, and the static
// VmConnection::connect and ServedConnection::serve, which reach the bridge's Connector that
// the composition root installed, and a connector of the process's own otherwise (their own
// tests). A converted subsystem is handed the Connector (HostX::connector()) and never
// includes this header. Delete it, with src/hostx/src/transitional.cpp, those two static
// members and the root's ConnectorInstalled, once chat and net take the Connector in their
// constructors.
#include <functional>
#include <string>
#include <utility>

#include "pexil/base/runtime.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/hostx/threads.hpp"
#include "pexil/hostx/vm_ssh.hpp"

namespace pexil::hostx {

// Makes the free functions below work on `connector` while it lives (the composition root).
class ConnectorInstalled {
 public:
  explicit ConnectorInstalled(Connector& connector);
  ~ConnectorInstalled();
  ConnectorInstalled(const ConnectorInstalled&) = delete;
  ConnectorInstalled& operator=(const ConnectorInstalled&) = delete;

 private:
  Connector* previous_;
};

// The installed connector, else the process's own.
Connector& transitional_connector();

inline bool quitting() { return transitional_connector().quitting(); }
template <class F>
bool start_thread(F&& fn) {
  return transitional_connector().threads().start(std::forward<F>(fn));
}
template <class F>
auto on_thread(F fn) {
  return on_thread(transitional_connector().threads(), std::move(fn));
}
// The connector's answer, unless a test said otherwise (set_running_check).
rt::Task<bool> vm_is_running(std::string machine);

// Their tests: how vm_is_running answers (nullptr: the connector's), and the connector's
// pauses and limits.
void set_running_check(std::function<bool(const std::string&)> check);
inline Timing& timing() { return transitional_connector().timing(); }

}  // namespace pexil::hostx
