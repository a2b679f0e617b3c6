// TRANSITIONAL: see pexil/hostx/transitional.hpp.
#include "pexil/hostx/transitional.hpp"

#include <atomic>
#include <mutex>

namespace pexil::hostx {

namespace {

std::atomic<Connector*>& installed() {
  static std::atomic<Connector*> connector{nullptr};
  return connector;
}

Connector& own() {
  static auto* c = new Connector();  // reached by the threads it counts until the process ends
  return *c;
}

std::mutex& check_mu() {
  static std::mutex m;
  return m;
}
std::function<bool(const std::string&)>& check() {
  static std::function<bool(const std::string&)> f;
  return f;
}

}  // namespace

// Remembers the connector it replaces so the destructor can put it back; nested installations must
// therefore end in reverse order. Only the outermost one, with no previous connector, passes a
// quit on to the fallback's threads.
ConnectorInstalled::ConnectorInstalled(Connector& connector) : previous_(installed().exchange(&connector)) {}
ConnectorInstalled::~ConnectorInstalled() {
  // The quit is for good: what still runs of theirs after the root went sees it.
  if (auto* c = installed().load(); c && c->quitting() && !previous_) own().threads().begin_quit();
  installed().store(previous_);
}

// The fallback is created only when this is reached with nothing installed, or when a quit is
// passed on to it.
Connector& transitional_connector() {
  if (auto* c = installed().load()) return *c;
  return own();
}

// The check is copied under the lock and called outside it, so it may call set_running_check
// without deadlock and no lock is held across co_await. machine is taken by value because the
// coroutine can outlive the caller's string.
rt::Task<bool> vm_is_running(std::string machine) {
  std::function<bool(const std::string&)> f;
  {
    std::lock_guard lk(check_mu());
    f = check();
  }
  if (f) co_return f(machine);
  co_return co_await transitional_connector().vm_is_running(std::move(machine));
}

// An empty function removes the check, and vm_is_running asks the connector again.
void set_running_check(std::function<bool(const std::string&)> f) {
  std::lock_guard lk(check_mu());
  check() = std::move(f);
}

Result<std::unique_ptr<VmConnection>> VmConnection::connect(const std::string& id, const VmConnInfo& info,
                                                            std::unique_ptr<ForwardHandler> handler,
                                                            const ConnectTexts& texts) {
  return transitional_connector().connect(id, info, std::move(handler), texts);
}

Result<std::shared_ptr<ServedConnection>> ServedConnection::serve(std::unique_ptr<VmConnection> c) {
  return transitional_connector().serve(std::move(c));
}

}  // namespace pexil::hostx
