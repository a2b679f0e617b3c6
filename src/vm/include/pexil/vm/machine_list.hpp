#pragma once
// The machine list's pure pieces (list_vms itself is vm::Machines'): what the list reads of
// the agent's status values and of the stored versions and folders.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pexil::vm {

// The value of /pexil/status/<key> among the enumerated properties; empty when missing.
std::string status_value(const std::map<std::string, std::string>& props, std::string_view key);
// The numbers of a dotted version; a piece's leading digits, 0 for none or past 32 bits.
std::vector<std::uint32_t> parse_version(std::string_view v);
// The same folder whatever the separators ("\\" or "/") and their repetitions.
bool same_share_path(std::string_view a, std::string_view b);

}  // namespace pexil::vm
