#pragma once
// Light include for headers that only pass JSON values around.
#include <nlohmann/json_fwd.hpp>

namespace pexil::json {
using Value = nlohmann::ordered_json;
}
