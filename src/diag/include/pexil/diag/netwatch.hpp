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

namespace pexil::diag {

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

// The watch table of the diagnostics object: held only for in-memory work.
struct WatchTable {
  std::mutex mu;
  std::map<std::string, NetWatchEntry> entries;
};

inline constexpr std::chrono::seconds kWindow{600};
inline constexpr std::chrono::seconds kQuiet{1800};
inline constexpr std::chrono::seconds kShown{899};

// The log text of a reason code ("VPN 断开" for a code it does not know).
std::string_view reason_text(std::string_view code);

// A machine's notice while it is current, with its age in whole seconds.
struct CurrentNotice {
  UnstableNotice notice;
  std::int64_t age_secs = 0;
};

}  // namespace pexil::diag
