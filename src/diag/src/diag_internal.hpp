#pragma once
// What the files of src/diag share: the diagnostics lock and the queue's limits.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "pexil/net/hostcore.hpp"

#include "pexil/diag/diag.hpp"

namespace pexil::diag {

inline constexpr std::int64_t kMaxAgeSecs = 604'800;
inline constexpr std::size_t kMaxEvents = 50;
inline constexpr std::size_t kMaxBytes = 65'536;
inline constexpr std::size_t kBatch = 20;

// Held around every read-modify-write of the diagnostics files, never across a request.
std::mutex& diag_lock();
// Load, append, prune, save; the caller holds diag_lock().
void append_locked(Event e);

}  // namespace pexil::diag

namespace pexil::conncheck {
// The route code and last route test of a route-core entry (none: no core).
std::string route_code_of(const std::optional<hostcore::CoreStatus>& core, bool fwd_ready);
RouteState route_state_of(const std::optional<hostcore::CoreStatus>& core);
}  // namespace pexil::conncheck
