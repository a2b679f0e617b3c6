// The precheck's facts from the kernel's and the distribution's own files.
#include "pexil/platform/hostfacts.hpp"

#include <sys/statvfs.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "pexil/base/fs.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/env.hpp"

namespace pexil::platform {

namespace {

namespace stdfs = std::filesystem;

// Returns views into `t`, which must outlive them. A final newline adds no empty entry, but blank
// lines inside are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view t) {
  std::vector<std::string_view> out;
  while (!t.empty()) {
    auto nl = t.find('\n');
    out.push_back(t.substr(0, nl));
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
  return out;
}

// One os-release value: the file is a list of shell assignments, so a value may stand in
// double quotes (where a backslash keeps $ " \ ` literal) or single quotes.
std::string unquote(std::string_view v) {
  v = text::trim(v);
  // Single quotes take everything literally, so this returns before the backslash handling.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Steps over the backslash so that the next character is added as it is: \$ becomes $, while
    // \n keeps both characters. Unquoted values go through this too.
    if (v[i] == '\\' && i + 1 < v.size() && std::string_view("$\"\\`").find(v[i + 1]) != std::string_view::npos) ++i;
    out += v[i];
  }
  return out;
}

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "12kB" and a value too large for T both give nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// `rel` must not start with a slash, since joining an absolute path would discard `root`.
stdfs::path under(const stdfs::path& root, std::string_view rel) { return root / stdfs::path(rel); }

}  // namespace

// The variable points callers at another directory tree laid out like a real root.
std::filesystem::path host_root() {
  if (auto v = getenv_nonempty("PEXIL_HOST_ROOT")) return *v;
  return "/";
}

std::string OsRelease::display() const {
  if (!pretty_name.empty()) return pretty_name;
  if (!name.empty()) return version.empty() ? name : name + " " + version;
  return "Linux";
}

std::optional<OsRelease> read_os_release(const stdfs::path& root) {
  auto t = fs::read_file(under(root, "etc/os-release"));
  if (!t) t = fs::read_file(under(root, "usr/lib/os-release"));
  if (!t) return std::nullopt;
  OsRelease r;
  for (auto line : lines(*t)) {
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first equals sign, so a value may contain more of them.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    if (key == "NAME") r.name = unquote(line.substr(eq + 1));
    else if (key == "VERSION_ID") r.version = unquote(line.substr(eq + 1));
    else if (key == "PRETTY_NAME") r.pretty_name = unquote(line.substr(eq + 1));
  }
  return r;
}

std::optional<CpuFacts> read_cpu(const stdfs::path& root) {
  auto t = fs::read_file(under(root, "proc/cpuinfo"));
  if (!t) return std::nullopt;
  CpuFacts c;
  bool flags_seen = false;
  for (auto line : lines(*t)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = text::trim(line.substr(0, colon));
    if (key == "processor") {
      // The kernel writes one "processor" line for each logical CPU, so counting them gives the
      // total.
      ++c.logical;
    } else if (key == "flags" && !flags_seen) {
      // The flags line repeats for each processor; the first one stands for all.
      flags_seen = true;
      for (auto f : text::split_whitespace(line.substr(colon + 1))) {
        c.vmx |= f == "vmx";
        c.svm |= f == "svm";
        c.hypervisor |= f == "hypervisor";
      }
    }
  }
  // A file that lists no processor counts as unreadable, so a returned result has at least one.
  if (c.logical == 0) return std::nullopt;
  return c;
}

std::optional<std::uint64_t> read_mem_total(const stdfs::path& root) {
  auto t = fs::read_file(under(root, "proc/meminfo"));
  if (!t) return std::nullopt;
  for (auto line : lines(*t)) {
    if (!line.starts_with("MemTotal:")) continue;
    // 9 is the length of "MemTotal:". A line "MemTotal: 16384 kB" leaves "16384" and "kB", and the
    // result is 16384 * 1024 = 16777216 bytes.
    auto words = text::split_whitespace(line.substr(9));
    if (words.empty()) return std::nullopt;
    auto kib = number<std::uint64_t>(words[0]);
    if (!kib || (words.size() > 1 && words[1] != "kB")) return std::nullopt;
    return *kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> free_space(const stdfs::path& dir) {
  std::error_code ec;
  // An absolute path lets the loop climb to a folder that exists: for /data/vm/disk with only
  // /data present, the space is measured at /data.
  stdfs::path p = stdfs::absolute(dir, ec);
  if (ec) return std::nullopt;
  while (!stdfs::exists(p, ec) && p.has_relative_path()) p = p.parent_path();
  struct statvfs st{};
  if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize. The cast makes the
  // product 64 bits wide.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

std::optional<std::uint64_t> free_space(const stdfs::path& dir, const stdfs::path& root) {
  if (root != "/") {
    // Under another root this file states the free space; if its text is not a number the result
    // is nullopt and the real disk is not asked.
    if (auto t = fs::read_file(root / ".free-bytes")) return number<std::uint64_t>(text::trim(*t));
  }
  return free_space(dir);
}

std::string os_label() { return "Linux PC"; }

std::string os_name() { return "linux"; }

std::uint32_t processor_count() {
  auto cpu = read_cpu(host_root());
  // 0 means the count could not be read.
  return cpu ? cpu->logical : 0;
}

bool vbox_driver_present(const stdfs::path& root) {
  std::error_code ec;
  // With an error code the check does not throw; a path that cannot be examined counts as absent.
  return stdfs::exists(under(root, "dev/vboxdrv"), ec);
}

// Names the KVM module that has the CPU's virtualization in use. nullopt covers both no such
// module and an unreadable module list.
std::optional<std::string> kvm_holding_virtualization(const stdfs::path& root) {
  auto t = fs::read_file(under(root, "proc/modules"));
  if (!t) return std::nullopt;
  auto at_load = fs::read_file(under(root, "sys/module/kvm/parameters/enable_virt_at_load"));
  // A missing parameter file counts as no, leaving the use count to decide.
  const bool takes_at_load = at_load && text::trim(*at_load) == "Y";
  for (auto line : lines(*t)) {
    // "<name> <size> <use count> <users> <state> <address>"
    auto f = text::split_whitespace(line);
    if (f.size() < 3 || (f[0] != "kvm_intel" && f[0] != "kvm_amd")) continue;
    auto uses = number<unsigned>(f[2]);
    // With "kvm_intel 458752 0" the use count is 0, so the module is named only if KVM takes
    // virtualization at load; with a count of 3 it is named either way.
    if (takes_at_load || (uses && *uses > 0)) return std::string(f[0]);
  }
  return std::nullopt;
}

}  // namespace pexil::platform
