// The desktop's proxy settings through `gsettings`, and the session environment files.
#include "pexil/platform/sysproxy.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

#include "pexil/base/fs.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/env.hpp"

namespace pexil::platform {

namespace {

constexpr std::string_view kSchema = "org.gnome.system.proxy";
constexpr std::chrono::seconds kGsettingsLimit{10};

Result<proc::Output> gsettings(std::vector<std::string> args) {
  proc::Spec spec;
  spec.program = "gsettings";
  spec.args = std::move(args);
  spec.timeout = kGsettingsLimit;
  return proc::run(spec);
}

Status gsettings_ok(std::vector<std::string> args) {
  const std::string what = fmt::format("gsettings {}", fmt::join(args, " "));
  auto r = gsettings(std::move(args));
  if (!r) return fail(Error(what, r.error()));
  if (!r->success()) {
    auto err = std::string(text::trim(r->err));
    return fail(err.empty() ? fmt::format("{} 失败（退出码 {}）", what, r->exit_code) : fmt::format("{}：{}", what, err));
  }
  return {};
}

// One value of one key, as `gsettings set` takes it.
struct KeyWrite {
  std::string schema;
  std::string key;
  std::string value;  // GVariant text
};

// Values must be GVariant text: the host is quoted and escaped, the port stays a bare number, as
// in 'proxy' and 8080.
std::vector<KeyWrite> host_writes(const char* child, const ProxyHost& h) {
  const std::string schema = fmt::format("{}.{}", kSchema, child);
  return {{schema, "host", gvariant_string(h.host)}, {schema, "port", std::to_string(h.port)}};
}

// The keys of `want`, in the order they are to be written: switching the proxy on comes last
// (every part of it is in place first), switching it off first.
std::vector<KeyWrite> writes_of(const DesktopProxy& want) {
  std::vector<KeyWrite> keys;
  for (auto& w : host_writes("http", want.http)) keys.push_back(std::move(w));
  for (auto& w : host_writes("https", want.https)) keys.push_back(std::move(w));
  for (auto& w : host_writes("socks", want.socks)) keys.push_back(std::move(w));
  keys.push_back({fmt::format("{}.http", kSchema), "use-authentication", want.use_authentication ? "true" : "false"});
  keys.push_back({std::string(kSchema), "ignore-hosts", gvariant_string_array(want.ignore_hosts)});
  keys.push_back({std::string(kSchema), "autoconfig-url", gvariant_string(want.autoconfig_url)});
  KeyWrite mode{std::string(kSchema), "mode", gvariant_string(want.mode)};
  // Only "manual" uses the hosts and ports written above, so it waits for them; every other mode
  // goes to the front.
  if (want.mode == "manual") keys.push_back(std::move(mode));
  else keys.insert(keys.begin(), std::move(mode));
  return keys;
}

bool is_hex(char c) { return text::is_hex_digit(c); }

// Lines without their line ends ("\n", "\r\n").
std::vector<std::string_view> lines_of(std::string_view s) {
  // The views point into s, which must outlive them. "a\r\n\nb\n" gives "a", "" and "b": blank
  // lines stay, but the final line end adds none.
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    auto line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

// ---- GVariant text --------------------------------------------------------------------
std::string gvariant_string(std::string_view s) {
  // Quotes s so that parse_gvariant_string reads the same text back: it's becomes 'it\'s'.
  std::string out = "'";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else out.push_back(c);
    }
  }
  out += "'";
  return out;
}

std::string gvariant_string_array(const std::vector<std::string>& v) {
  // An empty list has no element to tell its type, so the type has to be spelled out.
  if (v.empty()) return "@as []";
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += gvariant_string(v[i]);
  }
  return out + "]";
}

namespace {

// Reads one quoted string at text[i]; i is left after its closing quote.
std::optional<std::string> read_quoted(std::string_view text, std::size_t& i) {
  // Without an opening quote i stays where it was. A missing closing quote also gives nullopt, but
  // i has moved by then.
  if (i >= text.size() || (text[i] != '\'' && text[i] != '"')) return std::nullopt;
  const char q = text[i++];
  std::string out;
  while (i < text.size()) {
    char c = text[i++];
    if (c == q) return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i >= text.size()) return std::nullopt;
    char e = text[i++];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case 'b': out.push_back('\b'); break;
      case 'a': out.push_back('\a'); break;
      case 'u':
      case 'U': {
        const std::size_t n = e == 'u' ? 4 : 8;
        if (i + n > text.size() || !std::all_of(text.begin() + i, text.begin() + i + n, is_hex)) return std::nullopt;
        std::uint32_t cp = 0;
        std::from_chars(text.data() + i, text.data() + i + n, cp, 16);
        i += n;
        text::put_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: out.push_back(e);  // \\ \' \" and any other character stand for themselves
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_gvariant_string(std::string_view text) {
  text = text::trim(text);
  std::size_t i = 0;
  auto s = read_quoted(text, i);
  // The string must fill the whole text; 'a' 'b' fails because i stops after the first.
  if (!s || i != text.size()) return std::nullopt;
  return s;
}

std::optional<std::vector<std::string>> parse_gvariant_string_array(std::string_view text) {
  text = text::trim(text);
  if (text.starts_with("@as ")) text = text::trim(text.substr(4));
  // With '[' first and ']' last as separate characters, index 1 exists, and skipping blanks stops
  // at the ']' at the latest, so text[i] below stays in range.
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::vector<std::string> out;
  std::size_t i = 1;
  auto skip = [&] {
    while (i < text.size() && text[i] == ' ') ++i;
  };
  skip();
  if (text[i] == ']') return i + 1 == text.size() ? std::optional(out) : std::nullopt;
  for (;;) {
    skip();
    auto s = read_quoted(text, i);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
    skip();
    // A comma must be followed by another string: "['a',]" fails in read_quoted at the ']'.
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (i + 1 == text.size() && text[i] == ']') return out;
    return std::nullopt;
  }
}

// ---- the settings ---------------------------------------------------------------------
std::optional<DesktopProxy> read_desktop_proxy() {
  // One command lists the main schema and its http, https and socks children, so a single run
  // gives every value needed.
  auto r = gsettings({"list-recursively", std::string(kSchema)});
  if (!r || !r->success()) return std::nullopt;
  std::map<std::string, std::string> values;  // "<schema> <key>" -> value text
  for (auto line : lines_of(r->out)) {
    auto a = line.find(' ');
    if (a == std::string_view::npos) continue;
    auto b = line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    // Only the first two blanks split the line, because a value such as ['localhost', '::1'] holds
    // blanks itself.
    values[std::string(line.substr(0, b))] = std::string(line.substr(b + 1));
  }
  auto get = [&](std::string_view schema_key) -> const std::string* {
    auto it = values.find(std::string(schema_key));
    return it == values.end() ? nullptr : &it->second;
  };
  auto str = [&](std::string_view k) -> std::optional<std::string> {
    const auto* v = get(k);
    return v ? parse_gvariant_string(*v) : std::nullopt;
  };
  auto host = [&](const char* child) -> std::optional<ProxyHost> {
    auto h = str(fmt::format("{}.{} host", kSchema, child));
    const auto* p = get(fmt::format("{}.{} port", kSchema, child));
    int port = 0;
    // The port is parsed as an int so that 65536 or -1 is refused and not wrapped by the cast to
    // 16 bits.
    if (!h || !p || std::from_chars(p->data(), p->data() + p->size(), port).ec != std::errc() || port < 0 ||
        port > 65535)
      return std::nullopt;
    return ProxyHost{*h, static_cast<std::uint16_t>(port)};
  };
  DesktopProxy d;
  auto mode = str(fmt::format("{} mode", kSchema));
  auto url = str(fmt::format("{} autoconfig-url", kSchema));
  const auto* ignore = get(fmt::format("{} ignore-hosts", kSchema));
  auto hosts = ignore ? parse_gvariant_string_array(*ignore) : std::nullopt;
  auto http = host("http"), https = host("https"), socks = host("socks");
  const auto* auth = get(fmt::format("{}.http use-authentication", kSchema));
  // All or nothing: write_desktop_proxy takes this result as the state to go back to, so a value
  // that is missing or can't be parsed must not pass as a default.
  if (!mode || !url || !hosts || !http || !https || !socks || !auth || (*auth != "true" && *auth != "false"))
    return std::nullopt;
  d.use_authentication = *auth == "true";
  d.mode = std::move(*mode);
  d.autoconfig_url = std::move(*url);
  d.ignore_hosts = std::move(*hosts);
  d.http = std::move(*http);
  d.https = std::move(*https);
  d.socks = std::move(*socks);
  return d;
}

Status write_desktop_proxy(const DesktopProxy& want) {
  // The state before any change is needed twice: to skip keys that already hold the wanted value,
  // and to undo a write that fails midway. Without it nothing is written.
  auto now = read_desktop_proxy();
  if (!now) return fail("读不了桌面的代理设置（gsettings 不可用或没有 org.gnome.system.proxy）");
  const auto before = writes_of(*now);
  std::vector<KeyWrite> done;
  for (auto& w : writes_of(want)) {
    // Keys are matched by schema and name, not position, since the mode sits first or last
    // depending on its value.
    auto old = std::find_if(before.begin(), before.end(),
                            [&](const KeyWrite& b) { return b.schema == w.schema && b.key == w.key; });
    // Both texts come from writes_of, so equal settings compare equal however gsettings printed
    // them.
    if (old != before.end() && old->value == w.value) continue;
    if (auto st = gsettings_ok({"set", w.schema, w.key, w.value}); !st) {
      // Put back what this call changed, newest first; nothing is left half set.
      for (auto it = done.rbegin(); it != done.rend(); ++it) {
        auto o = std::find_if(before.begin(), before.end(),
                              [&](const KeyWrite& b) { return b.schema == it->schema && b.key == it->key; });
        if (o != before.end()) (void)gsettings_ok({"set", o->schema, o->key, o->value});
      }
      return st;
    }
    done.push_back(std::move(w));
  }
  return {};
}

Status reset_desktop_proxy() {
  // Every key is tried even after a failure, and the first error is the one returned. The mode
  // goes first, before the hosts and ports it relies on.
  Status first{};
  for (const auto& [schema, key] :
       std::vector<std::pair<std::string, std::string>>{{std::string(kSchema), "mode"},
                                                        {std::string(kSchema), "autoconfig-url"},
                                                        {std::string(kSchema), "ignore-hosts"},
                                                        {fmt::format("{}.http", kSchema), "host"},
                                                        {fmt::format("{}.http", kSchema), "port"},
                                                        {fmt::format("{}.http", kSchema), "use-authentication"},
                                                        {fmt::format("{}.https", kSchema), "host"},
                                                        {fmt::format("{}.https", kSchema), "port"},
                                                        {fmt::format("{}.socks", kSchema), "host"},
                                                        {fmt::format("{}.socks", kSchema), "port"}}) {
    auto st = gsettings_ok({"reset", schema, key});
    if (!st && first) first = std::move(st);
  }
  return first;
}

// ---- session environment --------------------------------------------------------------
// Empty without a home: a relative folder would be wherever the client was started, which
// no session reads.
std::filesystem::path session_env_dir() {
  if (auto x = getenv_nonempty("XDG_CONFIG_HOME"); x && x->front() == '/')
    return std::filesystem::path(*x) / "environment.d";
  if (auto h = getenv_nonempty("HOME"); h && h->front() == '/')
    return std::filesystem::path(*h) / ".config" / "environment.d";
  return {};
}

namespace {

std::filesystem::path in_session_env_dir(std::string_view name) {
  auto dir = session_env_dir();
  // An empty folder stays empty: joined with the name it would become a relative path, and callers
  // test for empty to find that there is no home.
  return dir.empty() ? dir : dir / name;
}

constexpr std::string_view kNoSessionDir = "没有家目录（HOME），无法改新会话的环境变量";

}  // namespace

// The number in the name sets its place: session_env_value reads the files in name order, so this
// one overrides 50-x.conf and yields to 61-pexil-path.conf.
std::filesystem::path session_env_file() { return in_session_env_dir("60-pexil-proxy.conf"); }

namespace {

// KEY=VALUE lines; comments and blank lines skipped; one pair of quotes around a value removed.
EnvAssignments parse_env_text(std::string_view text) {
  EnvAssignments out;
  for (auto line : lines_of(text)) {
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view value = text::trim(line.substr(eq + 1));
    // A lone quote is kept, since one character can't be a pair. "x y" in quotes becomes x y, and
    // ${PATH} is left as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    out.emplace_back(std::string(text::trim(line.substr(0, eq))), std::string(value));
  }
  return out;
}

}  // namespace

// Gives the raw value that the .conf files assign to name: the last assignment in name order wins,
// and one to an empty value still counts, unlike nullopt for no assignment.
std::optional<std::string> session_env_value(std::string_view name) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(session_env_dir(), ec))
    if (e.path().extension() == ".conf") files.push_back(e.path());
  // The directory lists its entries in no set order, and the override rule depends on names.
  std::sort(files.begin(), files.end());
  std::optional<std::string> value;
  for (const auto& f : files) {
    auto text = fs::read_file(f);
    if (!text) continue;
    for (auto& [k, v] : parse_env_text(*text))
      if (k == name) value = v;
  }
  return value;
}

Result<EnvAssignments> read_session_env_file() {
  std::error_code ec;
  // No file means no assignments. If the check itself fails, the read below goes ahead and decides
  // the result.
  if (!std::filesystem::exists(session_env_file(), ec) && !ec) return EnvAssignments{};
  auto text = fs::read_file(session_env_file());
  if (!text) return std::unexpected(std::move(text).error());
  return parse_env_text(*text);
}

// Replaces the whole file, so vars must hold every assignment that is to stay; an empty list
// deletes it.
Status write_session_env_file(const EnvAssignments& vars) {
  const auto file = session_env_file();
  if (file.empty()) return vars.empty() ? Status{} : fail(std::string(kNoSessionDir));
  if (vars.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) return fail(ec.message());
    return {};
  }
  if (auto d = fs::create_dirs(file.parent_path()); !d) return d;
  std::string out = "# Written by PEXIL while its proxy service is on; removed when it is switched off.\n";
  for (const auto& [k, v] : vars) out += fmt::format("{}={}\n", k, v);
  return fs::write_atomic(file, out);
}

// A file of its own, so that write_session_env_file can remove the proxy variables without
// touching the search path.
std::filesystem::path session_path_file() { return in_session_env_dir("61-pexil-path.conf"); }

Status add_to_session_path(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  // A relative folder would mean something else in each session, and these characters could be
  // expanded, taken as quoting or end the line.
  if (!dir.is_absolute() || d.find_first_of("$\\\"'`\n") != std::string::npos)
    return fail("这个文件夹的路径没法写进会话的 PATH：" + d);
  auto strip = [](std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
  };
  const auto file = session_path_file();
  if (file.empty()) return fail(std::string(kNoSessionDir));
  std::error_code ec;
  // PATH is checked only while the file doesn't exist yet. With the file there, its content
  // decides, so a new folder replaces the one written before.
  if (!std::filesystem::exists(file, ec)) {
    const std::string path = getenv("PATH").value_or("");
    // For "/a:/b" the pieces start at 0 and 3, then at becomes 6, past the size of 5, and the loop
    // ends.
    for (std::size_t at = 0; at <= path.size();) {
      auto end = path.find(':', at);
      if (end == std::string::npos) end = path.size();
      if (strip(std::string_view(path).substr(at, end - at)) == strip(d)) return {};
      at = end + 1;
    }
  }
  // The folder goes after ${PATH}, so a command of the same name in an earlier folder is found
  // first.
  const std::string content =
      "# Written by PEXIL: its command names (the launcher folder) on the search path of new sessions.\n"
      "PATH=${PATH}:" + d + "\n";
  if (auto old = fs::read_file(file); old && *old == content) return {};
  PEXIL_TRY(fs::create_dirs(file.parent_path()));
  return fs::write_atomic(file, content);
}

}  // namespace pexil::platform
