#pragma once
// The persisted client state (state.json) and the machine records it holds.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"

namespace pexil::app {

// A service on the host's network reached from inside the machine through its LAN tunnel.
struct LanService {
  std::string id;  // random UUID v4
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t vm_port = 0;
  bool enabled = false;
  bool operator==(const LanService&) const = default;
};

struct HostxCfg {
  bool enabled = true;
  std::string dir;
  std::string cmd;
  bool operator==(const HostxCfg&) const = default;
};

struct Prefs {
  std::uint16_t vm_zoom = 0;
  std::uint16_t fusion_zoom = 0;
  bool reset_window = false;
  bool operator==(const Prefs&) const = default;
};

// One machine created on this computer. Member order is the file's key order.
struct VmEntry {
  std::string id;       // 8 lowercase hex digits
  std::string name;     // the user's name for it
  std::string machine;  // VirtualBox name: "PEXIL-" + id (+ "-" + upgrade time)
  std::string device_id;
  std::string plan_id;
  std::string subscription_id;
  std::string exit_country;
  std::string exit_city;
  std::string exit_ip;
  std::uint16_t fwd_port = 0;
  std::vector<std::string> fwd_upstreams;
  std::string gw_sni;
  std::string gw_region;
  std::uint16_t core_port = 0;
  bool core_aead = false;
  std::string gw_pbk;
  std::string gw_sid;
  std::string gw_flow;
  std::string gw_fp;
  std::vector<std::string> alt_upstreams;
  std::string alt_key;
  std::string relay_upstream;
  std::string relay_user;
  std::string route_pref;
  std::vector<std::string> core_routes;
  bool fwd_ready = false;
  std::string share_dir;
  bool share_pinned = false;
  std::string image_version;
  std::string data_disk;
  std::uint32_t res_cpus = 0;
  std::uint32_t res_mem_mb = 0;
  std::uint16_t ssh_port = 0;
  std::vector<LanService> lan;
  HostxCfg hostx;
  Prefs display;
  bool operator==(const VmEntry&) const = default;
};

struct State {
  std::string server_url;
  std::string email;
  std::string image_version;
  std::string image_sha256;
  bool template_ready = false;
  std::vector<VmEntry> vms;
  std::string selected;
  bool share_root_pinned = false;
  std::string hostx_cli;
  bool operator==(const State&) const = default;
};

// Strict reading and byte-exact writing of the records.
Result<State> parse_state(std::string_view text);
Result<VmEntry> parse_vm_entry(std::string_view text);
std::string state_to_text(const State& s);
std::string vm_entry_to_text(const VmEntry& v);

// "host:port[@ip]" entries of fwd_upstreams / alt_upstreams (white space around them
// ignored; the port an optional "+" and digits, 1 to 65535; a pinned address only a dotted
// IPv4 one); none when malformed.
struct UpstreamEntry {
  std::string host;
  std::uint16_t port = 0;
  std::string ip;  // empty when absent
};
std::optional<UpstreamEntry> parse_upstream_entry(std::string_view entry);

namespace stdfs = std::filesystem;

// PEXIL_DATA_DIR when set and not empty (read on every call), else the folder chosen once.
stdfs::path data_dir();
// LOCALAPPDATA (or its Linux fallback) joined with "PEXIL".
stdfs::path default_data_dir();
// The folder chosen once for the process (the choice copies the state file: it must not
// change later).
stdfs::path resolve_data_dir();
// Whether the data folder may be used. Fails, saying why and what to do, when there is no home
// and the fallback in the temporary folder is not this user's own private folder (another
// user's, a link, open to others); the entry point then refuses to start.
Status data_dir_usable();
// The decision behind resolve_data_dir, given the default folder and the program's folder.
stdfs::path choose_data_dir(const stdfs::path& def, const std::optional<stdfs::path>& program_dir);
std::optional<char> drive_letter(std::string_view path);
stdfs::path state_path();
stdfs::path diag_dir();
// The proxy cores this client started (platform::ProcessLedger): ended at exit, or by the
// next start when the client did not get to it.
stdfs::path core_ledger_path();
// The data folder's "vms" folder, where machines go when the data folder is not the default
// one (none: VirtualBox's own machine folder).
std::optional<stdfs::path> vms_dir();
// <data folder>/disks/<id>-data.vdi
stdfs::path data_disk_path(std::string_view id);
// The client's resource folder: PEXIL_RESOURCE_DIR when set, else the program's folder.
std::optional<stdfs::path> resource_dir();

}  // namespace pexil::app
