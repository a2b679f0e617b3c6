#pragma once
// The registered command bodies, type-erased: what the dispatcher looks up and checks
// against the command table. Bodies are defined through def.hpp.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/ctx.hpp"

namespace pexil::cmd {

// The argument types the table can name.
enum class ArgType : std::uint8_t {
  String,
  Boolean,
  U16,
  U32,
  U64,
  Any,          // any JSON value, null included; the key must be present unless optional
  StringPairs,  // array of [string, string]
  UserRules,    // array of {domain, out}
};

struct ArgShape {
  ArgType type = ArgType::String;
  bool optional = false;
};

using Reply = Result<json::Value>;
// The arguments in the table's order, already checked; null stands for an absent optional.
using ArgValues = std::vector<json::Value>;

struct Body {
  std::string name;
  std::vector<ArgShape> params;  // what the function's parameters accept, in order
  std::function<Reply(Ctx&, ArgValues&)> sync;            // set for a synchronous body
  std::function<rt::Task<Reply>(Ctx, ArgValues)> async;  // set for a task
};

// Refuses (std::logic_error) a second body for one name.
void add(Body body);
// Null when no subsystem has registered the command (not built yet).
const Body* find_body(std::string_view name);
std::vector<const Body*> bodies();
// Tests: forget every body.
void clear_for_tests();

std::string_view type_name(ArgType t);

}  // namespace pexil::cmd
