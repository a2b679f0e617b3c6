// The route core's output lines: cleaning (ids masked, length bounded) and the clock-skew
// report; and the route names it answers with.
#include <cstdint>
#include <string_view>

#include "pexil/net/hostcore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexil;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto cleaned = net::clean_core_line(line);
  if (cleaned.size() > 300 * 4) __builtin_trap();  // 300 characters at most
  (void)net::parse_clock_skew(cleaned);
  (void)net::parse_clock_skew(line);
  (void)net::parse_route_kind(line);
  return 0;
}
