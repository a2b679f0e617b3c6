#pragma once
// The system images' object: the image status and the switch to a placed image file (its
// commands), the preparation of the template machine that creation and upgrade run, the
// byte counts of the image download a creation's report reads, the release manifest's cache,
// and what it lends the VirtualBox installer (the manifest's VirtualBox package and the
// downloader).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "pexil/api/fwd.hpp"
#include "pexil/api/release.hpp"
#include "pexil/app/fwd.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/ctx.hpp"
#include "pexil/cmd/fwd.hpp"
#include "pexil/images/manifest.hpp"
#include "pexil/images/prepare.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/virtualbox/install.hpp"
#include "pexil/virtualbox/precheck.hpp"

namespace pexil::images {

class Images final : public virtualbox::InstallerSources {
 public:
  // `releases` checks the signature of every release this subsystem downloads; the template
  // machine is made in `vbox`.
  Images(app::Store& store, api::Service& api, const virtualbox::Hypervisor& vbox, const api::ReleaseCheck& releases)
      : store_(store), api_(api), vbox_(vbox), releases_(releases) {}
  Images(const Images&) = delete;
  Images& operator=(const Images&) = delete;

  void bind(cmd::Registry& registry);

  // ---- the commands ----
  // {available, message, latest, file_name, local_dir}; never fails.
  rt::Task<json::Value> image_status();
  // Asks a running image download to stop for a placed file.
  void use_local_image() { use_local_.store(true); }

  // Makes "PEXIL-Template" hold the published image; records it in `state` and the store.
  // The flags' use_local defaults to this object's switch, the tuning's trust anchors to
  // the service's.
  rt::Task<Status> prepare_vm_image(cmd::Progress progress, std::shared_ptr<api::ApiSession> session,
                                    virtualbox::precheck::SysInfo sys, app::State& state, PrepareFlags flags);

  // The image download's bytes so far and in all, for a creation's report (reset there).
  struct Bytes {
    std::uint64_t done = 0, total = 0;
  };
  Bytes image_bytes() const { return {image_done_.load(), image_total_.load()}; }
  void reset_image_bytes();
  // "progress" {step "image", pct, msg, done, total, delta}, not logged; sets the current
  // step to "image" and the byte counts.
  void report_image_progress(const cmd::Progress& progress, std::uint64_t done, std::uint64_t total, bool delta);

  // The release manifest, the last reply reused while it is younger than 120 seconds.
  rt::Task<Result<Manifest>> fetch_manifest_cached(std::shared_ptr<api::ApiSession> session);

  // ---- virtualbox::InstallerSources ----
  rt::Task<Result<std::optional<virtualbox::VboxAsset>>> virtualbox_asset(std::shared_ptr<api::ApiSession> s) override;
  rt::Task<Status> download(std::string url, std::filesystem::path target, std::string sha256,
                            std::function<void(std::uint64_t, std::uint64_t)> progress, Stop stop) override;

 private:
  struct CachedManifest {
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<const json::Value> doc;
  };

  app::Store& store_;
  api::Service& api_;
  const virtualbox::Hypervisor& vbox_;
  const api::ReleaseCheck& releases_;
  std::atomic<bool> use_local_{false};
  std::atomic<std::uint64_t> image_done_{0}, image_total_{0};
  rt::AsyncMutexOf<std::optional<CachedManifest>> manifest_cache_;
};

}  // namespace pexil::images
