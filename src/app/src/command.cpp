/*
 * Keeps the process-wide table of command bodies and reads typed arguments out of a command's
 * JSON. register_sync and register_async fill the table under a lock, each setting one of the two
 * functions in a Body and leaving the other empty; find_body looks a name up. The typed getters go
 * through get, so a key that is absent, null or of the wrong type ends as an empty optional or the
 * getter's fallback.
 */
#include "pexil/app/command.hpp"

#include <mutex>
#include <unordered_map>

namespace pexil::cmd {

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, Body> bodies;
};

// Allocated once and not freed, so pointers from find_body stay good while the process exits.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

const json::Value* get(const json::Value& v, std::string_view k) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(k));
  if (it == v.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

// Tells presence, not type: with {"limit":"5"} given("limit") is true, yet opt_u64 is empty and
// u64 gives 0.
bool Args::given(std::string_view k) const { return get(v_, k) != nullptr; }
std::string Args::str(std::string_view k) const { return opt_str(k).value_or(std::string()); }
std::optional<std::string> Args::opt_str(std::string_view k) const {
  auto* p = get(v_, k);
  if (!p || !p->is_string()) return std::nullopt;
  return p->get<std::string>();
}
bool Args::boolean(std::string_view k) const { return opt_bool(k).value_or(false); }
std::optional<bool> Args::opt_bool(std::string_view k) const {
  auto* p = get(v_, k);
  if (!p || !p->is_boolean()) return std::nullopt;
  return p->get<bool>();
}
std::uint16_t Args::u16(std::string_view k) const { return static_cast<std::uint16_t>(u64(k)); }
std::uint32_t Args::u32(std::string_view k) const { return static_cast<std::uint32_t>(u64(k)); }
std::optional<std::uint32_t> Args::opt_u32(std::string_view k) const {
  auto v = opt_u64(k);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}
std::uint64_t Args::u64(std::string_view k) const { return opt_u64(k).value_or(0); }
std::optional<std::uint64_t> Args::opt_u64(std::string_view k) const {
  auto* p = get(v_, k);
  if (!p || !p->is_number_integer()) return std::nullopt;
  return p->get<std::uint64_t>();
}
// Unlike the typed getters it hands back a value of any kind; an absent key and a stored null both
// come out as null.
json::Value Args::any(std::string_view k) const {
  if (!v_.is_object()) return nullptr;
  auto it = v_.find(std::string(k));
  return it == v_.end() ? json::Value(nullptr) : *it;
}
// Keeps order and duplicates and skips malformed items: [["a","1"],["b",2],["c"]] yields just
// ("a","1").
std::vector<std::pair<std::string, std::string>> Args::pairs(std::string_view k) const {
  std::vector<std::pair<std::string, std::string>> out;
  auto* p = get(v_, k);
  if (!p || !p->is_array()) return out;
  for (const auto& item : *p)
    if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string())
      out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
  return out;
}

void register_sync(std::string_view name, SyncBody body) {
  auto& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  r.bodies[std::string(name)] = Body{std::move(body), {}};
}

void register_async(std::string_view name, AsyncBody body) {
  auto& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  r.bodies[std::string(name)] = Body{{}, std::move(body)};
}

// The pointer is used after the lock is released. Adding other names leaves it valid, as
// unordered_map does not move its elements, but registering the same name again overwrites the
// Body behind it.
const Body* find_body(std::string_view name) {
  auto& r = registry();
  std::lock_guard<std::mutex> l(r.mu);
  auto it = r.bodies.find(std::string(name));
  return it == r.bodies.end() ? nullptr : &it->second;
}

}  // namespace pexil::cmd
