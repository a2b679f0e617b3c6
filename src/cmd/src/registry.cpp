#include "pexil/cmd/registry.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace pexil::cmd {

namespace {

struct Registry {
  std::mutex mu;
  // Bodies never move once added: the dispatcher keeps pointers to them.
  std::map<std::string, std::unique_ptr<Body>, std::less<>> bodies;
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// The page's command names: lower snake case, 5 to 24 bytes.
bool command_name(std::string_view n) {
  if (n.size() < 5 || n.size() > 24 || !(n.front() >= 'a' && n.front() <= 'z') || n.back() == '_') return false;
  for (char c : n)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace

void add(Body body) {
  if (!command_name(body.name)) throw std::logic_error("\"" + body.name + "\" is not a command name");
  for (std::size_t i = 0; i < body.params.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (body.params[i].key == body.params[j].key)
        throw std::logic_error("command " + body.name + " takes key " + body.params[i].key + " twice");
  auto& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  auto name = body.name;
  if (!r.bodies.emplace(name, std::make_unique<Body>(std::move(body))).second)
    throw std::logic_error("command " + name + " is defined twice");
}

const Body* find_body(std::string_view name) {
  auto& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.bodies.find(name);
  return it == r.bodies.end() ? nullptr : it->second.get();
}

std::vector<const Body*> bodies() {
  auto& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  std::vector<const Body*> out;
  for (const auto& [name, b] : r.bodies) out.push_back(b.get());
  return out;
}

void clear_for_tests() {
  auto& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  r.bodies.clear();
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
  return "?";
}

}  // namespace pexil::cmd
