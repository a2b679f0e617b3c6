#pragma once
// What the host gathers about a failed connection from the agent's reports: each value
// is reduced to a safe, bounded form before it goes into a diagnostics event.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pexil/base/runtime.hpp"
#include "pexil/diag/diag.hpp"

namespace pexil::virtualbox {
class Hypervisor;
}

namespace pexil::vm {

// name "=" value; name 1-16 of a-z 0-9 "_" "-"; value a signed decimal in 0..3600000.
std::optional<std::pair<std::string, std::int64_t>> parse_timing_token(std::string_view piece);
// At most the first 16 tokens that parse, by name; a later duplicate wins.
std::map<std::string, std::int64_t> parse_timing(std::string_view text);
// The code before the first ":", trimmed and lower-cased; kept when 1-32 of a-z and "_".
inline std::string agent_error_code(std::string_view last_error) { return diag::error_code(last_error); }
// Lower-case letters and "-" only, at most 24 kept.
std::string clean_stage(std::string_view stage);
// ASCII letters, digits, ".", "+", "-", at most 32 kept.
std::string clean_image(std::string_view image);

// The exit-hop code (the connection check's).
using diag::exit_code;

// The agent's side of a failure report, read from the status keys.
struct AgentReport {
  std::string agent_err;
  std::string stage;
  std::map<std::string, std::int64_t> timing;
  std::string image;
  bool running = false;
  std::string exit;  // exit_code of the machine state, vpn and last error
};
rt::Task<AgentReport> read_agent_report(const virtualbox::Hypervisor& vbox, std::string machine);

}  // namespace pexil::vm
