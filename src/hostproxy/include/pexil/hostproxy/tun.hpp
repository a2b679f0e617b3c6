#pragma once
// The TUN take: the elevated helper process (the client's own executable started again with
// --tun-helper <port> <token> <core_path>) and the client's side of its loopback connection.
//
// Lines both ways are compact JSON objects ended by "\n". The helper greets with
// {"hello": token, "nonce": n}; the token is on its command line and so readable by other
// local users, so both sides then prove a second secret that the client hands the helper on
// its standard input: the client sends {"auth": mac("client", n), "nonce": m}, the helper
// answers {"auth": mac("helper", m)}. A side that cannot prove it gets nothing done.
// Then the client sends {"cfg": document} and {"stop": true}; the helper sends {"log": line}
// and {"exit": text, "gen": g}, g counting the "cfg" lines the helper has read, so a report of
// a replaced core is told from one of the current core.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/net/hostcore.hpp"
#include "pexil/platform/guarded_file.hpp"

namespace pexil::hostproxy {

// Longest line either side reads; a longer one ends that connection.
inline constexpr std::size_t kMaxLine = 8u << 20;
// Longest line of a core's error output passed on; the rest of such a line is dropped.
inline constexpr std::size_t kMaxCoreLine = 16u << 10;

// ---- the helper process -------------------------------------------------------------

// The port argument: an optional "+", then decimal digits, value 0 to 65535.
std::optional<std::uint16_t> parse_helper_port(std::string_view s);
// Absolute, named exactly "pexil-core", and present.
bool core_path_ok(std::string_view path);
// A plain file opened from the root without links, with the first place on its way another
// user could change (the platform's check, shared with the elevation tool's).
using platform::GuardedFile;
using platform::open_guarded;
// The core as the helper runs it: opened once at the helper's start without following a link
// anywhere on its path, in folders and a file that no other user can change (the calling user
// included, when elevated), unless its folder is the trusted one, and with the digest of the
// core this build ships. Each start runs exactly this open file.
struct HelperCore {
  UniqueFd fd;          // none when refused
  std::string refusal;  // why, in the user's words
};
class CoreCheck {
 public:
  // `trusted_dir`: the one folder whose core runs whoever owns it and whatever its rights;
  // none for no such folder.
  explicit CoreCheck(std::optional<std::filesystem::path> trusted_dir);
  HelperCore open(const std::filesystem::path& path) const;

 private:
  std::optional<std::filesystem::path> trusted_dir_;
};
// The check of the shipped programs: the folder this build names (PEXIL_TUN_CORE_DIR), if any.
CoreCheck build_core_check();
// The first thing in a core document outside the shape the client builds for the TUN take,
// by its place ("log.output", "inbounds[0].listen"); none when all of it fits.
std::optional<std::string> config_refusal(const net::Json& doc);
// Codes of the helper's refusals, carried in its "exit" report as "CODE|text".
inline constexpr std::string_view kCoreRefused = "HP_TUN_CORE";
inline constexpr std::string_view kConfigRefused = "HP_TUN_CONFIG";
// HMAC-SHA256 of "<role>|<nonce>" under the secret, in lower-case hex.
std::string proof(std::string_view secret, std::string_view role, std::string_view nonce);

// The whole helper: `args` is the process's command line. Exit code 2 for a bad command line,
// 1 for a refused core path, a missing secret or no connection, 0 after it ran.
int helper_main(const std::vector<std::string>& args, const CoreCheck& check);

// ---- the client's side ----------------------------------------------------------------

// What the helper's reader shares with the rest of the client.
struct TunShared {
  std::mutex mu;
  std::optional<std::string> exit;  // the latest exit report of the current core, uncleaned
  bool gone = false;                // the helper's connection has ended
  std::uint64_t cfg_sent = 0;       // "cfg" lines queued so far
};

bool helper_alive(TunShared& shared);
// Takes the exit report out (it is consumed once).
std::optional<std::string> take_exit_message(TunShared& shared);

struct HelperLink;  // the queue to the writer task

// The client's handle of an accepted helper. Dropping it stops the helper: {"stop": true} is
// queued and the queue closes, so the helper stops its core and exits.
class TunHelper {
 public:
  TunHelper(std::shared_ptr<HelperLink> link, std::shared_ptr<TunShared> shared);
  ~TunHelper();
  TunHelper(const TunHelper&) = delete;
  TunHelper& operator=(const TunHelper&) = delete;
  TunShared& shared() { return *shared_; }
  // Queues one line; false when the writer has ended.
  bool queue(std::string line);

 private:
  std::shared_ptr<HelperLink> link_;
  std::shared_ptr<TunShared> shared_;
};

// The program the client has pkexec run as the helper: refused ("HP_TUN_PROGRAM|…") when it or
// a folder on its path can be changed by anyone but root (another program could replace it
// before it runs), unless it lies in `trusted_tree`.
Status helper_program_ok(const std::filesystem::path& exe, const std::optional<std::filesystem::path>& trusted_tree);
// The tree this build trusts its own programs in whoever owns it (a developer's build tree,
// PEXIL_TRUST_BUILD_TREE), if any.
std::optional<std::filesystem::path> build_helper_tree();

// Starts `exe` elevated as the helper, once helper_program_ok (with build_helper_tree) allows
// it, and waits (at most 120 s, on the injectable clock) for it to connect back and prove
// itself; the writer and reader tasks run from then on.
rt::Task<Result<std::unique_ptr<TunHelper>>> launch_and_accept(std::filesystem::path exe,
                                                               std::filesystem::path core_path);
// Sends the document and waits (15 s) until the core's controller answers. A core that ends
// on the device's IPv6 address (a system that cannot give it one) fails with kTunAddressRefused.
rt::Task<Status> wait_core_ready(TunHelper& helper, net::Json cfg, net::CoreController ctl);
inline constexpr std::string_view kTunAddressRefused = "HP_TUN_ADDRESS";

inline constexpr std::chrono::seconds kAcceptLimit{120};
inline constexpr std::chrono::seconds kHelloLimit{5};
inline constexpr std::chrono::seconds kReadyLimit{15};

}  // namespace pexil::hostproxy
