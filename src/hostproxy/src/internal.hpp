#pragma once
// What the host proxy's own files share.
#include <cstddef>
#include <string>

#include "pexil/net/hostcore.hpp"

namespace pexil::hostproxy {
// Random bytes as lower-case hex.
std::string random_hex(std::size_t bytes);
// Compares without telling by its time how much of a proof was right.
bool same_text(const std::string& a, const std::string& b);
// The line's JSON object, or null when it is not one.
net::Json parse_object(const std::string& line);
}  // namespace pexil::hostproxy
