#pragma once
// Strict JSON records.
//
// Every record of the system (persisted files, service replies, command arguments) is
// read by one descriptor-driven reader with one set of rules: members in any order,
// unknown members skipped, a member given twice / a value of another JSON type (null
// included unless the member's type is optional) / an integer out of its member's range
// or with a fraction / a missing required member / anything after the value make the
// whole document unreadable. Messages name the fault the way the rest of the system
// (and the service's own tooling) words them, with " at line L column C" when read
// from text.
//
// A record declares its members once:
//
//   PEXIL_JSON_RECORD(LanService, "LanService",
//       required("id", &LanService::id), ..., optional("enabled", &LanService::enabled));
//
// and is then read with json::read<LanService>(text) or json::from_value<LanService>(v),
// and written (members in declared order) with json::to_value / json::pretty_record.
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "pexil/base/error.hpp"

namespace pexil::json {

using Value = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------
// Parsed document. Objects keep every member in text order, duplicates included, so the
// record reader can refuse them; offsets let errors name the place in the text.
struct Node {
  enum Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
  static constexpr std::uint32_t kNoPos = 0xffffffffu;

  Kind kind = Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Node> items;            // array elements, or object member values
  std::vector<std::string> keys;      // object member names (parallel to items)
  std::vector<std::uint32_t> key_end; // offset just past each key's closing quote
  std::uint32_t start = kNoPos;       // offset of the value's first character
  std::uint32_t end = kNoPos;         // offset just past its last character
};

// Parses one JSON value followed by nothing but white space. Nesting of 128 levels or
// more is refused ("recursion limit exceeded").
Result<Node> parse_node(std::string_view text);
// Generic value; a member given twice keeps its later value.
Result<Value> parse(std::string_view text);
Value to_generic(const Node& n);
Node from_generic(const Value& v);

// Compact text (events, replies) and the two-space indented text of persisted files.
std::string dump(const Value& v);
std::string pretty(const Value& v);

// "{found}" of the reader's messages: string "2", integer `70000`, floating point `1.5`,
// boolean `true`, null, map, sequence.
std::string describe(const Node& n);
std::string describe(const Value& v);

// ---------------------------------------------------------------------------------
// Record descriptors.
enum class Rule : std::uint8_t {
  Required,  // missing member refuses the record
  Optional,  // missing member keeps the record's default
  Loose,     // any fault in the value keeps the default (never refuses); duplicates still refuse
};

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*ptr;
  Rule rule;
};

template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*ptr) { return {key, ptr, Rule::Required}; }
template <class C, class M>
constexpr Field<C, M> optional(std::string_view key, M C::*ptr) { return {key, ptr, Rule::Optional}; }
template <class C, class M>
constexpr Field<C, M> loose(std::string_view key, M C::*ptr) { return {key, ptr, Rule::Loose}; }

// Specialised by PEXIL_JSON_RECORD.
template <class T>
struct Record;

// A record that may also be written as an array of its members' values in declared order
// (missing trailing members read as absent) opts in by specialising this to true.
template <class T>
struct PositionalRecord : std::false_type {};

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(Record<T>::name)>> : std::true_type {};

#define PEXIL_JSON_RECORD(Type, Name, ...)                         \
  template <>                                                      \
  struct pexil::json::Record<Type> {                               \
    static constexpr std::string_view name = Name;                 \
    static auto fields() {                                         \
      using namespace ::pexil::json;                               \
      return std::make_tuple(__VA_ARGS__);                         \
    }                                                              \
  }

// ---------------------------------------------------------------------------------
namespace detail {

struct Ctx {
  std::string_view text;  // empty when reading a generic value: no positions
  bool has_text = false;
  Error at(std::string msg, std::uint32_t offset) const;
};

Error invalid_type(const Node& n, std::string_view expected, const Ctx& c);
Error invalid_value(const Node& n, std::string_view expected, const Ctx& c);
Error missing_field(std::string_view key, const Node& obj, const Ctx& c);
Error duplicate_field(std::string_view key, const Node& obj, std::size_t index, const Ctx& c);
Node dedupe(const Node& n);  // later member wins, recursively

template <class T>
struct Reader;

template <class T>
Status read_value(const Node& n, T& out, const Ctx& c) { return Reader<T>::read(n, out, c); }

template <>
struct Reader<std::string> {
  static constexpr std::string_view expected = "a string";
  static Status read(const Node& n, std::string& out, const Ctx& c) {
    if (n.kind != Node::String) return std::unexpected(invalid_type(n, expected, c));
    out = n.s;
    return {};
  }
};

template <>
struct Reader<bool> {
  static Status read(const Node& n, bool& out, const Ctx& c) {
    if (n.kind != Node::Bool) return std::unexpected(invalid_type(n, "a boolean", c));
    out = n.b;
    return {};
  }
};

template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Reader<I> {
  static Status read(const Node& n, I& out, const Ctx& c) {
    constexpr auto name = int_name<I>();
    if (n.kind == Node::UInt) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return std::unexpected(invalid_value(n, name, c));
      out = static_cast<I>(n.u);
      return {};
    }
    if (n.kind == Node::Int) {
      if constexpr (std::is_unsigned_v<I>) {
        return std::unexpected(invalid_value(n, name, c));
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          return std::unexpected(invalid_value(n, name, c));
        out = static_cast<I>(n.i);
        return {};
      }
    }
    return std::unexpected(invalid_type(n, name, c));
  }
};

template <>
struct Reader<double> {
  static Status read(const Node& n, double& out, const Ctx& c) {
    switch (n.kind) {
      case Node::UInt: out = static_cast<double>(n.u); return {};
      case Node::Int: out = static_cast<double>(n.i); return {};
      case Node::Float: out = n.f; return {};
      default: return std::unexpected(invalid_type(n, "f64", c));
    }
  }
};

template <>
struct Reader<Value> {
  static Status read(const Node& n, Value& out, const Ctx&) {
    out = to_generic(n);
    return {};
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static Status read(const Node& n, std::optional<T>& out, const Ctx& c) {
    if (n.kind == Node::Null) {
      out.reset();
      return {};
    }
    T v{};
    auto r = read_value(n, v, c);
    if (!r) return r;
    out = std::move(v);
    return {};
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Status read(const Node& n, std::vector<T>& out, const Ctx& c) {
    if (n.kind != Node::Array) return std::unexpected(invalid_type(n, "a sequence", c));
    std::vector<T> v;
    v.reserve(n.items.size());
    for (const auto& item : n.items) {
      T x{};
      auto r = read_value(item, x, c);
      if (!r) return r;
      v.push_back(std::move(x));
    }
    out = std::move(v);
    return {};
  }
};

template <class T>
struct Reader<std::map<std::string, T>> {
  static Status read(const Node& n, std::map<std::string, T>& out, const Ctx& c) {
    if (n.kind != Node::Object) return std::unexpected(invalid_type(n, "a map", c));
    std::map<std::string, T> m;
    for (std::size_t k = 0; k < n.items.size(); ++k) {
      T x{};
      auto r = read_value(n.items[k], x, c);
      if (!r) return r;
      m[n.keys[k]] = std::move(x);
    }
    out = std::move(m);
    return {};
  }
};

// A fixed-size array of values of the given types ("a tuple of size N").
template <class... Ts>
struct Reader<std::tuple<Ts...>> {
  static Status read(const Node& n, std::tuple<Ts...>& out, const Ctx& c) {
    const std::string expected = "a tuple of size " + std::to_string(sizeof...(Ts));
    if (n.kind != Node::Array) return std::unexpected(invalid_type(n, expected, c));
    if (n.items.size() != sizeof...(Ts))
      return std::unexpected(c.at("invalid length " + std::to_string(n.items.size()) + ", expected " + expected, n.end));
    Status st{};
    std::size_t i = 0;
    std::apply([&](auto&... v) { ((st ? (void)(st = read_value(n.items[i++], v, c)) : (void)0), ...); }, out);
    return st;
  }
};

// The array form of a positional record as the object it stands for.
template <class T>
Result<Node> positional_as_object(const Node& n, const Ctx& c) {
  const auto fields = Record<T>::fields();
  constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;
  if (n.items.size() > count)
    return std::unexpected(c.at("invalid length " + std::to_string(n.items.size()) + ", expected struct " +
                                    std::string(Record<T>::name) + " with " + std::to_string(count) + " elements",
                                n.end));
  Node obj;
  obj.kind = Node::Object;
  obj.start = n.start;
  obj.end = n.end;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        ((i < n.items.size() ? (obj.keys.emplace_back(f.key), obj.items.push_back(n.items[i]),
                                obj.key_end.push_back(n.items[i].start), ++i)
                             : i),
         ...);
      },
      fields);
  return obj;
}

template <class T>
  requires is_record<T>::value
struct Reader<T> {
  static Status read(const Node& n, T& out, const Ctx& c) {
    static const std::string expected = std::string("struct ") + std::string(Record<T>::name);
    if (n.kind == Node::Array && PositionalRecord<T>::value) {
      auto obj = positional_as_object<T>(n, c);
      if (!obj) return std::unexpected(std::move(obj).error());
      return read_object(*obj, out, c);
    }
    if (n.kind != Node::Object) return std::unexpected(invalid_type(n, expected, c));
    return read_object(n, out, c);
  }

  static Status read_object(const Node& n, T& out, const Ctx& c) {
    const auto fields = Record<T>::fields();
    constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;
    bool seen[count > 0 ? count : 1] = {};
    T rec{};
    for (std::size_t k = 0; k < n.items.size(); ++k) {
      const std::string& key = n.keys[k];
      Status st{};
      std::size_t idx = 0;
      bool matched = false;
      std::apply(
          [&](const auto&... f) {
            ((matched || (f.key != key ? (++idx, false) : (matched = true))), ...);
          },
          fields);
      if (!matched) continue;
      if (seen[idx]) return std::unexpected(duplicate_field(key, n, k, c));
      seen[idx] = true;
      std::size_t at = 0;
      std::apply(
          [&](const auto&... f) {
            (([&] {
               if (at++ != idx) return;
               auto& member = rec.*(f.ptr);
               if (f.rule == Rule::Loose) {
                 std::remove_reference_t<decltype(member)> tmp{};
                 Ctx quiet;  // loose values are read as generic values: no positions
                 if (read_value(dedupe(n.items[k]), tmp, quiet)) member = std::move(tmp);
               } else {
                 st = read_value(n.items[k], member, c);
               }
             }()),
             ...);
          },
          fields);
      if (!st) return st;
    }
    Status missing{};
    std::size_t at = 0;
    std::apply(
        [&](const auto&... f) {
          ((missing && f.rule == Rule::Required && !seen[at]
                ? (void)(missing = std::unexpected(missing_field(f.key, n, c)))
                : (void)0,
            ++at),
           ...);
        },
        fields);
    if (!missing) return missing;
    out = std::move(rec);
    return {};
  }
};

// ---- writing ----
template <class T>
Value write_value(const T& v);

template <class T>
struct Writer {
  static Value write(const T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
      return Value(v);
    } else if constexpr (std::is_same_v<T, Value>) {
      return v;
    } else {
      static_assert(is_record<T>::value, "no JSON writer for this type");
      Value obj = Value::object();
      std::apply([&](const auto&... f) { ((obj[std::string(f.key)] = write_value(v.*(f.ptr))), ...); },
                 Record<T>::fields());
      return obj;
    }
  }
};
template <class T>
struct Writer<std::optional<T>> {
  static Value write(const std::optional<T>& v) { return v ? write_value(*v) : Value(nullptr); }
};
template <class... Ts>
struct Writer<std::tuple<Ts...>> {
  static Value write(const std::tuple<Ts...>& v) {
    Value arr = Value::array();
    std::apply([&](const auto&... x) { (arr.push_back(write_value(x)), ...); }, v);
    return arr;
  }
};
template <class T>
struct Writer<std::vector<T>> {
  static Value write(const std::vector<T>& v) {
    Value arr = Value::array();
    for (const auto& x : v) arr.push_back(write_value(x));
    return arr;
  }
};
template <class T>
struct Writer<std::map<std::string, T>> {
  static Value write(const std::map<std::string, T>& m) {
    Value obj = Value::object();
    for (const auto& [k, x] : m) obj[k] = write_value(x);
    return obj;
  }
};

template <class T>
Value write_value(const T& v) { return Writer<T>::write(v); }

}  // namespace detail

// ---------------------------------------------------------------------------------
// Reads a T (record, scalar, list, optional or Value) from a whole JSON text.
template <class T>
Result<T> read(std::string_view text) {
  auto node = parse_node(text);
  if (!node) return std::unexpected(std::move(node).error());
  detail::Ctx c{text, true};
  T out{};
  auto st = detail::read_value(*node, out, c);
  if (!st) return std::unexpected(std::move(st).error());
  return out;
}

// Reads a T from an already parsed generic value (messages carry no position).
template <class T>
Result<T> from_value(const Value& v) {
  detail::Ctx c;
  T out{};
  auto st = detail::read_value(from_generic(v), out, c);
  if (!st) return std::unexpected(std::move(st).error());
  return out;
}

template <class T>
Result<T> from_node(const Node& n) {
  detail::Ctx c;
  T out{};
  auto st = detail::read_value(n, out, c);
  if (!st) return std::unexpected(std::move(st).error());
  return out;
}

template <class T>
Value to_value(const T& v) { return detail::write_value(v); }

// The persisted form: every member in declared order, two-space indentation.
template <class T>
std::string pretty_record(const T& v) { return pretty(to_value(v)); }

}  // namespace pexil::json
