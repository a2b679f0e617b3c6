#pragma once
// The self-update bookkeeping the application core relies on: the update record
// (update-status.json), the in-memory update status with its "client-update" event,
// version comparison, the release-signature check and the installer hand-over entry points.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/api/release.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/base/version.hpp"

namespace pexil {
struct AppState;
}
namespace pexil::app {
class AppHandle;
}

namespace pexil::autoupdate {

inline constexpr std::string_view kRunningVersion = build::kVersion;

struct PendingUpdate {
  std::string from;
  std::string to;
  bool automatic = false;
  bool operator==(const PendingUpdate&) const = default;
};

struct UpdateRecord {
  std::optional<PendingUpdate> pending;
  std::string silent_failed;
  bool operator==(const UpdateRecord&) const = default;
};

std::filesystem::path update_record_path();
// The empty record on any problem.
UpdateRecord read_update_record();
UpdateRecord parse_update_record(std::string_view text);
std::string update_record_text(const UpdateRecord& r);
// Logs WARN `update` on failure.
void write_update_record(const UpdateRecord& r);

std::vector<std::uint64_t> parse_version(std::string_view v);
bool is_newer_than_running(std::string_view version);
bool is_newer(std::string_view version, std::string_view than);

// What the update check reports about a newer client release.
struct UpdateOffer {
  std::string version;
  std::string notes;
  std::uint64_t size = 0;
  std::string current;
  bool operator==(const UpdateOffer&) const = default;
};
struct NewerClient {
  api::Asset asset;
  UpdateOffer offer;
};
// None when there is no client release or it is not newer than the running version.
std::optional<NewerClient> newer_client(const std::optional<api::Asset>& client);

// Line 1 of every signed release text; the service's signer uses the same label.
inline constexpr std::string_view kReleaseLabel = "PEXIL-RELEASE-v1";
inline constexpr std::string_view kNoSignature = "这个版本没有发布签名，为了安全已拒绝下载";
inline constexpr std::string_view kBadSignature = "发布签名校验失败，文件可能被篡改，已拒绝下载";
// The seven lines the release key signs for an asset of that kind.
std::string signed_release_text(std::string_view kind, const api::Asset& a);
// Ed25519 with the release key (the trusted keys of the API settings); logs one line with
// tag `release`. Failures are "SIGNATURE|..." texts.
Status verify_release_signature(std::string_view kind, const api::Asset& a);
// verify_release_signature as the check the application hands the downloads.
const api::ReleaseCheck& signature_check();

struct UpdateStatus {
  std::string phase = "idle";
  std::string version;
  double pct = 0;
  std::string blocked;
  std::string err;
  std::string just_updated;
  std::string last_failed;
};
json::Value status_json(const UpdateStatus& s);
bool status_changed(const UpdateStatus& a, const UpdateStatus& b);

// The process-wide slot, locked; an empty slot is filled with the idle default first.
class StatusLock {
 public:
  StatusLock();
  UpdateStatus& operator*() { return **slot_; }
  UpdateStatus* operator->() { return &**slot_; }

 private:
  std::unique_lock<std::mutex> lock_;
  std::optional<UpdateStatus>* slot_;
};
StatusLock lock_status();
UpdateStatus status();
// "client-update" with the whole record.
Status emit_status(app::AppHandle* app, const UpdateStatus& s);

rt::Task<void> background_loop(app::AppHandle* app);
rt::Task<void> idle_install_task(app::AppHandle* app, std::uint64_t focus_changes);

// The subsystem's start at setup (main thread): the bookkeeping of an update that took or
// failed before this start, then the update loop.
void start(app::AppHandle& app, AppState& state);
// Settles the update record's pending update: logs it, remembers a silent failure, cleans
// the cache after one that took, and tells the page when the status changed.
void update_bookkeeping(app::AppHandle& app);
// The main window lost focus (the `focus_changes`-th change): a ready update installs while
// the user is away.
void on_focus_lost(app::AppHandle& app, std::uint64_t focus_changes);
// Quitting with a downloaded update installs it silently once the client has ended.
void install_on_exit();

std::filesystem::path installer_path(std::string_view version);
bool installer_exists(const std::filesystem::path& p);
void clean_cache(std::optional<std::string_view> keep);
bool can_write_install_dir();

enum class InstallMode : int { Foreground = 0, Background = 1, OnExit = 2, Interactive = 3 };
// Set once an installer hand-over has started.
bool installing();
Status launch_installer(const std::filesystem::path& installer, std::string_view version, InstallMode mode);
// Ends the proxy cores this client started, with their children; failures ignored.
void kill_core();

// Tests: forget the status slot.
void reset_status_for_tests();

}  // namespace pexil::autoupdate
