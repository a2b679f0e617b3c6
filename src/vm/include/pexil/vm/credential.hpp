#pragma once
// The device credential: a random version-4 UUID per account and machine, kept in the
// credential store under "credential:<email>:<machine id>". It is a secret.
#include <string>
#include <string_view>

#include "pexil/base/error.hpp"

namespace pexil::vm {

std::string credential_entry(std::string_view email, std::string_view vm_id);

// The stored credential when valid and `renew` is false; else a new one, written to the
// store first. A store that cannot be read counts as an empty entry.
Result<std::string> device_credential(std::string_view email, std::string_view vm_id, bool renew);

// How the device list names the computer the machine runs on: this platform's label.
std::string os_label();
// "<os label> / <machine name>"
std::string device_name(std::string_view machine_name);

}  // namespace pexil::vm
