// Values the machine writes into its guest properties: agent, VPN, caps, stage, last error,
// boot timings.
#include <cstdint>
#include <string_view>

#include "pexil/vm/display.hpp"
#include "pexil/vm/guest.hpp"
#include "pexil/vm/report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexil;
  std::string_view v(reinterpret_cast<const char*>(data), size);
  if (auto ok = vm::accept_status_value(v); ok && ok->size() > v.size()) __builtin_trap();
  (void)vm::parse_agent_state(v);
  (void)vm::parse_vpn_state(v);
  (void)vm::parse_caps(v);
  auto stage = vm::parse_stage(v);
  if (stage.shown.size() > 32) __builtin_trap();
  auto err = vm::parse_last_error(v);
  if (err.code.size() > 32 || err.detail.size() > 200) __builtin_trap();
  (void)vm::parse_timing(v);
  (void)vm::parse_int_list(v, ',');
  return 0;
}
