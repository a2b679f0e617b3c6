#pragma once
// The network watcher: single drops of a machine's connection, reported by the route
// monitor with a reason code, become a notice for the user when one reason comes back
// three times within ten minutes (at most one notice per machine every half hour).
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/runtime.hpp"

namespace pexil {
struct AppState;
}
namespace pexil::app {
class AppHandle;
}
namespace pexil::net {
class MonitorSinks;
}

namespace pexil::netwatch {

struct UnstableNotice {
  std::string reason;
  std::string seg;    // where the localisation found the break; empty until then
  std::string proxy;  // the proxy program or TUN adapter found; empty when none
  std::uint32_t count = 0;
  std::uint32_t mins = 0;
  bool operator==(const UnstableNotice&) const = default;
};

using Instant = std::chrono::steady_clock::time_point;

struct NetWatchEntry {
  std::optional<std::pair<Instant, UnstableNotice>> notice;  // the last one, with when it was made
  std::map<std::string, std::vector<Instant>> drops;         // per reason, the last 600 s, oldest first
  bool dismissed = false;
};

// The watch table (AppState's slot): held only for in-memory work.
struct WatchTable {
  std::mutex mu;
  std::map<std::string, NetWatchEntry> entries;
};
WatchTable& watch_table(AppState& state);

inline constexpr std::chrono::seconds kWindow{600};
inline constexpr std::chrono::seconds kQuiet{1800};
inline constexpr std::chrono::seconds kShown{899};

// The log text of a reason code ("VPN 断开" for a code it does not know).
std::string_view reason_text(std::string_view code);

// One drop of the machine's connection. Never fails.
rt::Task<void> record_drop(app::AppHandle* handle, AppState& state, std::string id, std::string reason);

// The machine's notice while it is current (made, not dismissed, at most 899 whole seconds
// old), with its age in whole seconds.
struct CurrentNotice {
  UnstableNotice notice;
  std::int64_t age_secs = 0;
};
std::optional<CurrentNotice> current_notice(AppState& state, std::string_view id);

// The user put the machine's notice away; the half-hour limit still counts from when it
// was made. Creates nothing for a machine that never dropped.
void dismiss_unstable(AppState& state, std::string id);

}  // namespace pexil::netwatch
