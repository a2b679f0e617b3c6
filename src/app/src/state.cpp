/*
 * Converts the client state to and from JSON text and decides where the data folder lies. The
 * record tables below name the keys that the parse and to_text functions share. The state, diag,
 * ledger, disk and machine paths start at data_dir, which takes PEXIL_DATA_DIR when it is set and
 * otherwise a choice made at first use and kept for the process. Ask data_dir_usable before
 * reading or writing there, since data_dir returns a refused folder without any sign.
 */
#include "pexil/app/state.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <mutex>

#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/env.hpp"

// The quoted keys here and in the tables below are the stored format: renaming one cuts off the
// values already saved under the old key.
PEXIL_JSON_RECORD(pexil::app::LanService, "LanService", required("id", &pexil::app::LanService::id),
                  required("name", &pexil::app::LanService::name), required("host", &pexil::app::LanService::host),
                  required("port", &pexil::app::LanService::port), required("vm_port", &pexil::app::LanService::vm_port),
                  required("enabled", &pexil::app::LanService::enabled));

PEXIL_JSON_RECORD(pexil::app::HostxCfg, "HostxCfg", optional("enabled", &pexil::app::HostxCfg::enabled),
                  optional("dir", &pexil::app::HostxCfg::dir), optional("cmd", &pexil::app::HostxCfg::cmd));

PEXIL_JSON_RECORD(pexil::app::Prefs, "Prefs", optional("vm_zoom", &pexil::app::Prefs::vm_zoom),
                  optional("fusion_zoom", &pexil::app::Prefs::fusion_zoom),
                  optional("reset_window", &pexil::app::Prefs::reset_window));

using pexil::app::VmEntry;
PEXIL_JSON_RECORD(VmEntry, "VmEntry", required("id", &VmEntry::id), required("name", &VmEntry::name),
                  required("machine", &VmEntry::machine), optional("device_id", &VmEntry::device_id),
                  optional("plan_id", &VmEntry::plan_id), optional("subscription_id", &VmEntry::subscription_id),
                  optional("exit_country", &VmEntry::exit_country), optional("exit_city", &VmEntry::exit_city),
                  optional("exit_ip", &VmEntry::exit_ip), optional("fwd_port", &VmEntry::fwd_port),
                  optional("fwd_upstreams", &VmEntry::fwd_upstreams), optional("gw_sni", &VmEntry::gw_sni),
                  optional("gw_region", &VmEntry::gw_region), optional("core_port", &VmEntry::core_port),
                  optional("core_aead", &VmEntry::core_aead), optional("gw_pbk", &VmEntry::gw_pbk),
                  optional("gw_sid", &VmEntry::gw_sid), optional("gw_flow", &VmEntry::gw_flow),
                  optional("gw_fp", &VmEntry::gw_fp), optional("alt_upstreams", &VmEntry::alt_upstreams),
                  optional("alt_key", &VmEntry::alt_key), optional("relay_upstream", &VmEntry::relay_upstream),
                  optional("relay_user", &VmEntry::relay_user), optional("route_pref", &VmEntry::route_pref),
                  optional("core_routes", &VmEntry::core_routes), optional("fwd_ready", &VmEntry::fwd_ready),
                  optional("share_dir", &VmEntry::share_dir), optional("share_pinned", &VmEntry::share_pinned),
                  optional("image_version", &VmEntry::image_version), optional("data_disk", &VmEntry::data_disk),
                  optional("res_cpus", &VmEntry::res_cpus), optional("res_mem_mb", &VmEntry::res_mem_mb),
                  optional("ssh_port", &VmEntry::ssh_port), optional("lan", &VmEntry::lan),
                  optional("hostx", &VmEntry::hostx), optional("display", &VmEntry::display));

using pexil::app::State;
PEXIL_JSON_RECORD(State, "State", required("server_url", &State::server_url), required("email", &State::email),
                  optional("image_version", &State::image_version), optional("image_sha256", &State::image_sha256),
                  optional("template_ready", &State::template_ready), optional("vms", &State::vms),
                  optional("selected", &State::selected), optional("share_root_pinned", &State::share_root_pinned),
                  optional("hostx_cli", &State::hostx_cli));

namespace pexil::app {

Result<State> parse_state(std::string_view text) { return json::read<State>(text); }
Result<VmEntry> parse_vm_entry(std::string_view text) { return json::read<VmEntry>(text); }
std::string state_to_text(const State& s) { return json::pretty_record(s); }
std::string vm_entry_to_text(const VmEntry& v) { return json::pretty_record(v); }

std::optional<UpstreamEntry> parse_upstream_entry(std::string_view entry) {
  UpstreamEntry out;
  entry = text::trim(entry);
  std::string_view hp = entry;
  if (auto at = entry.rfind('@'); at != std::string_view::npos) {
    hp = entry.substr(0, at);
    // Only a dotted IPv4 address may be pinned after the "@".
    const std::string ip(entry.substr(at + 1));
    in_addr v4{};
    if (ip.empty() || ip.size() > 15 || ip.find_first_not_of("0123456789.") != std::string::npos ||
        ::inet_pton(AF_INET, ip.c_str(), &v4) != 1)
      return std::nullopt;
    out.ip = ip;
  }
  // The last colon, so a host with colons of its own survives: "[::1]:443" gives host "[::1]",
  // brackets included.
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  out.host = std::string(hp.substr(0, colon));
  // An optional "+", then decimal digits only, 1 to 65535.
  auto digits = hp.substr(colon + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned long port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    // Tested on each digit, so port cannot overflow however long the text is.
    if (port > 65535) return std::nullopt;
  }
  if (port == 0) return std::nullopt;
  out.port = static_cast<std::uint16_t>(port);
  return out;
}


namespace {

// A folder counts as in use when its state parses and has a ready template or at least one
// machine. A missing or unparsable file counts as not in use.
bool default_in_use(const stdfs::path& dir) {
  auto txt = fs::read_file(dir / "state.json");
  if (!txt) return false;
  auto st = parse_state(*txt);
  return st && (st->template_ready || !st->vms.empty());
}

}  // namespace

// Gives the letter in upper case so that two results compare directly: "d:\x" and "\\?\D:\x" both
// give 'D'. A path without a drive, such as "/opt/x", gives nothing.
std::optional<char> drive_letter(std::string_view path) {
  if (path.starts_with("\\\\?\\")) path.remove_prefix(4);
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
    return static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  return std::nullopt;
}

stdfs::path default_data_dir() {
  if (auto base = platform::local_app_data()) return stdfs::path(*base) / "PEXIL";
  return stdfs::path(platform::temp_dir()) / "PEXIL";
}

// The one-time choice between the default folder and a "data" folder beside the program
// (used when the program sits on another drive and the default folder holds nothing yet).
stdfs::path choose_data_dir(const stdfs::path& def, const std::optional<stdfs::path>& program_dir) {
  // Existing machines win: once the default folder holds any, moving the program to another drive
  // does not change the choice.
  if (default_in_use(def) || !program_dir) return def;
  auto prog_drive = drive_letter(program_dir->string());
  // With the default on C: and the program in D:\App, the candidate is D:\App\data. Where paths
  // have no drive letters the default stays.
  if (!prog_drive || prog_drive == drive_letter(def.string())) return def;
  auto candidate = *program_dir / "data";
  if (candidate == def) return def;
  // A program folder that cannot be written to falls back to the default.
  if (!fs::create_dirs(candidate)) return def;
  std::error_code ec;
  // Carries over what the default state already holds, such as the server and the email, but does
  // not replace a state the candidate has. The original stays behind without machines, so the next
  // start arrives at the same candidate. A failed copy is ignored through ec and the candidate is
  // still used.
  if (stdfs::exists(def / "state.json") && !stdfs::exists(candidate / "state.json"))
    stdfs::copy_file(def / "state.json", candidate / "state.json", ec);
  return candidate;
}

namespace {

// When refusal is set, dir still names the refused folder, so that messages can show it.
struct Chosen {
  stdfs::path dir;
  std::optional<std::string> refusal;  // why the folder must not be used
};

// Never destroyed: work on the blocking threads reads it until the process is gone, also while
// the exit's handlers run.
const Chosen& chosen_data_dir() {
  // The static's initialiser runs once even when several threads ask at the same time; the first
  // caller pays for the file work.
  static const Chosen& chosen = *new Chosen([] {
    Chosen c{default_data_dir(), std::nullopt};
    // Without a home the folder sits in the temporary folder, under a name any user could take
    // first (with links planted inside): only a folder made here, or one of this user's that
    // no one else may enter, is used, and nothing in another is read.
    if (!platform::local_app_data()) {
      if (auto own = platform::own_private_folder(c.dir.string(), false); !own) {
        c.refusal = fmt::format("数据文件夹 {} 不能用：{}。没有 HOME 时，数据只放在临时文件夹里本用户自己的、别的用户进不去的 "
                                "PEXIL 文件夹里；请设置 HOME（或 PEXIL_DATA_DIR）后再启动",
                                c.dir.string(), own.error().chain());
        // Leaves before choose_data_dir, which would open the state.json in the refused folder.
        return c;
      }
    }
    auto exe = platform::exe_dir();
    c.dir = choose_data_dir(c.dir, exe ? std::optional<stdfs::path>(*exe) : std::nullopt);
    return c;
  }());
  return chosen;
}

}  // namespace

// Ignores PEXIL_DATA_DIR; data_dir is the one that honours it.
stdfs::path resolve_data_dir() { return chosen_data_dir().dir; }

Status data_dir_usable() {
  // With the variable set the automatic choice is not used, so its refusal does not matter and the
  // choice is not even computed.
  if (platform::getenv_nonempty("PEXIL_DATA_DIR")) return {};
  if (const auto& why = chosen_data_dir().refusal) return fail(*why);
  return {};
}

stdfs::path data_dir() {
  if (auto v = platform::getenv_nonempty("PEXIL_DATA_DIR")) return stdfs::path(*v);
  return resolve_data_dir();
}

stdfs::path state_path() { return data_dir() / "state.json"; }
stdfs::path diag_dir() { return data_dir() / "diag"; }
stdfs::path core_ledger_path() { return data_dir() / "cores.txt"; }

// Empty means the default data folder is in use, and the caller gets no separate machine folder.
// The comparison works on the text of the paths: "/x/a/../PEXIL" equals "/x/PEXIL", but links are
// not resolved.
std::optional<stdfs::path> vms_dir() {
  auto dir = data_dir();
  if (dir.lexically_normal() == default_data_dir().lexically_normal()) return std::nullopt;
  return dir / "vms";
}

// The id becomes part of the file name unchanged: "0a1b2c3d" gives disks/0a1b2c3d-data.vdi.
stdfs::path data_disk_path(std::string_view id) { return data_dir() / "disks" / (std::string(id) + "-data.vdi"); }

// The variable comes before the program's own folder; empty when neither is known.
std::optional<stdfs::path> resource_dir() {
  if (auto v = platform::getenv_nonempty("PEXIL_RESOURCE_DIR")) return stdfs::path(*v);
  if (auto d = platform::exe_dir()) return stdfs::path(*d);
  return std::nullopt;
}

}  // namespace pexil::app
