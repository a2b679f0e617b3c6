#pragma once
// The registered command bodies, type-erased: what the dispatcher looks up, reads the
// call's arguments for and runs. The composition root owns the one Registry of the
// application; each subsystem binds its commands into it (def.hpp).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/ctx.hpp"

namespace pexil::cmd {

// The argument types a command can take.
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

// One argument of a command: its key in the call's object and what the body accepts.
struct Arg {
  std::string key;
  ArgType type = ArgType::String;
  bool optional = false;
};

using Reply = Result<json::Value>;
// The arguments in the body's order, already checked; null stands for an absent optional.
using ArgValues = std::vector<json::Value>;

// A command: its name, its arguments in order, and the function that runs it. A body with
// neither function is a name of the page's table that is not built yet.
struct Body {
  std::string name;
  std::vector<Arg> params;
  std::function<Reply(Ctx&, ArgValues&)> sync;           // runs at once, on the caller's thread
  std::function<rt::Task<Reply>(Ctx, ArgValues)> async;  // runs as a task on the runtime
  bool built() const { return sync || async; }
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Refuses (std::logic_error) a second body for one name, a name that is not lower snake
  // case of 5 to 24 bytes, and a key given twice. Bodies are added while the application is
  // assembled, before any call is dispatched.
  void add(Body body);
  // Null when no subsystem has registered the command.
  const Body* find(std::string_view name) const;
  // Sorted by name.
  std::vector<const Body*> bodies() const;

 private:
  // Bodies never move once added: the dispatcher keeps pointers to them.
  std::map<std::string, std::unique_ptr<Body>, std::less<>> bodies_;
};

std::string_view type_name(ArgType t);

}  // namespace pexil::cmd
