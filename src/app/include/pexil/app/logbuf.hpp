#pragma once
// TRANSITIONAL: the log's old names for the folders not converted yet (hostx, chat,
// hostproxy, net, diag, desktop and their tests). The log is pexil::log
// (pexil/base/log.hpp); delete this header once none of them includes it.
#include <mutex>

#include "pexil/app/handle.hpp"
#include "pexil/base/log.hpp"

namespace pexil::logbuf {

using LogEntry = log::Entry;
using log::file_line;
using log::info;
inline void log(std::string_view level, std::string_view tag, std::string_view msg) { log::write(level, tag, msg); }
using log::kMarker;
using log::kRingSize;
using log::normalize;
using log::redact;
using log::to_json;
using log::warn;
using log::error;
inline std::vector<LogEntry> recent_entries(std::size_t limit) { return log::recent(limit); }
inline void clear_for_tests() { log::ring().clear(); }
inline void set_app_handle(app::AppHandle* handle) { log::set_sink(app::log_events(*handle)); }
inline void drop_app_handle() { log::drop_sink(); }

}  // namespace pexil::logbuf
