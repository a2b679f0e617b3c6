#pragma once
// The upload's body and its compression, for the tests that read what was sent.
#include <string>
#include <string_view>
#include <vector>

#include "pexil/diag/diag.hpp"

namespace pexil::diag {

// One gzip member: fixed header (no name, time 0, OS 255), deflate level 6, CRC-32, size.
std::string gzip(std::string_view data);
// {"events":[...],"install":"..."} with every object's keys sorted.
std::string upload_body(const std::vector<Event>& batch, std::string_view install);

}  // namespace pexil::diag
