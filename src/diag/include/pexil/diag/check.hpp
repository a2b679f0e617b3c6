#pragma once
// The user's checks of one machine's connection: the connection check with its report, the
// latency measurements of the console, the localisation of a failure, and the diagnostics
// export.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/api/fwd.hpp"
#include "pexil/app/fwd.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/net/forward.hpp"

namespace pexil::net {
class Cores;
}

namespace pexil::diag {

// The host of a service address (the saved `server_url`).
std::string url_host_of(std::string_view server_url);
// The agent's error code for the report: before the first ":", trimmed, only a-z, 0-9 and
// "_" kept, at most 32.
std::string agent_code(std::string_view last_error);
// Only a-z and "-" kept, at most 24.
std::string report_stage(std::string_view stage);
// The host address the service sees: 0-9, a-f, A-F, ":" and "." only, at most 45; its
// country: A-Z only, at most 2.
std::string host_ip_of(std::string_view ip);
std::string host_country_of(std::string_view country);

// What the items of a report are made from.
struct CheckFacts {
  bool running = false;
  std::optional<net::ForwarderInfo> forwarder;
  bool gateway_probed = false;
  std::optional<std::uint32_t> gateway_ms;  // none: no upstream answered
  std::string vpn, exit_ip, last_error, stage;  // the guest status texts as read
  std::string country;                          // the machine's exit country
};
json::Value check_items(const CheckFacts& f);
std::string overall_of(const json::Value& items);

// GET /api/devices/<device id>/latency through the authorised request path.
rt::Task<Result<json::Value>> device_latency(std::shared_ptr<api::ApiSession> session, std::string device_id);

// The delay of the machine's current route through its route core to `url`; none when the
// core is missing, ended, failed or got no answer.
rt::Task<std::optional<std::uint32_t>> probe_current_route(net::Cores& cores, std::string id, std::string url);

// The sample with the largest `t` (the last of equals) among objects with an unsigned `t`.
std::optional<json::Value> latest_sample(const json::Value& samples);
// "exit" when the service's latest sample (at most 600,000 ms old) says its gateway could
// not reach the exit, else "after_entry".
std::string segment_from_samples(const json::Value& reply, std::uint64_t now_ms);
// The service's samples reply as the front end gets it: {supported:false} or the kept ones.
json::Value gateway_exit_reply(const json::Value& reply);

}  // namespace pexil::diag
