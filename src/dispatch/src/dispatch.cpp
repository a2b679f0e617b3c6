/*
 * Takes a page call from its name to its single reply. The dispatcher looks the name up in the
 * command table, then either spawns a task for an asynchronous body or runs a plain one on the
 * spot. Both paths first turn the JSON payload into a positional argument list, refuse the call if
 * that fails, and only then run the body. A reply, an error and an exception all end in the call's
 * respond function, so the page is not left waiting.
 */
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "pexil/app/app_state.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/def.hpp"
#include "pexil/dispatch/dispatch.hpp"

namespace pexil::dispatch {
namespace {
// The host proxy's rule object, read here only to check the argument's shape.
struct UserRuleArg {
  std::string domain;
  std::string out;
};
}  // namespace
}  // namespace pexil::dispatch

// A rule may also come as [domain, out].
template <>
struct pexil::json::PositionalRecord<pexil::dispatch::UserRuleArg> : std::true_type {};
PEXIL_JSON_RECORD(pexil::dispatch::UserRuleArg, "UserRule", required("domain", &pexil::dispatch::UserRuleArg::domain),
                  required("out", &pexil::dispatch::UserRuleArg::out));

namespace pexil::dispatch {

namespace {

// Decodes the value only to obtain the error text and throws the result away; the body later
// receives the original JSON.
template <class T>
Status check(const json::Value& v) {
  auto r = json::from_value<T>(v);
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

Status check_type(ArgType t, const json::Value& v) {
  switch (t) {
    case ArgType::String: return check<std::string>(v);
    case ArgType::Boolean: return check<bool>(v);
    case ArgType::U16: return check<std::uint16_t>(v);
    case ArgType::U32: return check<std::uint32_t>(v);
    case ArgType::U64: return check<std::uint64_t>(v);
    case ArgType::Any: return {};
    case ArgType::StringPairs:
      return check<std::vector<std::pair<std::string, std::string>>>(v);
    case ArgType::UserRules: return check<std::vector<UserRuleArg>>(v);
  }
  // The switch has no default, so an ArgType added without a case of its own would pass unchecked
  // through here.
  return {};
}

}  // namespace

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }
std::string not_built_text(std::string_view name) { return fmt::format("NOT_BUILT|{}", name); }

// The result holds one value per parameter, in the order of entry.params, because bodies get them
// by position. Keys the command does not declare are ignored. A command without parameters accepts
// a raw byte payload too, since the loop never runs.
Result<cmd::ArgValues> read_args(const Command& entry, const json::Value* payload) {
  const auto c = entry.name;
  cmd::ArgValues out;
  out.reserve(entry.params.size());
  for (const auto& arg : entry.params) {
    const std::string_view k = arg.key;
    if (!payload)
      return fail(fmt::format("invalid args `{0}` for command `{1}`: command {1} expected a value for key {0} but the "
                              "IPC call used a bytes payload",
                              k, c));
    const json::Value* v = nullptr;
    // A payload that is JSON but not an object, such as an array, is treated as having no keys:
    // required ones are refused and optional ones become null.
    if (payload->is_object()) {
      auto it = payload->find(arg.key);
      if (it != payload->end()) v = &*it;
    }
    if (!v) {
      if (!arg.optional)
        return fail(fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}", k, c));
      out.emplace_back(nullptr);
      continue;
    }
    // An explicit null for an optional argument skips the type check, as if the key were absent;
    // for a required one it is checked like other values.
    if (!(v->is_null() && arg.optional)) {
      auto st = check_type(arg.type, *v);
      if (!st) return fail(fmt::format("invalid args `{}` for command `{}`: {}", k, c, st.error().text()));
    }
    out.push_back(*v);
  }
  return out;
}

namespace {

std::string fault_text(std::string_view name, const std::string& what) {
  return fmt::format("程序内部错误（panic）：命令 {} 出错：{}", name, what);
}

// A body's error is sent in its wire() form, while argument refusals use the plain text().
void answer(CommandCall& call, cmd::Reply reply) {
  if (reply) call.respond(true, std::move(*reply));
  else call.respond(false, json::Value(reply.error().wire()));
}

// A fault inside a body is logged like any internal fault and the call is refused with
// that text, so the page's promise never stays open.
void answer_fault(CommandCall& call, std::exception_ptr ep) {
  auto text = fault_text(call.name, rt::describe_exception(ep));
  log::error("app", text);
  call.respond(false, json::Value(text));
}

// The call is taken by value because the dispatcher returns before the task ends. The entry, state
// and handle are plain pointers and must outlive it.
rt::Task<void> run_async(const Command* entry, CommandCall call, app::AppState* state, app::AppHandle* app) {
  std::exception_ptr fault;
  try {
    auto args = read_args(*entry, call.args ? &*call.args : nullptr);
    if (!args) {
      call.respond(false, json::Value(args.error().text()));
      co_return;
    }
    auto task = entry->async(cmd::Ctx::of(*state, *app), std::move(*args));
    auto reply = co_await std::move(task);
    answer(call, std::move(reply));
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) answer_fault(call, fault);
}

// A plain body, or a name not built yet: answered before the dispatcher returns.
void run_sync(const Command* entry, CommandCall& call, app::AppState& state, app::AppHandle& app) {
  try {
    auto args = read_args(*entry, call.args ? &*call.args : nullptr);
    if (!args) {
      call.respond(false, json::Value(args.error().text()));
      return;
    }
    // An entry with neither function is a name not built yet; it has no parameters, so the
    // argument check above lets it through to this answer.
    if (!entry->sync) {
      call.respond(false, json::Value(not_built_text(entry->name)));
      return;
    }
    auto ctx = cmd::Ctx::of(state, app);
    answer(call, entry->sync(ctx, *args));
  } catch (...) {
    answer_fault(call, std::current_exception());
  }
}

}  // namespace

bool Dispatcher::dispatch(CommandCall& call) {
  const Command* entry = find_command(registry_, call.name);
  if (!entry) return false;
  // The call is moved only after the lookup has succeeded. On false it is still whole, and invoke
  // relies on that to use its name and respond function for the refusal.
  if (entry->async) rt::spawn(run_async(entry, std::move(call), &state_, &app_));
  else run_sync(entry, call, state_, app_);
  return true;
}

void Dispatcher::invoke(CommandCall call) {
  if (!dispatch(call)) call.respond(false, json::Value(not_found_text(call.name)));
}

}  // namespace pexil::dispatch
