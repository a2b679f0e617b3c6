/*
 * Parses JSON text into a Node tree that carries byte offsets, converts between that tree and the
 * generic Value, and words the errors for data of the wrong shape. The parser makes one forward
 * pass with a single index, and the first failure ends it, with the index giving the position in
 * the message. An object node keeps repeated names as written, so a duplicate can still be
 * reported; converting to Value or calling dedupe merges them. Values built in code have no
 * offsets, and their errors carry no position.
 */
#include "pexil/base/json.hpp"

#include <cmath>
#include <cstring>
#include <unordered_map>

#include "pexil/base/text.hpp"

namespace pexil::json {

namespace {

// The check is depth + 1 >= 128 with the document at depth 0, so 127 nested arrays or objects pass
// and the 128th is refused. This bounds the recursion and with it the stack.
constexpr int kMaxDepth = 128;

// Recursive-descent parser over the raw bytes. Positions follow the usual convention
// of the reader's messages: line and column of the last consumed byte (column counts
// bytes since the last line feed), or of the offending byte for "peek" errors.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  Result<Node> document() {
    Node n;
    if (auto st = value(n, 0); !st) return std::unexpected(st.error());
    // Only whitespace may follow the value: "1 2" fails at column 3.
    skip_ws();
    if (i_ < t_.size()) return std::unexpected(peek_error("trailing characters"));
    return n;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;

  // Counts from the start of the text for each message, which costs nothing during a successful
  // parse. idx is the number of bytes treated as consumed, so a line feed as the last of them
  // gives column 0 of the next line.
  Error at_index(std::string msg, std::size_t idx) const {
    std::size_t line = 1, col = 0;
    for (std::size_t k = 0; k < idx && k < t_.size(); ++k) {
      if (t_[k] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return Error(msg + " at line " + std::to_string(line) + " column " + std::to_string(col));
  }
  Error error(std::string msg) const { return at_index(std::move(msg), i_); }
  // Adds one so the unconsumed offending byte is counted: in "[1 x" the index is 3 and the message
  // says column 4. At the end of the text the position is clamped to the size.
  Error peek_error(std::string msg) const { return at_index(std::move(msg), std::min(t_.size(), i_ + 1)); }

  void skip_ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\t' || t_[i_] == '\r')) ++i_;
  }
  bool eof() const { return i_ >= t_.size(); }
  // Has no bounds check, so callers must have ruled out eof() first.
  char peek() const { return t_[i_]; }

  // Matches the rest of a literal whose first letter the caller consumed. A wrong byte is consumed
  // before the error is built, so "nulx" reports column 4.
  Status ident(std::string_view rest) {
    for (char c : rest) {
      if (eof()) return std::unexpected(error("EOF while parsing a value"));
      if (t_[i_] != c) {
        ++i_;
        return std::unexpected(error("expected ident"));
      }
      ++i_;
    }
    return {};
  }

  // Fills n with one value and records its span as [start, end), with leading whitespace left out.
  // depth is the number of containers already open around it. After a failure n may be half
  // filled, and document() then discards the whole tree.
  Status value(Node& n, int depth) {
    skip_ws();
    if (eof()) return std::unexpected(error("EOF while parsing a value"));
    n.start = static_cast<std::uint32_t>(i_);
    char c = peek();
    switch (c) {
      case 'n':
        ++i_;
        if (auto st = ident("ull"); !st) return st;
        n.kind = Node::Null;
        break;
      case 't':
        ++i_;
        if (auto st = ident("rue"); !st) return st;
        n.kind = Node::Bool;
        n.b = true;
        break;
      case 'f':
        ++i_;
        if (auto st = ident("alse"); !st) return st;
        n.kind = Node::Bool;
        n.b = false;
        break;
      case '"':
        ++i_;
        if (auto st = string(n.s); !st) return st;
        n.kind = Node::String;
        break;
      case '[':
        if (depth + 1 >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
        ++i_;
        if (auto st = array(n, depth + 1); !st) return st;
        break;
      case '{':
        if (depth + 1 >= kMaxDepth) return std::unexpected(peek_error("recursion limit exceeded"));
        ++i_;
        if (auto st = object(n, depth + 1); !st) return st;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (auto st = number(n); !st) return st;
          break;
        }
        return std::unexpected(peek_error("expected value"));
    }
    n.end = static_cast<std::uint32_t>(i_);
    return {};
  }

  // First checks the JSON grammar by moving the index, then converts the matched text. The grammar
  // check has to come first because from_chars would accept forms JSON forbids, such as "01".
  Status number(Node& n) {
    std::size_t b = i_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      ++i_;
    }
    if (eof()) return std::unexpected(error("EOF while parsing a value"));
    if (peek() == '0') {
      ++i_;
      // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at column 2.
      if (!eof() && peek() >= '0' && peek() <= '9') return std::unexpected(peek_error("invalid number"));
    } else if (peek() >= '1' && peek() <= '9') {
      while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
    } else {
      return std::unexpected(peek_error("invalid number"));
    }
    bool is_float = false;
    if (!eof() && peek() == '.') {
      is_float = true;
      ++i_;
      if (eof()) return std::unexpected(error("EOF while parsing a value"));
      if (!(peek() >= '0' && peek() <= '9')) return std::unexpected(peek_error("invalid number"));
      while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      // A fraction or an exponent makes the number a Float even when it is whole, so "1e2" is
      // Float 100 and not UInt 100.
      is_float = true;
      ++i_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
      if (eof()) return std::unexpected(error("EOF while parsing a value"));
      if (!(peek() >= '0' && peek() <= '9')) return std::unexpected(peek_error("invalid number"));
      while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
    }
    std::string_view txt = t_.substr(b, i_ - b);
    if (!is_float) {
      if (!neg) {
        std::uint64_t u = 0;
        auto r = std::from_chars(txt.data(), txt.data() + txt.size(), u);
        // Fails only for values above 18446744073709551615; 18446744073709551616 falls through to
        // the double below and loses precision instead of being refused.
        if (r.ec == std::errc()) {
          n.kind = Node::UInt;
          n.u = u;
          return {};
        }
      } else {
        std::int64_t v = 0;
        auto r = std::from_chars(txt.data(), txt.data() + txt.size(), v);
        if (r.ec == std::errc()) {
          if (v == 0) {  // "-0" reads as the unsigned zero
            n.kind = Node::UInt;
            n.u = 0;
          } else {
            n.kind = Node::Int;
            n.i = v;
          }
          return {};
        }
      }
      // Out of 64-bit range: read as a floating-point number.
    }
    double d = 0;
    auto r = std::from_chars(txt.data(), txt.data() + txt.size(), d);
    // A number beyond the range of double, such as 1e400, is an error rather than infinity.
    if (r.ec != std::errc() || !std::isfinite(d)) return std::unexpected(error("number out of range"));
    n.kind = Node::Float;
    n.f = d;
    return {};
  }

  static void put_utf8(std::string& out, std::uint32_t cp) { text::put_utf8(out, static_cast<char32_t>(cp)); }

  // Reads exactly four hex digits, shifting each into the low four bits: "00e9" gives 0xE9. The
  // index moves past a digit before it is checked, so an error position includes the bad one.
  Result<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return std::unexpected(error("EOF while parsing a string"));
      char c = t_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return std::unexpected(error("invalid escape"));
    }
    return v;
  }

  // Length of a valid UTF-8 sequence starting at i_, or 0.
  std::size_t utf8_len() const {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(t_[i_ + k]); };
    unsigned char c = b(0);
    // 0xC0 and 0xC1 could only start overlong forms and bytes from 0xF5 lie beyond Unicode, so
    // they get length 0, as do stray continuation bytes.
    std::size_t len = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
    // Must come before the loop, which reads up to len bytes ahead without further checks.
    if (len == 0 || i_ + len > t_.size()) return 0;
    for (std::size_t k = 1; k < len; ++k)
      if ((b(k) & 0xC0) != 0x80) return 0;
    // The second byte has a narrower range after some lead bytes: below 0xA0 after 0xE0, or below
    // 0x90 after 0xF0, the form is overlong; from 0x90 after 0xF4 it exceeds U+10FFFF.
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return len;
  }

  // Decodes up to and including the closing quote; the caller has consumed the opening one. It
  // appends to out without clearing it, so out must come in empty.
  Status string(std::string& out) {
    for (;;) {
      if (eof()) return std::unexpected(error("EOF while parsing a string"));
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      // Raw control characters must be written as escapes in JSON, so even a plain line feed
      // inside a string is refused. 0x7F is allowed.
      if (c < 0x20) {
        ++i_;
        return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      if (c == '\\') {
        ++i_;
        if (eof()) return std::unexpected(error("EOF while parsing a string"));
        char e = t_[i_++];
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            auto h = hex4();
            if (!h) return std::unexpected(h.error());
            std::uint32_t cp = *h;
            // A low surrogate has no meaning without a high one before it, and encoding it would
            // produce invalid UTF-8.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u')
                return std::unexpected(error("unexpected end of hex escape"));
              i_ += 2;
              auto lo = hex4();
              if (!lo) return std::unexpected(lo.error());
              if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
            }
            put_utf8(out, cp);
            break;
          }
          default: return std::unexpected(error("invalid escape"));
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      // Unescaped non-ASCII text is copied byte for byte, but only after validation, so a parsed
      // string holds valid UTF-8.
      std::size_t len = utf8_len();
      if (len == 0) {
        ++i_;
        return std::unexpected(error("invalid unicode code point"));
      }
      out.append(t_.substr(i_, len));
      i_ += len;
    }
  }

  // Called with the index just past '['; depth already counts this array.
  Status array(Node& n, int depth) {
    n.kind = Node::Array;
    skip_ws();
    if (eof()) return std::unexpected(error("EOF while parsing a list"));
    if (peek() == ']') {
      ++i_;
      return {};
    }
    for (;;) {
      n.items.emplace_back();
      // Parses straight into the new last element. The reference stays valid because the nested
      // call grows only that child's lists, not this one.
      if (auto st = value(n.items.back(), depth); !st) return st;
      skip_ws();
      if (eof()) return std::unexpected(error("EOF while parsing a list"));
      if (peek() == ']') {
        ++i_;
        return {};
      }
      if (peek() != ',') return std::unexpected(peek_error("expected `,` or `]`"));
      ++i_;
      skip_ws();
      // Catches "[1,]" here for a clearer message than "expected value". If the text ends after
      // the comma, the next value() call reports it.
      if (!eof() && peek() == ']') return std::unexpected(peek_error("trailing comma"));
    }
  }

  // Keeps keys, key_end and items in step: index k in each belongs to the same member. Repeated
  // names are stored again in source order and not rejected here.
  Status object(Node& n, int depth) {
    n.kind = Node::Object;
    skip_ws();
    if (eof()) return std::unexpected(error("EOF while parsing an object"));
    if (peek() == '}') {
      ++i_;
      return {};
    }
    for (;;) {
      skip_ws();
      if (eof()) return std::unexpected(error("EOF while parsing an object"));
      if (peek() != '"') return std::unexpected(peek_error("key must be a string"));
      ++i_;
      std::string key;
      if (auto st = string(key); !st) return st;
      n.keys.push_back(std::move(key));
      // The offset just past the key's closing quote, which duplicate_field later uses as its
      // position.
      n.key_end.push_back(static_cast<std::uint32_t>(i_));
      skip_ws();
      if (eof()) return std::unexpected(error("EOF while parsing an object"));
      if (peek() != ':') return std::unexpected(peek_error("expected `:`"));
      ++i_;
      n.items.emplace_back();
      if (auto st = value(n.items.back(), depth); !st) return st;
      skip_ws();
      if (eof()) return std::unexpected(error("EOF while parsing an object"));
      if (peek() == '}') {
        ++i_;
        return {};
      }
      if (peek() != ',') return std::unexpected(peek_error("expected `,` or `}`"));
      ++i_;
      skip_ws();
      if (!eof() && peek() == '}') return std::unexpected(peek_error("trailing comma"));
    }
  }
};

// Debug-style quoting of a string for messages: "a\"b".
std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// Shortest digits that read back as the same double, without an exponent. Whole numbers get ".0"
// to tell them from integers: 1e3 becomes "1000.0". The buffer has to hold the 300-odd digits of
// the largest and smallest doubles.
std::string float_text(double d) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

Result<Node> parse_node(std::string_view text) {
  // Keeps offsets below kNoPos, the mark for "no position", so a real offset cannot be mistaken
  // for it.
  if (text.size() >= Node::kNoPos) return std::unexpected(Error("document too large"));
  return Parser(text).document();
}

Value to_generic(const Node& n) {
  switch (n.kind) {
    case Node::Null: return Value(nullptr);
    case Node::Bool: return Value(n.b);
    case Node::UInt: return Value(n.u);
    case Node::Int: return Value(n.i);
    case Node::Float: return Value(n.f);
    case Node::String: return Value(n.s);
    case Node::Array: {
      Value a = Value::array();
      for (const auto& x : n.items) a.push_back(to_generic(x));
      return a;
    }
    case Node::Object: {
      // The ordered map looks names up one by one: with an index of its own a long
      // object stays linear. A name given twice keeps its first place and later value.
      Value o = Value::object();
      auto& members = o.get_ref<Value::object_t&>();
      members.reserve(n.items.size());
      // The keys are views into n.keys, which does not change during the loop.
      std::unordered_map<std::string_view, std::size_t> index;
      index.reserve(n.items.size());
      for (std::size_t k = 0; k < n.items.size(); ++k) {
        // members.size() is the place a new member is about to take. {"a":1,"b":2,"a":3} yields a
        // = 3, then b = 2.
        auto [at, fresh] = index.try_emplace(n.keys[k], members.size());
        if (fresh) members.emplace_back(n.keys[k], to_generic(n.items[k]));
        else (members.begin() + static_cast<std::ptrdiff_t>(at->second))->second = to_generic(n.items[k]);
      }
      return o;
    }
  }
  return Value(nullptr);
}

Node from_generic(const Value& v) {
  Node n;
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: n.kind = Node::Null; break;
    case Value::value_t::boolean: n.kind = Node::Bool; n.b = v.get<bool>(); break;
    case Value::value_t::number_unsigned: n.kind = Node::UInt; n.u = v.get<std::uint64_t>(); break;
    case Value::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      // The parser gives Int only to negative numbers; following that here makes a Value built
      // from a signed 5 look the same as a parsed 5.
      if (i >= 0) {
        n.kind = Node::UInt;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = Node::Int;
        n.i = i;
      }
      break;
    }
    case Value::value_t::number_float: n.kind = Node::Float; n.f = v.get<double>(); break;
    case Value::value_t::string: n.kind = Node::String; n.s = v.get<std::string>(); break;
    // Binary data has no JSON form, so it is treated as null.
    case Value::value_t::binary: n.kind = Node::Null; break;
    case Value::value_t::array:
      n.kind = Node::Array;
      for (const auto& x : v) n.items.push_back(from_generic(x));
      break;
    case Value::value_t::object:
      n.kind = Node::Object;
      for (auto it = v.begin(); it != v.end(); ++it) {
        n.keys.push_back(it.key());
        // There is no source text behind a Value; the entry is still needed to keep key_end in
        // step with keys.
        n.key_end.push_back(Node::kNoPos);
        n.items.push_back(from_generic(it.value()));
      }
      break;
  }
  return n;
}

Result<Value> parse(std::string_view text) {
  auto n = parse_node(text);
  if (!n) return std::unexpected(std::move(n).error());
  return to_generic(*n);
}

// With the replace handler, invalid UTF-8 in a string is written as U+FFFD; the library's default
// would throw.
std::string dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }
std::string pretty(const Value& v) { return v.dump(2, ' ', false, Value::error_handler_t::replace); }

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Null: return "null";
    case Node::Bool: return n.b ? "boolean `true`" : "boolean `false`";
    case Node::UInt: return "integer `" + std::to_string(n.u) + "`";
    case Node::Int: return "integer `" + std::to_string(n.i) + "`";
    case Node::Float: return "floating point `" + float_text(n.f) + "`";
    case Node::String: return "string " + quote_debug(n.s);
    case Node::Array: return "sequence";
    case Node::Object: return "map";
  }
  return "null";
}

std::string describe(const Value& v) { return describe(from_generic(v)); }

namespace detail {

// Counts lines and columns the way the parser does, so both kinds of error read alike. Without
// source text or a known offset the message is returned alone.
Error Ctx::at(std::string msg, std::uint32_t offset) const {
  if (!has_text || offset == Node::kNoPos) return Error(std::move(msg));
  std::size_t line = 1, col = 0;
  for (std::size_t k = 0; k < offset && k < text.size(); ++k) {
    if (text[k] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return Error(msg + " at line " + std::to_string(line) + " column " + std::to_string(col));
}

Error invalid_type(const Node& n, std::string_view expected, const Ctx& c) {
  // A scalar has been consumed when the fault is seen; an array or object only peeked.
  bool container = n.kind == Node::Array || n.kind == Node::Object;
  // For the document "12" the position is column 2, for "[1]" it is column 0.
  std::uint32_t off = container ? n.start : n.end;
  return c.at("invalid type: " + describe(n) + ", expected " + std::string(expected), off);
}

Error invalid_value(const Node& n, std::string_view expected, const Ctx& c) {
  return c.at("invalid value: " + describe(n) + ", expected " + std::string(expected), n.end);
}

Error missing_field(std::string_view key, const Node& obj, const Ctx& c) {
  // A field is known to be missing only once the object is closed, hence the end offset.
  return c.at("missing field `" + std::string(key) + "`", obj.end);
}

Error duplicate_field(std::string_view key, const Node& obj, std::size_t index, const Ctx& c) {
  // An index outside key_end yields the message without a position.
  std::uint32_t off = index < obj.key_end.size() ? obj.key_end[index] : Node::kNoPos;
  return c.at("duplicate field `" + std::string(key) + "`", off);
}

// Returns a copy in which repeated names are merged at every depth, with the same rule as
// to_generic: first place, last value. The input is left alone, and scalars are copied as they
// are.
Node dedupe(const Node& n) {
  if (n.kind == Node::Array) {
    Node out = n;
    for (auto& x : out.items) x = dedupe(x);
    return out;
  }
  if (n.kind != Node::Object) return n;
  Node out;
  out.kind = Node::Object;
  out.start = n.start;
  out.end = n.end;
  // The views point into n.keys, not out.keys, whose strings move when that vector grows.
  std::unordered_map<std::string_view, std::size_t> index;  // linear for long objects
  index.reserve(n.items.size());
  for (std::size_t k = 0; k < n.items.size(); ++k) {
    auto [at, fresh] = index.try_emplace(n.keys[k], out.keys.size());
    const std::size_t found = at->second;
    if (fresh) {
      out.keys.push_back(n.keys[k]);
      // A merged member keeps the offset of its first occurrence, even though its value comes from
      // the last.
      out.key_end.push_back(n.key_end[k]);
      out.items.push_back(dedupe(n.items[k]));
    } else {
      out.items[found] = dedupe(n.items[k]);
    }
  }
  return out;
}

}  // namespace detail
}  // namespace pexil::json
