#pragma once
// What the bridge's sessions are made of: a machine's record and connection facts, the
// pauses and limits, the pinned host keys, the set-up script of one generation and the
// launcher files.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::hostx {

using Counter = std::shared_ptr<std::atomic<int>>;

struct HostxSession {
  std::string status;  // "waiting", "error" or "ok"
  std::string why;
  std::string mount;
  std::uint16_t port = 0;
  Counter active;  // absent unless ready
  std::uint64_t reported = 0;  // statuses the session has reported, counted
};

struct VmConnInfo {
  std::string machine, name, password, dir, cmd;
  bool enabled = false;
  std::string share_dir;
  std::uint16_t ssh_port = 0;
};

// The vmuser password from the machine's device credential; empty when there is none usable.
std::string vm_password(const app::State& state, std::string_view id);

// The text after `prefix` on the first line of `output` that begins with it.
std::optional<std::string> parse_mount_line(std::string_view output, std::string_view prefix);

// ---- the pauses and limits of the sessions and the connections (tests shorten them) ----
struct Timing {
  std::chrono::milliseconds error_pause{5000};
  std::chrono::milliseconds waiting_pause{10000};
  std::chrono::milliseconds watch{3000};
  std::chrono::milliseconds keepalive{30000};
  std::chrono::milliseconds connect_limit{10000};
  std::chrono::milliseconds script_limit{30000};
  // How long what needs the bridge at once (a chat session on this computer's files, a
  // terminal running the launcher) waits for it: the rounds come 5 and 10 s apart, and a
  // round's set-up takes a few seconds more.
  std::chrono::milliseconds ready_wait{45000};
};

// ---- the machines' host keys (files of the bridge's folder) ----
// The machine's SSH host key as pinned on first use, or none ("type base64").
std::optional<std::string> pinned_host_key(std::string_view id);
// Forgets the pinned key and any changed key waiting for the user's word.
void forget_vm_host_key(std::string_view id);
// A key as OpenSSH shows it: "SHA256:" and the unpadded base64 of its blob's SHA-256; empty
// when `key` ("type base64") does not read as a key.
std::string host_key_fingerprint(std::string_view key);
// The key a machine showed in place of its pinned one, kept until the user trusts it.
std::optional<std::string> changed_host_key(std::string_view id);
// Pins the changed key in place of the old one, when `fingerprint` is that key's (the one the
// user was shown); else the refusal. Logs both fingerprints.
Status trust_changed_host_key(std::string_view id, std::string_view fingerprint);

struct ScriptResult {
  std::uint32_t code = 255;
  std::string output;
};

// ---- the set-up script of one generation (pure) ----
struct SetupInputs {
  std::string config;       // the machine's ssh client configuration
  std::string identity;     // the client identity's private half
  std::string known_hosts;  // one line
  std::vector<std::string> cli_names;
  std::string command;      // start command; "" means claude
  std::string cli_key_line; // launcher key line, "" to leave authorized_keys alone
  std::string dir;          // HostxCfg.dir ("" = no mount step)
  std::string vm_path;      // the host working directory in the machine's form
  std::string mount_name;
  std::string doc_plain, doc_mounted;
};
std::string setup_script(const SetupInputs& in);

// Writes `content` unless the file already holds exactly that, and gives it `mode`.
Status write_if_changed(const std::filesystem::path& p, std::string_view content,
                        std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write);

}  // namespace pexil::hostx
