#pragma once
// TRANSITIONAL: the service client for the subsystems not converted to the composition root
// yet (none is left). They call free functions, which reach the
// one Service of the process that the composition root (or a test's set-up) installed, and
// refuse (std::logic_error) without one. A converted subsystem is handed the Service and never
// includes this header. Delete it, with src/api/src/transitional.cpp and the ServiceInstalled
// of the root and the test set-ups, once the last of them takes the Service in its constructor.
#include <memory>
#include <string_view>

#include "pexil/api/session.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil {
struct AppState;
}

namespace pexil::api {

class Service;

// Makes the free functions below work on `service` while it lives.
class ServiceInstalled {
 public:
  explicit ServiceInstalled(Service& service);
  ~ServiceInstalled();
  ServiceInstalled(const ServiceInstalled&) = delete;
  ServiceInstalled& operator=(const ServiceInstalled&) = delete;

 private:
  Service* previous_;
};

// Service::current_session, Service::session_client of the installed service.
rt::Task<Result<SessionPtr>> current_session(AppState& app);
Result<SessionPtr> session_client(std::string_view server);
// The installed service's settings; the build's without one.
std::shared_ptr<const Settings> settings();

}  // namespace pexil::api
