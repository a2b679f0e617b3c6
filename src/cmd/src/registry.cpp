/*
 * Keeps command bodies sorted by name and checks each one before it enters the map, so a refused
 * body throws and leaves the registry as it was. Nothing here locks: additions must be over before
 * other threads look up.
 */
#include "pexil/cmd/registry.hpp"

#include <stdexcept>

namespace pexil::cmd {

namespace {

// The page's command names: lower snake case, 5 to 24 bytes.
bool command_name(std::string_view n) {
  // The size test comes first because front() and back() need a non-empty name. "start_vm" passes
  // with 8 bytes; "start_" fails on its last character.
  if (n.size() < 5 || n.size() > 24 || !(n.front() >= 'a' && n.front() <= 'z') || n.back() == '_') return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

void Registry::add(Body body) {
  if (!command_name(body.name)) throw std::logic_error("\"" + body.name + "\" is not a command name");
  for (std::size_t i = 0; i < body.params.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (body.params[i].key == body.params[j].key)
        throw std::logic_error("command " + body.name + " takes key " + body.params[i].key + " twice");
  // Copied before the body is moved away: the map key and the message below still need the name.
  auto name = body.name;
  if (!bodies_.emplace(name, std::make_unique<Body>(std::move(body))).second)
    throw std::logic_error("command " + name + " is defined twice");
}

const Body* Registry::find(std::string_view name) const {
  auto it = bodies_.find(name);
  return it == bodies_.end() ? nullptr : it->second.get();
}

std::vector<const Body*> Registry::bodies() const {
  std::vector<const Body*> out;
  for (const auto& [name, b] : bodies_) out.push_back(b.get());
  return out;
}

std::string_view type_name(ArgType t) {
  switch (t) {
    case ArgType::String: return "string";
    case ArgType::Boolean: return "boolean";
    case ArgType::U16: return "u16";
    case ArgType::U32: return "u32";
    case ArgType::U64: return "u64";
    case ArgType::Any: return "any";
    case ArgType::StringPairs: return "string pairs";
    case ArgType::UserRules: return "user rules";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

}  // namespace pexil::cmd
