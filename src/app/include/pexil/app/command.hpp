#pragma once
// Command bodies. The dispatcher owns the table of all commands (names, modes, argument
// keys and types); each subsystem registers the bodies it has built. Arguments reach a
// body already checked against the table, so the typed getters cannot fail.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil {
struct AppState;
namespace app {
class AppHandle;
}
}  // namespace pexil

namespace pexil::cmd {

class Args {
 public:
  Args() : v_(json::Value::object()) {}
  explicit Args(json::Value v) : v_(std::move(v)) {}
  const json::Value& raw() const { return v_; }
  bool given(std::string_view k) const;  // present and not null
  std::string str(std::string_view k) const;
  std::optional<std::string> opt_str(std::string_view k) const;
  bool boolean(std::string_view k) const;
  std::optional<bool> opt_bool(std::string_view k) const;
  std::uint16_t u16(std::string_view k) const;
  std::uint32_t u32(std::string_view k) const;
  std::optional<std::uint32_t> opt_u32(std::string_view k) const;
  std::uint64_t u64(std::string_view k) const;
  std::optional<std::uint64_t> opt_u64(std::string_view k) const;
  json::Value any(std::string_view k) const;  // null when missing
  std::vector<std::pair<std::string, std::string>> pairs(std::string_view k) const;

 private:
  json::Value v_;
};

struct Ctx {
  AppState& state;
  app::AppHandle& app;
};

using Reply = Result<json::Value>;
using SyncBody = std::function<Reply(Ctx&, const Args&)>;
using AsyncBody = std::function<rt::Task<Reply>(Ctx, Args)>;

void register_sync(std::string_view name, SyncBody body);
void register_async(std::string_view name, AsyncBody body);

struct Body {
  SyncBody sync;
  AsyncBody async;
};
// Null when no subsystem has registered the command (not built yet).
const Body* find_body(std::string_view name);

}  // namespace pexil::cmd
