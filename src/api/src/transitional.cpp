// TRANSITIONAL: see pexil/api/transitional.hpp.
#include "pexil/api/transitional.hpp"

#include <atomic>
#include <stdexcept>

#include "pexil/api/service.hpp"

namespace pexil::api {

namespace {

// The function-local static is initialised on first use, so code running during static
// initialisation in other units can call this too.
std::atomic<Service*>& installed() {
  static std::atomic<Service*> service{nullptr};
  return service;
}

// Throws instead of returning an error, so a ServiceInstalled must exist before the first session
// call.
Service& the_service() {
  auto* s = installed().load();
  if (!s) throw std::logic_error("api::Service used before the application installed one");
  return *s;
}

}  // namespace

// Remembers the service it replaces, and the destructor puts that one back. Nested installs must
// therefore end in reverse order. The service is not owned and must outlive this object.
ServiceInstalled::ServiceInstalled(Service& service) : previous_(installed().exchange(&service)) {}
ServiceInstalled::~ServiceInstalled() { installed().store(previous_); }

rt::Task<Result<SessionPtr>> current_session(AppState& app) { return the_service().current_session(app); }

Result<SessionPtr> session_client(std::string_view server) { return the_service().session_client(server); }

std::shared_ptr<const Settings> settings() {
  if (auto* s = installed().load()) return std::make_shared<const Settings>(s->settings());
  return std::make_shared<const Settings>(build_settings());
}

}  // namespace pexil::api
