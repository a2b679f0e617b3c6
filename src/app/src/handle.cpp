/*
 * Forwards log entries as "log" events; the handle must outlive the sink.
 */
#include "pexil/app/handle.hpp"

#include "pexil/base/json.hpp"

namespace pexil::app {

log::Sink log_events(AppHandle& handle) {
  return [&handle](const log::Entry& e) { handle.emit("log", log::to_json(e)); };
}

}  // namespace pexil::app
