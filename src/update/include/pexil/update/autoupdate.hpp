#pragma once
// The self-update bookkeeping the application core relies on: the update record
// (update-status.json), the in-memory update status with its "client-update" event,
// version comparison, the release-signature check and the installer hand-over entry points.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/api/fwd.hpp"
#include "pexil/api/release.hpp"
#include "pexil/app/fwd.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/base/stop.hpp"
#include "pexil/base/version.hpp"
#include "pexil/cmd/fwd.hpp"
#include "pexil/platform/elevate.hpp"

namespace pexil::virtualbox {
class Hypervisor;
}

namespace pexil::update {

inline const std::string_view& kRunningVersion = build::kVersion;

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
// Where the hand-over writes what its root step said and how it ended (the file
// `update-install.txt` in the data directory), and how long it waits for that step: the
// authorisation and the package manager together.
std::filesystem::path hand_over_record_path();
inline constexpr std::chrono::minutes kHandOverLimit{30};
// Why a hand-over installed nothing, in words, from its record; "" when it says nothing.
std::string hand_over_failure_text(const platform::HandOverRecord& record);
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
// Ed25519 with the release key, one of `trusted_keys`; logs one line with tag `release`.
// Failures are "SIGNATURE|..." texts.
Status verify_release_signature(std::string_view kind, const api::Asset& a,
                                const std::vector<std::string>& trusted_keys);
// The check the composition root hands the downloads: with the service's trusted keys.
class SignatureCheck final : public api::ReleaseCheck {
 public:
  explicit SignatureCheck(const api::Service& api) : api_(api) {}
  Status verify(std::string_view kind, const api::Asset& a) const override;

 private:
  const api::Service& api_;
};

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

// "client-update" with the whole record.
Status emit_status(app::AppHandle* app, const UpdateStatus& s);
// "client-update-applying" with the version.
void emit_applying(app::AppHandle* app, std::string_view version);

// The waits of the background work; tests shorten none of them, they run in virtual time.
inline constexpr std::chrono::seconds kFirstCycleAfter{20};
inline constexpr std::chrono::seconds kCycleEvery{600};
inline constexpr std::chrono::seconds kIdleInstallAfter{60};
inline constexpr std::chrono::milliseconds kApplyingBeforeExit{400};
inline constexpr std::chrono::milliseconds kManualExitAfter{600};

bool main_window_focused(app::AppHandle& app);

std::filesystem::path installer_path(std::string_view version);
bool installer_exists(const std::filesystem::path& p);
void clean_cache(std::optional<std::string_view> keep);
bool can_write_install_dir();

enum class InstallMode : int { Foreground = 0, Background = 1, OnExit = 2, Interactive = 3 };
std::string_view mode_name(InstallMode mode);
// Asks the shell to end the application with the code.
void exit_process(app::AppHandle* app, int code);

json::Value offer_json(const UpdateOffer& o);
// "progress" {step "update", stage "download", pct, done, total, msg} of the manual update.
void update_download_progress(app::AppHandle* app, std::uint64_t done, std::uint64_t total);

// The client self-update's object: the update status with its "client-update" event, the
// hand-over to the installer, the background cycle with the silent installation and the
// installs while away and on quit, and the update commands.
class Updater {
 public:
  // What the hand-over starts: once this process has ended, the checked `package` is installed
  // (root reads it from the open file, and installs it only with the digest checked) and
  // `restart` started as `when` says; fails only when that cannot be started.
  using HandOver =
      std::function<Status(const platform::CheckedPackage& package, const proc::Spec& restart, platform::Restart when)>;
  // The platform's hand-over, waiting for this process.
  static HandOver this_process_hand_over();

  // `state` is the shared application state its background work and installs run on; `vbox`
  // tells whether a machine runs (a silent installation waits for none to).
  Updater(app::Store& store, api::Service& api, const api::ReleaseCheck& releases, app::AppState& state,
          const virtualbox::Hypervisor& vbox, HandOver hand_over = this_process_hand_over())
      : store_(store), api_(api), releases_(releases), vbox_(vbox), hand_over_(std::move(hand_over)), state_(state) {}
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  void bind(cmd::Registry& registry);

  // The setup step (main thread): the bookkeeping of an update that took or failed before
  // this start, then the update loop.
  void start(app::AppHandle& app);
  // Settles the update record's pending update: logs it, remembers a silent failure, cleans
  // the cache after one that took, and tells the page when the status changed.
  void update_bookkeeping(app::AppHandle& app);
  // The main window lost the focus (the window-event handler counts the changes): a ready
  // update installs while the user is away.
  void on_focus_lost(app::AppHandle& app, const std::atomic<std::uint64_t>& focus_changes);
  // Quitting with a downloaded update installs it silently once the client has ended.
  void install_on_exit();

  // ---- the status: locked; an empty slot is filled with the idle default first ----
  class StatusLock {
   public:
    explicit StatusLock(Updater& u);
    UpdateStatus& operator*() { return *slot_; }
    UpdateStatus* operator->() { return &*slot_; }

   private:
    std::unique_lock<std::mutex> lock_;
    std::optional<UpdateStatus>& slot_;
  };
  StatusLock lock_status() { return StatusLock(*this); }
  UpdateStatus status();
  // The setters: each changes the status under its lock and, after unlocking, emits
  // "client-update" when any field really changed.
  void set_status_idle(app::AppHandle* app);
  void set_phase_idle(app::AppHandle* app);
  void set_status_downloading(app::AppHandle* app, std::string_view version);
  void on_download_progress(app::AppHandle* app, double pct);
  void set_status_ready(app::AppHandle* app);
  void mark_ready_manual(app::AppHandle* app, std::string_view version);
  void set_blocked(app::AppHandle* app, std::string_view reason);
  void mark_silent_failed(app::AppHandle* app, std::string_view err);
  // A failed cycle: "downloading" becomes "failed", any other phase stays; `err` is set.
  void set_cycle_failed(app::AppHandle* app, std::string_view err);
  void set_start_versions(app::AppHandle* app, std::string_view just_updated, std::string_view last_failed);

  // ---- the background work ----
  // One background cycle; ends at once when another runs or a hand-over began.
  rt::Task<void> check_and_download(app::AppHandle* app, app::AppState* state);
  rt::Task<void> background_loop(app::AppHandle* app, app::AppState* state);
  // The silent-installation rules, then the hand-over (mode Background).
  rt::Task<void> try_silent_install(app::AppHandle* app, app::AppState* state, bool skip_focus);
  // Tries the silent installation after 60 seconds when the focus changes still number
  // `seen` and the main window is not focused.
  rt::Task<void> idle_install_task(app::AppHandle* app, app::AppState* state, const std::atomic<std::uint64_t>* changes,
                                   std::uint64_t seen);

  // ---- the hand-over ----
  // Set once an installer hand-over has started.
  bool installing() const { return installing_.load(); }
  // The digest a downloaded release's installer must still have when it is handed over.
  void remember_installer_digest(std::string_view version, std::string_view sha256);
  // Hashes the installer again, records the pending update and starts the hand-over.
  // The system proxy is put back and the proxy cores end when the client really exits
  // (the subsystems' stops), so a failed hand-over leaves the client as it was.
  Status launch_installer(const std::filesystem::path& installer, std::string_view version, InstallMode mode);

  // ---- the commands ----
  json::Value client_update_status();
  rt::Task<json::Value> check_client_update(cmd::Ctx ctx);
  rt::Task<Status> install_client_update(cmd::Ctx ctx);

 private:
  template <class F>
  void change(app::AppHandle* app, F&& apply);
  rt::Task<bool> machine_running();
  rt::Task<Status> manual_update(cmd::Ctx& ctx);
  // The installer opened and checked against the digest it was downloaded with; else it is
  // deleted and the error says so.
  Result<platform::CheckedPackage> installer_unchanged(const std::filesystem::path& installer, std::string_view version);
  // A download with the service's trust anchors.
  rt::Task<Status> download(std::string url, std::filesystem::path target, std::string sha256,
                            std::function<void(std::uint64_t, std::uint64_t)> progress, Stop stop);

  app::Store& store_;
  api::Service& api_;
  const api::ReleaseCheck& releases_;
  const virtualbox::Hypervisor& vbox_;
  const HandOver hand_over_;

  std::mutex status_mu_;
  std::optional<UpdateStatus> status_;
  std::atomic<bool> installing_{false};
  std::mutex digests_mu_;
  std::map<std::string, std::string, std::less<>> digests_;
  std::atomic<bool> cycle_running_{false};
  // One client-installer download at a time (the background cycle only tries it, the manual
  // update waits for it); the manual update raises the request while it waits, and a
  // background download stops for it.
  rt::AsyncMutex download_slot_;
  std::atomic<bool> manual_download_request_{false};
  // The application's state, for the silent installation after a focus loss (set by start).
  app::AppState& state_;
};

}  // namespace pexil::update
