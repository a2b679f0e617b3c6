#pragma once
// Desktop notifications: the desktop's notification service (libnotify here).
#include <string_view>

#include "pexil/base/error.hpp"

namespace pexil::platform {

// Shows one notification of the application `app_name`; `sound` asks for the desktop's
// default message sound, otherwise the notification is silent. Blocking (one call to the
// service, bounded by the bus's own time limit), from any thread; fails with the
// service's error text, e.g. when the session has no notification service.
Status show_notification(std::string_view app_name, std::string_view title, std::string_view body, bool sound);

}  // namespace pexil::platform
