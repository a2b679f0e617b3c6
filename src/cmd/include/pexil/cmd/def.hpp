#pragma once
// Defining a command: one typed member function of the subsystem's object and one line that
// names its keys, in the subsystem's bind():
//
//   rt::Task<Status> Machines::start_vm(cmd::Ctx ctx, std::string id);
//   Status Routes::lan_add(std::string id, std::string name, std::string target, std::uint16_t vmPort);
//
//   void Machines::bind(cmd::Registry& r) {
//     cmd::Binder b(r, *this);
//     b.def("start_vm", &Machines::start_vm, {"id"}, cmd::guarded);
//   }
//
// The keys name the parameters after the context, in order (the compiler counts them); an
// optional argument is a std::optional<T>. The context parameter, when there is one, comes
// first: cmd::Ctx (a synchronous body may take Ctx&) or AppState&.
// The result becomes the reply: Status → null, Result<T> → T through the json writer,
// a plain T → T, void → null; a task (rt::Task<…>) the same once it ends.
// A plain function runs at once on the thread of the call (the main thread); a task runs
// on the runtime. Options after the keys:
//   cmd::blocking  a plain function that blocks (files, processes, keys): it runs on the
//                  blocking pool and the command is a task.
//   cmd::guarded   the command holds the operation guard while it runs; when another long
//                  operation holds it, it is refused at once with "另一个操作正在进行，请稍候"
//                  (after the argument checks, before the body). A body whose guarded part
//                  begins later uses no_operation_running and guarded_part (below).
// A free function (or a lambda) binds the same way: cmd::def(registry, "name", &fn, {...}).
// The dispatcher checks the arguments before the body runs.
//
// Only command files include this header: it brings the json reader and the runtime.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pexil/base/json.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/ctx.hpp"
#include "pexil/cmd/registry.hpp"

namespace pexil::json::detail {
// A two-string array, worded as the reader words tuples.
template <>
struct Reader<std::pair<std::string, std::string>> {
  static Status read(const Node& n, std::pair<std::string, std::string>& out, const Ctx& c) {
    if (n.kind != Node::Array) return std::unexpected(invalid_type(n, "a tuple of size 2", c));
    if (n.items.size() != 2)
      return std::unexpected(c.at(fmt::format("invalid length {}, expected a tuple of size 2", n.items.size()), n.end));
    PEXIL_TRY(read_value(n.items[0], out.first, c));
    PEXIL_TRY(read_value(n.items[1], out.second, c));
    return {};
  }
};
}  // namespace pexil::json::detail

namespace pexil::cmd {

// The argument type of a parameter type. A subsystem with a record argument adds its own:
//   template <> struct ArgTypeOf<std::vector<UserRule>> : ArgTypeIs<ArgType::UserRules> {};
template <ArgType A>
struct ArgTypeIs {
  static constexpr ArgType value = A;
};
template <class T>
struct ArgTypeOf;
template <>
struct ArgTypeOf<std::string> : ArgTypeIs<ArgType::String> {};
template <>
struct ArgTypeOf<bool> : ArgTypeIs<ArgType::Boolean> {};
template <>
struct ArgTypeOf<std::uint16_t> : ArgTypeIs<ArgType::U16> {};
template <>
struct ArgTypeOf<std::uint32_t> : ArgTypeIs<ArgType::U32> {};
template <>
struct ArgTypeOf<std::uint64_t> : ArgTypeIs<ArgType::U64> {};
template <>
struct ArgTypeOf<json::Value> : ArgTypeIs<ArgType::Any> {};
template <>
struct ArgTypeOf<std::vector<std::pair<std::string, std::string>>> : ArgTypeIs<ArgType::StringPairs> {};

// Options of a definition.
struct Blocking {};
struct Guarded {};
inline constexpr Blocking blocking{};
inline constexpr Guarded guarded{};

// The operation guard, or the refusal of a second long operation ("另一个操作正在进行，请稍候").
// cmd::guarded and guarded_part take it for a body; a body takes it itself only to keep it
// past its own end (the self-update's hand-over holds it until the process ends).
Result<rt::AsyncLock> operation_guard(app::AppState& state);

namespace detail {

template <class T>
struct Param {
  using type = T;
  static constexpr bool optional = false;
};
template <class T>
struct Param<std::optional<T>> {
  using type = T;
  static constexpr bool optional = true;
};

template <class T>
Arg arg_of(std::string_view key) {
  using P = Param<std::remove_cvref_t<T>>;
  return {std::string(key), ArgTypeOf<typename P::type>::value, P::optional};
}

template <class T>
struct Awaited {
  static constexpr bool task = false;
  using type = T;
};
template <class T>
struct Awaited<rt::Task<T>> {
  static constexpr bool task = true;
  using type = T;
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// Function shape: a pointer to function, or an object with one call operator (lambda).
template <class F>
struct Fn : Fn<decltype(&F::operator())> {};
template <class R, class... A>
struct Fn<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct Fn<R (C::*)(A...) const> : Fn<R (*)(A...)> {};
template <class C, class R, class... A>
struct Fn<R (C::*)(A...)> : Fn<R (*)(A...)> {};

enum class Lead { None, Ctx, State };

template <class Tuple>
constexpr Lead lead_of() {
  if constexpr (std::tuple_size_v<Tuple> == 0) {
    return Lead::None;
  } else {
    using First = std::remove_cvref_t<std::tuple_element_t<0, Tuple>>;
    if constexpr (std::is_same_v<First, Ctx>) return Lead::Ctx;
    else if constexpr (std::is_same_v<First, app::AppState>) return Lead::State;
    else return Lead::None;
  }
}

template <std::size_t Skip, class Tuple, std::size_t... I>
auto tail_of(std::index_sequence<I...>) -> std::tuple<std::remove_cvref_t<std::tuple_element_t<Skip + I, Tuple>>...>;

template <class F>
struct Shape {
  using Ret = typename Fn<F>::Ret;
  using All = typename Fn<F>::Args;
  static constexpr Lead lead = lead_of<All>();
  static constexpr std::size_t skip = lead == Lead::None ? 0 : 1;
  using Values = decltype(tail_of<skip, All>(std::make_index_sequence<std::tuple_size_v<All> - skip>()));
};

template <class T>
Result<T> take(json::Value& v) {
  using P = Param<T>;
  if constexpr (std::is_same_v<T, json::Value>) {
    return std::move(v);
  } else if constexpr (P::optional) {
    if (v.is_null()) return T();
    auto r = json::from_value<typename P::type>(v);
    if (!r) return std::unexpected(std::move(r).error());
    return T(std::move(*r));
  } else {
    return json::from_value<T>(v);
  }
}

template <class Values, std::size_t... I>
Result<Values> take_all(ArgValues& in, std::index_sequence<I...>) {
  if (in.size() != sizeof...(I)) return fail("argument count");
  [[maybe_unused]] std::tuple<Result<std::tuple_element_t<I, Values>>...> each{take<std::tuple_element_t<I, Values>>(in[I])...};
  Status bad{};
  [[maybe_unused]] auto first_error = [&bad](const auto& r) {
    if (bad && !r) bad = std::unexpected(r.error());
  };
  (first_error(std::get<I>(each)), ...);
  if (!bad) return std::unexpected(bad.error());
  return Values(std::move(*std::get<I>(each))...);
}

template <class R>
Reply to_reply(R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (IsResult<D>::value) {
    if (!r) return std::unexpected(std::move(r).error());
    if constexpr (std::is_void_v<typename D::value_type>) return json::Value(nullptr);
    else return json::to_value(*r);
  } else {
    return json::to_value(r);
  }
}

template <Lead L, class F, class Values>
decltype(auto) call(F& f, Ctx& ctx, Values&& values) {
  return std::apply(
      [&](auto&&... a) -> decltype(auto) {
        if constexpr (L == Lead::Ctx) return f(ctx, std::move(a)...);
        else if constexpr (L == Lead::State) return f(ctx.state, std::move(a)...);
        else return f(std::move(a)...);
      },
      std::forward<Values>(values));
}

// The plain body's call, its result made the reply.
template <class S, class F, class Values>
Reply run_plain(F& f, Ctx& ctx, Values&& values) {
  if constexpr (std::is_void_v<typename S::Ret>) {
    call<S::lead>(f, ctx, std::forward<Values>(values));
    return json::Value(nullptr);
  } else {
    return to_reply(call<S::lead>(f, ctx, std::forward<Values>(values)));
  }
}

template <class S, bool Guarded, bool Pooled, class F>
rt::Task<Reply> run_task(F f, Ctx ctx, ArgValues args) {
  using Values = typename S::Values;
  auto values = take_all<Values>(args, std::make_index_sequence<std::tuple_size_v<Values>>());
  if (!values) co_return std::unexpected(std::move(values).error());
  [[maybe_unused]] std::optional<rt::AsyncLock> guard;
  if constexpr (Guarded) {
    auto held = operation_guard(ctx.state);
    if (!held) co_return std::unexpected(std::move(held).error());
    guard.emplace(std::move(*held));
  }
  if constexpr (Pooled) {
    auto job = [f = std::move(f), ctx, v = std::move(*values)]() mutable { return run_plain<S>(f, ctx, std::move(v)); };
    co_return co_await rt::blocking(std::move(job));
  } else {
    auto task = call<S::lead>(f, ctx, std::move(*values));
    if constexpr (std::is_void_v<typename Awaited<typename S::Ret>::type>) {
      co_await std::move(task);
      co_return json::Value(nullptr);
    } else {
      auto r = co_await std::move(task);
      co_return to_reply(std::move(r));
    }
  }
}

template <class S, class F>
Reply run_sync(F& f, Ctx& ctx, ArgValues& args) {
  using Values = typename S::Values;
  auto values = take_all<Values>(args, std::make_index_sequence<std::tuple_size_v<Values>>());
  if (!values) return std::unexpected(std::move(values).error());
  return run_plain<S>(f, ctx, std::move(*values));
}

template <class Values, std::size_t... I>
std::vector<Arg> args_of([[maybe_unused]] std::span<const std::string_view> keys, std::index_sequence<I...>) {
  return {arg_of<std::tuple_element_t<I, Values>>(keys[I])...};
}

template <class F, class... Opts>
void define(Registry& registry, std::string_view name, F f, std::span<const std::string_view> keys) {
  static_assert(((std::is_same_v<Opts, Blocking> || std::is_same_v<Opts, Guarded>) && ...),
                "options: cmd::blocking, cmd::guarded");
  constexpr bool pooled = (std::is_same_v<Opts, Blocking> || ...);
  constexpr bool guarded = (std::is_same_v<Opts, Guarded> || ...);
  using S = Shape<F>;
  using Values = typename S::Values;
  constexpr bool task = Awaited<typename S::Ret>::task;
  static_assert(!(task && pooled), "cmd::blocking is for a plain function; a task already runs on the runtime");
  static_assert(task || pooled || !guarded, "a guarded command is a task or runs on the blocking pool");
  Body b;
  b.name = std::string(name);
  b.params = args_of<Values>(keys, std::make_index_sequence<std::tuple_size_v<Values>>());
  if constexpr (task || pooled) {
    b.async = [f](Ctx ctx, ArgValues args) { return run_task<S, guarded, pooled>(f, ctx, std::move(args)); };
  } else {
    b.sync = [f](Ctx& ctx, ArgValues& args) mutable { return run_sync<S>(f, ctx, args); };
  }
  registry.add(std::move(b));
}

// A member function called on its object: the shape of the member, without the object.
template <class C, class R, class... A>
struct Member {
  C* obj;
  R (C::*fn)(A...);
  R operator()(A... a) const { return (obj->*fn)(std::forward<A>(a)...); }
};
template <class C, class R, class... A>
struct ConstMember {
  const C* obj;
  R (C::*fn)(A...) const;
  R operator()(A... a) const { return (obj->*fn)(std::forward<A>(a)...); }
};
template <class C, class R, class... A>
Member<C, R, A...> member(C& obj, R (C::*fn)(A...)) {
  return {&obj, fn};
}
template <class C, class R, class... A>
ConstMember<C, R, A...> member(C& obj, R (C::*fn)(A...) const) {
  return {&obj, fn};
}

template <class F>
inline constexpr std::size_t value_count = std::tuple_size_v<typename Shape<F>::Values>;

}  // namespace detail

// A body whose guarded part begins later (after a slow probe that must not hold up the other
// long operations) refuses at once while another one runs, then runs that part with
// guarded_part; cmd::guarded does the same for a whole body.
Status no_operation_running(app::AppState& state);
template <class T>
rt::Task<Result<T>> guarded_part(app::AppState& state, rt::Task<Result<T>> part) {
  auto held = operation_guard(state);
  if (!held) co_return std::unexpected(std::move(held).error());
  co_return co_await std::move(part);
}

// Registers a command; see the top of this file.
template <class F, std::size_t N, class... Opts>
void def(Registry& registry, std::string_view name, F f, const std::string_view (&keys)[N], Opts...) {
  static_assert(N == detail::value_count<F>, "one key for each parameter after the context");
  detail::define<F, Opts...>(registry, name, std::move(f), std::span<const std::string_view>(keys, N));
}
template <class F, class... Opts>
void def(Registry& registry, std::string_view name, F f, Opts...) {
  static_assert(detail::value_count<F> == 0, "name the keys of the parameters after the context");
  detail::define<F, Opts...>(registry, name, std::move(f), {});
}

// Binds member functions of one object as commands: b.def("name", &C::fn, {keys...}, opts...).
// The object outlives the registry's use (the composition root owns both).
template <class C>
class Binder {
 public:
  Binder(Registry& registry, C& obj) : registry_(registry), obj_(obj) {}
  template <class M, std::size_t N, class... Opts>
  void def(std::string_view name, M fn, const std::string_view (&keys)[N], Opts... opts) {
    cmd::def(registry_, name, detail::member(obj_, fn), keys, opts...);
  }
  template <class M, class... Opts>
  void def(std::string_view name, M fn, Opts... opts) {
    cmd::def(registry_, name, detail::member(obj_, fn), opts...);
  }

 private:
  Registry& registry_;
  C& obj_;
};

}  // namespace pexil::cmd
