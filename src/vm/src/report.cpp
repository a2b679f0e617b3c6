/*
 * Turns the raw status strings a machine's guest publishes into an AgentReport. read_agent_report
 * fetches them one after another through read_guest_status, and the timing, stage and image
 * strings pass a parser or filter that bounds their length and character set. The state reported
 * by the hypervisor decides whether the machine counts as running, and that goes into the exit
 * code together with the vpn and last_error strings.
 */
#include "pexil/vm/report.hpp"

#include <charconv>
#include <vector>

#include "pexil/base/text.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/vm/guest.hpp"

namespace pexil::vm {

std::optional<std::pair<std::string, std::int64_t>> parse_timing_token(std::string_view piece) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq > 16) return std::nullopt;
  const auto name = piece.substr(0, eq);
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return std::nullopt;
  auto num = piece.substr(eq + 1);
  // from_chars takes no leading plus, so one is dropped: "boot=+120" gives 120, while "boot=++5"
  // is still refused.
  if (!num.empty() && num.front() == '+') num.remove_prefix(1);
  std::int64_t v = 0;
  const auto* end = num.data() + num.size();
  auto [p, ec] = std::from_chars(num.data(), end, v);
  // p != end refuses trailing text such as "12ms"; an empty number already fails inside
  // from_chars.
  if (ec != std::errc() || p != end || v < 0 || v > 3'600'000) return std::nullopt;
  return std::pair(std::string(name), v);
}

std::map<std::string, std::int64_t> parse_timing(std::string_view t) {
  std::map<std::string, std::int64_t> out;
  int taken = 0;
  for (auto piece : text::split_whitespace(t)) {
    if (taken == 16) break;
    if (auto tok = parse_timing_token(piece)) {
      // A repeated name overwrites its earlier value but still uses up one of the 16 places;
      // refused pieces use none.
      out[tok->first] = tok->second;
      ++taken;
    }
  }
  return out;
}

std::string clean_stage(std::string_view stage) {
  std::string out;
  for (char c : stage) {
    if (out.size() == 24) break;
    // Other characters are dropped, not replaced, and the cap counts kept ones: "Boot_2-ok"
    // becomes "oot-ok".
    if ((c >= 'a' && c <= 'z') || c == '-') out.push_back(c);
  }
  return out;
}

std::string clean_image(std::string_view image) {
  std::string out;
  for (char c : image) {
    if (out.size() == 32) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-')
      out.push_back(c);
  }
  return out;
}

rt::Task<AgentReport> read_agent_report(const virtualbox::Hypervisor& vbox, std::string machine) {
  AgentReport r;
  const std::string last_error = co_await read_guest_status(vbox, machine, "last_error");
  r.agent_err = agent_error_code(last_error);
  const std::string stage = co_await read_guest_status(vbox, machine, "stage");
  r.stage = clean_stage(stage);
  const std::string timing = co_await read_guest_status(vbox, machine, "timing");
  r.timing = parse_timing(timing);
  const std::string image = co_await read_guest_status(vbox, machine, "image_version");
  r.image = clean_image(image);
  auto state = co_await vbox.state(machine);
  // A failed state query counts as not running.
  r.running = state && *state == "running";
  const std::string vpn = co_await read_guest_status(vbox, machine, "vpn");
  r.exit = exit_code(r.running, vpn, last_error);
  co_return r;
}

}  // namespace pexil::vm
