/*
 * Turns VBoxManage output and VirtualBox log text into plain values, and answers path questions
 * such as whether a medium belongs to a machine. Most parsers take their lines from output_lines,
 * compare a prefix and copy out what follows; text that does not fit gives nullopt, a skipped
 * entry or a default, not an error. The path checks meet in path_key, which works on the text
 * alone and does not touch the disk. Nothing here keeps state, so the functions can be called in
 * any order.
 */
#include "pexil/virtualbox/parse.hpp"

#include <filesystem>

#include "pexil/base/text.hpp"

namespace pexil::virtualbox {

namespace {

// Strips whole runs of quotes at both ends, so `""a""` gives `a` and a lone quote gives an empty
// view. The result still points into the caller's text.
std::string_view strip_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

// Backslashes as separators, "." and ".." resolved, letter case folded: how Windows
// compares two paths.
std::string path_key(std::string_view p) {
  // For example `C:\VMs\\a\..\B.vdi` becomes `c:/vms/b.vdi`.
  std::string s(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  // A doubled backslash (as machine-readable output escapes it) is one separator.
  std::string out;
  for (char c : s)
    if (!(c == '/' && !out.empty() && out.back() == '/')) out.push_back(c);
  // Separators must be slashes by now: on Linux std::filesystem does not split at a backslash, so
  // ".." would stay unresolved. Normalising keeps a trailing slash, which the next loop drops
  // except for the root "/".
  auto norm = std::filesystem::path(out).lexically_normal().string();
  while (norm.size() > 1 && norm.back() == '/') norm.pop_back();
  // Only ASCII letters are folded; paths that differ in the case of other letters stay different.
  return text::to_lower_ascii(norm);
}

bool ends_with_iso(std::string_view v) {
  // The size test comes first because size() - 4 would wrap around on a shorter value and make
  // substr throw.
  return v.size() >= 4 && text::to_lower_ascii(v.substr(v.size() - 4)) == ".iso";
}

// A machine-readable path value: quotes stripped, each doubled backslash one.
std::string unescaped_path(std::string_view v) {
  v = strip_quotes(v);
  std::string host;
  for (std::size_t i = 0; i < v.size(); ++i) {
    host.push_back(v[i]);
    // Steps over the second backslash of a pair, so four in a row give two, while a single one is
    // kept.
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '\\') ++i;
  }
  return host;
}

}  // namespace

// The views point into `out`, which must outlive them. Blank lines in the middle are kept, but an
// empty piece after the last newline is not: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> output_lines(std::string_view out) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // `<=` admits start == size() after a final newline; find then returns npos and the loop ends
  // through the break.
  while (start <= out.size()) {
    std::size_t nl = out.find('\n', start);
    std::string_view line = out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A carriage return goes only as part of a line ending; an unterminated last line keeps it.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (nl == std::string_view::npos) {
      if (!line.empty()) lines.push_back(line);
      break;
    }
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::optional<std::string> parse_quoted(std::string_view line) {
  if (line.empty() || line.front() != '"') return std::nullopt;
  auto rest = line.substr(1);
  // `"name" {uuid}`: VirtualBox prints the name as it stands, quotes included, so the name
  // ends at the last `" {`, not at the first quote.
  if (auto end = rest.rfind("\" {"); end != std::string_view::npos) return std::string(rest.substr(0, end));
  // Without a `" {` the closing quote is dropped if there is one, and the rest is taken as the
  // name.
  if (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  return std::string(rest);
}

std::vector<std::string> parse_running_vms(std::string_view out) {
  std::vector<std::string> names;
  for (auto line : output_lines(out))
    if (auto n = parse_quoted(line)) names.push_back(std::move(*n));
  return names;
}

std::optional<std::string> parse_guest_property(std::string_view out) {
  auto t = text::trim_unicode(out);
  constexpr std::string_view kValue = "Value: ";
  if (t.substr(0, kValue.size()) != kValue) return std::nullopt;
  return std::string(t.substr(kValue.size()));
}

// The prefix is compared as it stands, so it has to include the `=` to keep a longer key from
// matching. The first matching line decides.
std::optional<std::string> machine_readable_value(std::string_view out, std::string_view prefix) {
  for (auto line : output_lines(out)) {
    if (line.substr(0, prefix.size()) != prefix) continue;
    auto v = line.substr(prefix.size());
    // An unquoted value is returned untouched, without unescaping. A lone quote also leaves here,
    // which keeps size() - 2 below from wrapping.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
    // A quoted value carries `\"` and `\\` for a quote and a backslash of the value itself.
    v = v.substr(1, v.size() - 2);
    std::string value;
    value.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Skips the backslash only before a quote or another backslash; `a\"b` gives `a"b`, while
      // `\n` stays two characters.
      if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) ++i;
      value.push_back(v[i]);
    }
    return value;
  }
  return std::nullopt;
}

// Takes digits with at most one leading '+'. Empty text, a bare sign, a minus or inner spaces give
// nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so v is below 2^32 before the next multiplication and cannot
    // overflow 64 bits. 4294967295 passes, 4294967296 does not.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> parse_u32_key(std::string_view out, std::string_view prefix) {
  for (auto line : output_lines(out)) {
    if (line.substr(0, prefix.size()) != prefix) continue;
    // A matching line whose value is no number does not end the search; a later one may still
    // supply it.
    if (auto v = parse_u32(text::trim_unicode(line.substr(prefix.size())))) return v;
  }
  return std::nullopt;
}


std::optional<std::string> parse_extra_data(std::string_view out) {
  auto t = text::trim_unicode(out);
  constexpr std::string_view kValue = "Value:";
  if (!t.starts_with(kValue)) return std::nullopt;
  t.remove_prefix(kValue.size());
  // Trimming has already cut the end, so a bare "Value:" gives an empty string, which callers can
  // tell from nullopt.
  if (t.starts_with(' ')) t.remove_prefix(1);
  return std::string(t);
}

// Accepts two layouts, `Name: x, value: y, timestamp: ...` and `/x = 'y' @ ...`. Lines that break
// off early are skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> parse_guest_properties(std::string_view out) {
  std::map<std::string, std::string> props;
  for (auto raw : output_lines(out)) {
    auto line = text::trim_unicode(raw);
    if (line.substr(0, 6) == "Name: ") {
      auto rest = line.substr(6);
      auto v = rest.find(", value: ");
      if (v == std::string_view::npos) continue;
      auto after = rest.substr(v + 9);
      // The value is printed unescaped and may itself hold ", ": the last stamp ends it.
      auto ts = after.rfind(", timestamp: ");
      if (ts == std::string_view::npos) continue;
      props[std::string(rest.substr(0, v))] = std::string(after.substr(0, ts));
    } else if (!line.empty() && line.front() == '/') {
      std::size_t ws = 0;
      while (ws < line.size()) {
        char32_t cp = 0;
        auto n = text::decode_utf8(line, ws, cp);
        // A byte that does not decode counts as one character, so the loop still moves forward.
        if (n == 0) n = 1, cp = 0xFFFD;
        if (text::is_unicode_whitespace(cp)) break;
        ws += n;
      }
      auto name = line.substr(0, ws);
      auto rest = text::trim_unicode(line.substr(ws));
      if (rest.empty() || rest.front() != '=') continue;
      rest = text::trim_unicode(rest.substr(1));
      if (rest.empty() || rest.front() != '\'') continue;
      rest.remove_prefix(1);
      // `'value' @ stamp [flags]`: the value is printed unescaped and may hold quotes, so it
      // ends at the last `' @ `.
      auto q = rest.rfind("' @ ");
      if (q == std::string_view::npos) continue;
      props[std::string(name)] = std::string(rest.substr(0, q));
    }
  }
  return props;
}

std::optional<std::int32_t> parse_video_mode_width(std::string_view out) {
  for (auto line : output_lines(out)) {
    if (!line.starts_with("VideoMode=\"")) continue;
    auto rest = line.substr(11);
    // `VideoMode="1280,800,32"` gives 1280. With no comma, find returns npos and the whole rest
    // goes to parse_i32.
    return text::parse_i32(text::trim(rest.substr(0, rest.find(','))));
  }
  return std::nullopt;
}

std::optional<std::string> parse_data_slot(std::string_view out, std::string_view controller) {
  // For a controller "SATA" this is `"SATA-1-0"=`, that is port 1, device 0. The closing quote and
  // `=` make the match exact.
  const std::string key = "\"" + std::string(controller) + "-1-0\"=";
  for (auto line : output_lines(out)) {
    if (line.substr(0, key.size()) != key) continue;
    auto v = strip_quotes(line.substr(key.size()));
    if (v.empty() || v == "none") return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

std::vector<SharedFolder> parse_shared_folders(std::string_view out) {
  constexpr std::string_view kName = "SharedFolderNameMachineMapping";
  constexpr std::string_view kPath = "SharedFolderPathMachineMapping";
  std::vector<SharedFolder> folders;
  for (auto line : output_lines(out)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos || !line.starts_with(kName)) continue;
    SharedFolder f{std::string(strip_quotes(line.substr(eq + 1))), {}};
    // The text between the name prefix and `=` links the two lines: `...Mapping1` looks for the
    // path line `...Mapping1=`, and the `=` keeps it from matching `...Mapping10`. With no path
    // line the folder is still listed, its host_path empty.
    const std::string key = std::string(kPath) + std::string(line.substr(kName.size(), eq - kName.size())) + "=";
    for (auto other : output_lines(out))
      if (other.starts_with(key)) {
        f.host_path = unescaped_path(other.substr(key.size()));
        break;
      }
    folders.push_back(std::move(f));
  }
  return folders;
}

MachineMedia parse_machine_media(std::string_view out) {
  MachineMedia r;
  for (auto line : output_lines(out)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    auto value = strip_quotes(text::trim(line.substr(eq + 1)));
    if (key == "CfgFile") {
      r.cfg_file = std::string(value);
      continue;
    }
    if (key.empty() || key.front() != '"') continue;
    auto inner = strip_quotes(key);
    const auto first = inner.find('-');
    const auto last = inner.rfind('-');
    // Exactly two dashes are required: `"SATA-0-1"` splits into SATA, 0 and 1, while
    // `"SATA-ImageUUID-0-1"` has three and is skipped.
    if (first == std::string_view::npos || first == last || inner.find('-', first + 1) != last) continue;
    if (value.empty() || value == "none" || value == "emptydrive") continue;
    r.media.push_back({std::string(inner.substr(0, first)), std::string(inner.substr(first + 1, last - first - 1)),
                       std::string(inner.substr(last + 1)), std::string(value)});
  }
  return r;
}

bool same_path(std::string_view a, std::string_view b) { return !a.empty() && path_key(a) == path_key(b); }

bool path_inside(std::string_view file, std::string_view folder) {
  if (file.empty() || folder.empty()) return false;
  const auto f = path_key(file), d = path_key(folder);
  // The slash after the folder keeps `/vms/ab/x` out of `/vms/a`, and the size test requires
  // something after that slash, so a folder is not inside itself.
  return f.size() > d.size() + 1 && f.compare(0, d.size(), d) == 0 && f[d.size()] == '/';
}

// An ISO image is not owned, even inside the machine's folder. The data disk is owned wherever it
// lies; other media only below the folder of the configuration file.
bool owned_medium(std::string_view medium, std::string_view cfg_file, std::string_view data_disk) {
  if (medium.empty() || ends_with_iso(medium)) return false;
  if (!data_disk.empty() && same_path(medium, data_disk)) return true;
  if (cfg_file.empty()) return false;
  auto folder = std::filesystem::path(path_key(cfg_file)).parent_path().string();
  return !folder.empty() && folder != "/" && path_inside(medium, folder);
}

// With separators and ".." refused, the name stays a single path component when joined to a
// folder.
bool machine_folder_name_ok(std::string_view machine) {
  return machine.size() >= 6 && machine.substr(0, 6) == "PEXIL-" && machine.find('/') == std::string_view::npos &&
         machine.find('\\') == std::string_view::npos && machine.find("..") == std::string_view::npos;
}

std::string engine_in_log(std::string_view log) {
  // These must be looked for first: a log that holds both a NEM line and a VT-x or AMD-V line is
  // reported as NEM.
  for (std::string_view nem : {"NEM: Successfully set up partition", "Snail execution mode", "fall back to NEM"})
    if (log.find(nem) != std::string_view::npos) return "NEM";
  if (log.find("HM: HMR3Init: VT-x") != std::string_view::npos) return "VT-x";
  if (log.find("HM: HMR3Init: AMD-V") != std::string_view::npos) return "AMD-V";
  return "unknown";
}

}  // namespace pexil::virtualbox
