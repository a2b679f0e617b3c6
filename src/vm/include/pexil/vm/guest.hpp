#pragma once
// The guest-property channel between the client and the agent inside a machine: the key
// names under /pexil/, writing them through VBoxManage, and reading what the agent wrote.
// Everything the agent writes is untrusted: reads are bounded and parsed strictly.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::vm {

namespace stdfs = std::filesystem;

// An ordered list of (key, value); written in order, /pexil/net/ready after it.
using PropList = std::vector<std::pair<std::string, std::string>>;

namespace key {
inline constexpr std::string_view kProtocol = "/pexil/net/protocol";
inline constexpr std::string_view kHost = "/pexil/net/host";
inline constexpr std::string_view kPort = "/pexil/net/port";
inline constexpr std::string_view kUuid = "/pexil/net/uuid";
inline constexpr std::string_view kFlow = "/pexil/net/flow";
inline constexpr std::string_view kSni = "/pexil/net/sni";
inline constexpr std::string_view kPublicKey = "/pexil/net/public_key";
inline constexpr std::string_view kShortId = "/pexil/net/short_id";
inline constexpr std::string_view kFingerprint = "/pexil/net/fingerprint";
inline constexpr std::string_view kSsMethod = "/pexil/net/ss_method";
inline constexpr std::string_view kSsKey = "/pexil/net/ss_key";
inline constexpr std::string_view kKillSwitch = "/pexil/net/kill_switch";
inline constexpr std::string_view kTimezone = "/pexil/net/timezone";
inline constexpr std::string_view kLocale = "/pexil/net/locale";
inline constexpr std::string_view kDns = "/pexil/net/dns";
inline constexpr std::string_view kProfileSeed = "/pexil/net/profile_seed";
inline constexpr std::string_view kWallpaperUrl = "/pexil/net/wallpaper_url";
inline constexpr std::string_view kSsoUrl = "/pexil/net/sso_url";
inline constexpr std::string_view kRoot = "/pexil/net/root";
inline constexpr std::string_view kExitCountry = "/pexil/net/exit_country";
inline constexpr std::string_view kNoticeTitle = "/pexil/net/notice_title";
inline constexpr std::string_view kNoticeBody = "/pexil/net/notice_body";
inline constexpr std::string_view kSshPass = "/pexil/net/ssh_pass";
inline constexpr std::string_view kSsoGate = "/pexil/net/sso_gate";
inline constexpr std::string_view kReady = "/pexil/net/ready";

inline constexpr std::string_view kHostScreen = "/pexil/host/screen";
inline constexpr std::string_view kHostDisplay = "/pexil/host/display";
inline constexpr std::string_view kHostPlatform = "/pexil/host/platform";
inline constexpr std::string_view kCtlShutdown = "/pexil/ctl/shutdown";
inline constexpr std::string_view kCtlSsoDone = "/pexil/ctl/sso_done";

inline constexpr std::string_view kStatusPrefix = "/pexil/status/";
}  // namespace key

// Keys whose values are secrets: never logged, and redacted from a failed write's text.
bool is_secret_key(std::string_view key);

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, padding required, no white space; none on anything else.
std::optional<std::string> base64_decode(std::string_view text);

// Replaces every occurrence of `secret` (when not empty) in each link of the chain.
Error redact_secret(const Error& e, std::string_view secret);

// ---- writing (host side), through the machines' VirtualBox ----

// The property set for this run of the machine (TRANSIENT). The failure is VirtualBox's, with
// the value removed from its text when the key holds a secret.
rt::Task<Status> set_transient_property(const virtualbox::Hypervisor& vbox, std::string machine, std::string key,
                                        std::string value);
// The property set to outlive the run (no flags).
rt::Task<Status> set_property(const virtualbox::Hypervisor& vbox, std::string machine, std::string key,
                              std::string value);
// The property removed; the outcome does not matter to any caller.
rt::Task<void> unset_property(const virtualbox::Hypervisor& vbox, std::string machine, std::string key);

// The keys cleared before a fresh start, in order: seven status keys, then ready,
// shutdown and sso_done.
const std::vector<std::string>& keys_cleared_before_start();
rt::Task<void> clear_before_start(const virtualbox::Hypervisor& vbox, std::string machine);

// Every pair in order with TRANSIENT, then /pexil/net/ready = "1". The first failure ends it.
rt::Task<Status> deliver(const virtualbox::Hypervisor& vbox, std::string machine, PropList list);

// ---- reading (agent's reports) ----

// What the agent writes under /pexil/status/ is untrusted: every read of it is bounded and
// checked here. Longest status value the host keeps; a longer one reads as no value.
inline constexpr std::size_t kMaxStatusBytes = 4096;
// The bound and UTF-8 rule applied to one raw value.
std::optional<std::string> accept_status_value(std::string_view raw);
// All /pexil/status/* values of a machine in one enumeration (the machine list's); values
// that fail accept_status_value are left out.
rt::Task<Result<std::map<std::string, std::string>>> enumerate_status(const virtualbox::Hypervisor& vbox,
                                                                       std::string machine);

// "/pexil/status/<name>" for a name of lower-case letters and "_" (else none).
std::optional<std::string> status_key(std::string_view name);
// The value of /pexil/status/<name>, or empty text when missing, unreadable, over the
// length bound or not valid UTF-8. Never fails.
rt::Task<std::string> read_guest_status(const virtualbox::Hypervisor& vbox, std::string machine, std::string name);

enum class AgentState { none, waiting, ready, unknown };
AgentState parse_agent_state(std::string_view v);

enum class VpnState { none, connecting, up, failed, down, unknown };
VpnState parse_vpn_state(std::string_view v);

// /pexil/status/caps: comma-separated tokens; only the known ones are kept, the others
// are listed in `unknown` (so the caller can report them). Tokens are trimmed.
struct Caps {
  bool fit_window = false;
  bool host_core = false;
  bool ss_aead = false;
  std::vector<std::string> unknown;
};
Caps parse_caps(std::string_view v);

// /pexil/status/stage: a word of lower-case letters and "-" (1 to 32 characters), checked
// against the stages the host knows. Anything else is an unknown stage, kept only in a
// printable, shortened form for the report.
struct Stage {
  std::string word;    // empty when none or not a valid word
  bool known = false;
  std::string shown;   // safe to log: at most 32 printable ASCII characters
};
Stage parse_stage(std::string_view v);
const std::set<std::string, std::less<>>& known_stages();

// /pexil/status/last_error: "-" or empty means none; else a code and an optional detail.
struct LastError {
  std::string code;    // lower-case letters and "_", 1 to 32; empty when the code is not valid
  std::string detail;  // printable text, at most 200 bytes
  bool present = false;
};
LastError parse_last_error(std::string_view v);

}  // namespace pexil::vm
