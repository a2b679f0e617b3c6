// The page and the native side agree on every command call: each literal
// `invoke('name', {...})` in the page's scripts names a command of the table, passes only
// keys of its row, and passes every required key. Drift between the two is otherwise only
// found when a user clicks.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pexil/ui/dispatch.hpp"

namespace pexil::test {
namespace {

namespace stdfs = std::filesystem;

// One invoke call found in a script. When keys_known is false, keys is empty and the names are all
// that can be checked.
struct PageCall {
  std::string where;               // file:line
  std::vector<std::string> names;  // a conditional name gives each of its literals
  bool keys_known = false;         // an object literal without spread, or no argument at all
  std::vector<std::string> keys;
};

// A small reader of JavaScript text: enough to walk strings, comments and brackets.
class Scanner {
 public:
  explicit Scanner(std::string text) : s_(std::move(text)) {}

  // Walks the text once, stepping over comments and strings first so that an invoke( written
  // inside them isn't taken for a call.
  std::vector<PageCall> calls(const std::string& file) {
    std::vector<PageCall> out;
    for (std::size_t i = 0; i < s_.size();) {
      if (skip_comment_or_string(i)) continue;
      // The character before must not belong to a name, so neither reinvoke( nor core.invoke(
      // matches.
      if (s_.compare(i, 7, "invoke(") == 0 && (i == 0 || !ident_char(s_[i - 1]))) {
        std::size_t p = i + 7;
        if (auto c = read_call(p)) {
          c->where = file + ":" + std::to_string(line_of(i));
          out.push_back(std::move(*c));
        }
        // read_call worked on a copy of the position. Moving just past "invoke(" here means that a
        // call nested in the arguments is found too.
        i += 7;
        continue;
      }
      ++i;
    }
    return out;
  }

 private:
  // The dot counts as part of a name to keep method calls out. The cast matters because isalnum is
  // undefined for negative values, which UTF-8 bytes can be as plain char.
  static bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.'; }

  std::size_t line_of(std::size_t pos) const { return 1 + static_cast<std::size_t>(std::count(s_.begin(), s_.begin() + static_cast<long>(pos), '\n')); }

  // Steps over a comment or a string literal starting at i; false when there is none.
  bool skip_comment_or_string(std::size_t& i) const {
    if (s_.compare(i, 2, "//") == 0) {
      // Stops on the newline, or at the end of the text when the comment is on the last line.
      i = s_.find('\n', i);
      if (i == std::string::npos) i = s_.size();
      return true;
    }
    if (s_.compare(i, 2, "/*") == 0) {
      i = s_.find("*/", i + 2);
      i = i == std::string::npos ? s_.size() : i + 2;
      return true;
    }
    char q = s_[i];
    if (q != '\'' && q != '"' && q != '`') return false;
    // A backslash skips the character after it, so \' doesn't end the string. For an unclosed
    // string i can end up past the size, which is why callers compare with < and not with ==.
    for (++i; i < s_.size() && s_[i] != q; ++i)
      if (s_[i] == '\\') ++i;
    ++i;
    return true;
  }

  void skip_space(std::size_t& i) const {
    while (i < s_.size() && std::isspace(static_cast<unsigned char>(s_[i]))) ++i;
  }

  // The text of one argument: up to the top-level ',' or ')'.
  std::string argument(std::size_t& i) const {
    std::size_t start = i;
    int depth = 0;
    while (i < s_.size()) {
      if (skip_comment_or_string(i)) continue;
      char c = s_[i];
      // Tested before the depth is lowered, so the ')' that closes the call ends the argument. In
      // f(1, 2) the comma is at depth 1 and doesn't. The stopping character is left for the
      // caller.
      if (depth == 0 && (c == ',' || c == ')')) break;
      if (c == '(' || c == '[' || c == '{') ++depth;
      if (c == ')' || c == ']' || c == '}') --depth;
      ++i;
    }
    return s_.substr(start, i - start);
  }

  // Gives quoted texts in order, wherever they stand: mode === 'r' ? 'register' : 'login' yields
  // r, register and login, so read_call cuts the condition off first.
  static std::vector<std::string> literals(const std::string& arg) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < arg.size(); ++i) {
      char q = arg[i];
      if (q != '\'' && q != '"') continue;
      std::size_t e = arg.find(q, i + 1);
      if (e == std::string::npos) break;
      out.push_back(arg.substr(i + 1, e - i - 1));
      i = e;
    }
    return out;
  }

  static std::string trim(const std::string& t) {
    auto b = t.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
  }

  // The keys of an object literal `{ a: 1, b, 'c': x }`; none when it spreads another object.
  static std::optional<std::vector<std::string>> object_keys(const std::string& obj) {
    // The braces are dropped and a ")" is added, so argument() can split the entries like those of
    // a call and finds an end after the last one. The text must be at least two characters long,
    // which read_call checks.
    Scanner inner(obj.substr(1, obj.size() - 2) + ")");
    std::vector<std::string> keys;
    std::size_t i = 0;
    for (;;) {
      inner.skip_space(i);
      if (i >= inner.s_.size() || inner.s_[i] == ')') break;
      auto entry = trim(inner.argument(i));
      // A spread may bring in keys that can't be read here, so the ones collected so far are
      // dropped as well.
      if (entry.starts_with("...")) return std::nullopt;
      auto colon = entry.find(':');
      // Without a colon the whole entry is taken, which handles the shorthand `b`. With several,
      // the first one ends the key.
      auto key = trim(entry.substr(0, colon));
      if (!key.empty() && (key.front() == '\'' || key.front() == '"')) key = key.substr(1, key.size() - 2);
      if (!key.empty()) keys.push_back(key);
      // Without this step argument() would stop at the same comma each time and the loop would
      // never end.
      if (i < inner.s_.size() && inner.s_[i] == ',') ++i;
    }
    return keys;
  }

  std::optional<PageCall> read_call(std::size_t& i) const {
    PageCall c;
    skip_space(i);
    auto first = trim(argument(i));
    auto lits = literals(first);
    // The length test makes sure the literal is the whole argument: 'a' + x also holds one literal
    // but is longer than it plus two quotes.
    if (first.size() >= 2 && (first.front() == '\'' || first.front() == '"') && lits.size() == 1 &&
        first.size() == lits[0].size() + 2) {
      c.names = lits;
    } else if (first.find('?') != std::string::npos && !lits.empty()) {
      // Searching from the '?' on leaves out literals in the condition, such as 'r' in the example
      // of the scanner test.
      c.names = literals(first.substr(first.find('?')));
    } else {
      return std::nullopt;  // a wrapper passing its own parameter on
    }
    if (i < s_.size() && s_[i] == ')') {
      // No second argument means a known, empty set of keys, so a command with required keys will
      // be reported.
      c.keys_known = true;
      return c;
    }
    ++i;  // ','
    skip_space(i);
    auto second = trim(argument(i));
    // A variable such as args isn't an object literal, so its keys stay unknown; the same goes for
    // a literal with a spread.
    if (second.size() >= 2 && second.front() == '{' && second.back() == '}') {
      if (auto keys = object_keys(second)) {
        c.keys_known = true;
        c.keys = *keys;
      }
    }
    return c;
  }

  std::string s_;
};

std::vector<PageCall> page_calls() {
  std::vector<PageCall> out;
  const stdfs::path root = stdfs::path(PEXIL_SOURCE_DIR) / "ui";
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const auto name = it->path().filename().string();
    if (it->is_directory() && (name == "vendor" || name == "node_modules")) {
      // Keeps the iterator from descending into this directory, while the continue lets it go on
      // to the next entry.
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->path().extension() != ".js") continue;
    std::ifstream in(it->path());
    std::stringstream text;
    text << in.rdbuf();
    auto calls = Scanner(text.str()).calls(stdfs::relative(it->path(), root).string());
    out.insert(out.end(), calls.begin(), calls.end());
  }
  return out;
}

TEST(PageCalls, ScannerReadsTheShapesThePageWrites) {
  auto calls = Scanner(R"js(
    invoke('list_vms');
    // invoke('in_a_comment')
    const s = "invoke('in_a_string')";
    await invoke(mode === 'r' ? 'register' : 'login', { server: f.server, email, 'password': p });
    invoke('set_vm_resources', args);
    invoke('create_order', { ...base, quantity: 1 });
    invoke('open_link', { url: a.url || '', n: f(1, 2) });
    core.invoke(cmd, args);
  )js").calls("x.js");
  // The text holds eight invokes; the ones in the comment, in the string and behind core. are not
  // counted.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].names, std::vector<std::string>{"list_vms"});
  EXPECT_TRUE(calls[0].keys_known);
  EXPECT_EQ(calls[1].names, (std::vector<std::string>{"register", "login"}));
  EXPECT_EQ(calls[1].keys, (std::vector<std::string>{"server", "email", "password"}));
  EXPECT_EQ(calls[1].where, "x.js:5");
  EXPECT_FALSE(calls[2].keys_known);
  EXPECT_FALSE(calls[3].keys_known);
  // Neither the comma inside f(1, 2) nor the quotes in a.url || '' may split an entry.
  EXPECT_EQ(calls[4].keys, (std::vector<std::string>{"url", "n"}));
}

TEST(PageCalls, EveryCallMatchesTheCommandTable) {
  auto calls = page_calls();
  // Without this, a wrong directory or a scanner that finds nothing would let the test pass
  // unnoticed.
  ASSERT_FALSE(calls.empty()) << "no invoke('…') found under ui/";
  for (const auto& c : calls) {
    // A conditional name is checked once per literal against the same keys, so both commands have
    // to accept them.
    for (const auto& name : c.names) {
      const auto* row = ui::find_command(name);
      if (!row) {
        // Reported without stopping, so that one run lists each mismatch it finds.
        ADD_FAILURE() << c.where << ": " << name << " is not a command";
        continue;
      }
      std::set<std::string> known, required;
      for (const auto& a : row->args()) {
        known.insert(std::string(a.key));
        if (!a.optional) required.insert(std::string(a.key));
      }
      for (const auto& k : c.keys)
        EXPECT_TRUE(known.count(k)) << c.where << ": " << name << " has no argument " << k;
      // Missing keys can't be proved when the argument is a variable or has a spread.
      if (!c.keys_known) continue;
      for (const auto& k : required)
        EXPECT_TRUE(std::ranges::count(c.keys, k)) << c.where << ": " << name << " needs " << k;
    }
  }
}

}  // namespace
}  // namespace pexil::test
