/*
 * Brings the service's virtual machine system onto this computer and imports it as the VirtualBox
 * template. prepare_vm_image drives the run: it verifies the manifest's asset, returns early when
 * the template already matches, checks disk space, takes a matching file from the images folder or
 * downloads one, imports it and then records the result. The record is written only after the
 * import and the required settings have succeeded, and its digest is what the next run compares.
 * image_status only reports availability, from the cached manifest.
 */
#include "pexil/images/prepare.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "jobs.hpp"
#include "pexil/api/release.hpp"
#include "pexil/api/session.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"
#include "pexil/api/service.hpp"
#include "pexil/app/store.hpp"
#include "pexil/images/images.hpp"

namespace pexil::images {

stdfs::path images_dir() { return app::data_dir() / "images"; }
stdfs::path seed_dir() { return app::data_dir() / "cache" / "seed"; }

// Folds the usual spellings into one name, so " AMD64 " gives "x86_64" and "aarch64" gives
// "arm64". An unknown name comes back trimmed and in lower case, not as an error.
std::string arch_name(std::string_view arch) {
  auto a = text::to_lower_ascii(text::trim(arch));
  if (a == "x64" || a == "amd64" || a == "x86_64") return "x86_64";
  if (a == "arm64" || a == "aarch64") return "arm64";
  return a;
}

// An empty architecture counts as x86_64, because `arch` is optional in the manifest.
bool is_x86_64(std::string_view arch) { return text::trim(arch).empty() || arch_name(arch) == "x86_64"; }

// Half the cores, held between 2 and 4: 2 cores give 2, 6 give 3 and 16 give 4. When `hypervisor`
// is set the answer is 1, whatever the core count.
std::uint32_t template_cpus(const virtualbox::precheck::SysInfo& s) {
  if (s.hypervisor) return 1;
  std::uint32_t h = s.cores / 2;
  return std::min<std::uint32_t>(h >= 3 ? h : 2, 4);
}

// A quarter of the RAM, held between 2048 and 8192 MB: 4 GB gives 2048, 16 GB gives 4096 and 64 GB
// gives 8192. A negative reading is raised to 0 first, since converting a negative double to an
// unsigned integer is undefined.
std::uint32_t template_memory_mb(const virtualbox::precheck::SysInfo& s) {
  double gb = std::max(0.0, s.ram_gb);
  auto mb = static_cast<std::uint64_t>(gb * 1024 * 0.25);
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(mb, 2048, 8192));
}



std::string no_image_message() {
  return fmt::format("服务端暂时还没有{}能用的虚拟机系统，我们正在准备。准备好之后就能创建；你已购买的虚拟机和订阅不受影响。",
                     "这台电脑");
}
Error no_image_error() { return Error::coded("NO_IMAGE", no_image_message()); }

// Version 1.2 gives pexil-1.2.ova. remove_stale_partials relies on this prefix and stem to tell
// which partial files belong to the target.
Result<std::filesystem::path> image_download_target(const api::Asset& a) {
  auto name = fmt::format("pexil-{}.ova", a.version);
  // The version comes from the service: it may only ever name one file in the cache.
  if (!safe_file_name(name)) return fail("服务端给的系统版本号不合法：" + a.version);
  return app::data_dir() / "cache" / name;
}

namespace {

bool is_ova(const std::filesystem::path& p) {
  auto name = p.filename().string();
  auto dot = name.rfind('.');
  // A name with no dot, or whose only dot comes first, such as ".ova", has no extension here. Only
  // the last dot counts, so "a.ova.part" is refused and "a.OVA" is accepted.
  if (dot == std::string::npos || dot == 0) return false;
  return text::to_lower_ascii(name.substr(dot + 1)) == "ova";
}

}  // namespace

// Looks in `dir` for a file whose SHA-256 equals the asset's and returns the first one. No match,
// an unreadable file or a folder that can't be opened is not an error: the result is then empty
// and the caller decides what follows.
rt::Task<std::optional<std::filesystem::path>> fetch_image_file(std::filesystem::path dir, api::Asset asset,
                                                                cmd::Progress progress) {
  const std::string expected = image_file_name(asset);
  const std::uint64_t size = asset.size;
  auto list = [dir, size] {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const auto p = it->path();
      if (!is_ova(p)) continue;
      std::error_code e2;
      // symlink_status does not follow links, so a link to an image is passed over just like a
      // folder.
      auto st = std::filesystem::symlink_status(p, e2);
      if (e2 || st.type() != std::filesystem::file_type::regular) continue;
      auto len = std::filesystem::file_size(p, e2);
      if (e2) continue;
      // Comparing lengths is cheap and spares hashing files that cannot match. With a size of 0
      // there is nothing to compare, so each regular .ova file goes on to the digest check.
      if (size == 0 || len == size) out.push_back(p);
    }
    return out;
  };
  auto candidates = co_await rt::blocking(std::move(list));
  // The expected name only moves a file to the front, which usually saves hashing the others. A
  // renamed image is still found, because the digest alone decides.
  std::stable_partition(candidates.begin(), candidates.end(),
                        [&](const std::filesystem::path& p) { return p.filename().string() == expected; });
  for (const auto& c : candidates) {
    const auto name = c.filename().string();
    progress.report("image", std::nullopt, fmt::format("正在校验本地系统文件 {}…", name));
    auto digest = co_await app::sha256_file(c);
    if (!digest) {
      log::warn("image", fmt::format("读不了 {}：{}", name, digest.error().chain()));
      continue;
    }
    if (same_digest(*digest, asset.sha256)) {
      log::info("image", fmt::format("使用手动放置的系统文件 {}，不用下载", name));
      co_return c;
    }
    log::warn("image", fmt::format("{} 和服务端当前的系统版本 {} 不一致，跳过", name, asset.version));
  }
  co_return std::nullopt;
}

namespace {

// Removes what partial downloads left in the cache folder that can no longer serve: those
// of other versions than `target`, and `target`'s own as well when `all`.
void remove_stale_partials(const std::filesystem::path& target, bool all) {
  // The stem decides what is kept: for target pexil-1.2.ova, pexil-1.2.part stays unless `all` is
  // set, while pexil-1.1.part goes.
  const auto keep = target.stem().string();
  std::error_code ec;
  std::filesystem::directory_iterator it(target.parent_path(), ec), end;
  // A missing cache folder sets `ec` at once, so the loop body never runs.
  for (; !ec && it != end; it.increment(ec)) {
    const auto p = it->path();
    const auto ext = p.extension().string();
    if (ext != ".part" && ext != ".pmap" && ext != ".dpart") continue;
    if (!p.filename().string().starts_with("pexil-") || (!all && p.stem().string() == keep)) continue;
    std::error_code e2;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(p, e2))) continue;
    if (std::filesystem::remove(p, e2)) log::info("image", "删除用不上的下载残留 " + p.filename().string());
  }
}

}  // namespace

rt::Task<Status> Images::prepare_vm_image(cmd::Progress progress, std::shared_ptr<api::ApiSession> session,
                                          virtualbox::precheck::SysInfo sys, app::State& state, PrepareFlags flags) {
  // Stands in when the caller passes no cancel flag. It lives in the coroutine's frame, so the
  // reference below stays valid across the awaits.
  std::atomic<bool> never_cancelled{false};
  std::atomic<bool>& cancel = flags.cancel ? *flags.cancel : never_cancelled;
  std::atomic<bool>& use_local = flags.use_local ? *flags.use_local : use_local_;
  if (flags.tuning.ca_file.empty()) flags.tuning.ca_file = api_.settings().ca_file;
  progress.report("image", 0.0, "正在获取系统信息…");
  PEXIL_CO_AWAIT(auto manifest, fetch_manifest(session));
  if (!manifest.image) co_return std::unexpected(no_image_error());
  const api::Asset asset = *manifest.image;
  // The check comes before the asset's digest, size or URL is put to use.
  PEXIL_CO_TRY(releases_.verify("image", asset));
  if (!is_x86_64(asset.arch)) co_return std::unexpected(no_image_error());

  std::string template_name(kTemplateName);
  // The saved state alone is not enough, since the template may have been removed in VirtualBox
  // since. The early return needs the registration, the ready flag and the same digest together.
  PEXIL_CO_AWAIT(const bool registered, vbox_.registered(template_name));
  if (!state.image_sha256.empty() && registered && state.template_ready &&
      same_digest(state.image_sha256, asset.sha256))
    co_return Status{};
  if (state.template_ready)
    log::info("image", fmt::format("虚拟机系统有更新（版本 {}，文件 {} → {}），重新导入模板", asset.version,
                                      state.image_sha256.substr(0, 8), asset.sha256.substr(0, 8)));

  const auto seeds = seed_dir();
  if (asset.size != 0) {
    // Three times the image size must be free, in units of 2^30 bytes: a 4 GB image needs 12 GB.
    const double need = static_cast<double>(asset.size) * 3 / 1073741824.0;
    const double free = sys.free_gb;
    if (free < need) {
      auto seed = seed_size(seeds);
      // The old seed is given up only if that makes enough room. With 12 GB needed and 10 free, a
      // 3 GB seed is removed, while a 1 GB seed stays and the run fails.
      if (seed > 0 && free + static_cast<double>(seed) / 1073741824.0 >= need) {
        log::info("image", "磁盘空间紧张，删除增量更新用的旧镜像后整包下载");
        remove_seed(seeds);
      } else {
        co_return fail(fmt::format("磁盘空间不足：需要约 {:.0f} GB，可用 {:.0f} GB", need, free));
      }
    }
  }

  auto target = PEXIL_CO_TRY(image_download_target(asset));
  const auto images = images_dir();
  auto mk = [images] { (void)fs::create_dirs(images); };
  co_await rt::blocking(std::move(mk));
  // Clears a request left from an earlier run, which would otherwise stop this download. It comes
  // before the folder scan, so a request made during the scan still counts.
  use_local.exchange(false);
  // The target's own partial files are spared here so that an interrupted download can continue.
  auto tidy = [target] { remove_stale_partials(target, false); };
  co_await rt::blocking(std::move(tidy));

  std::filesystem::path image_file;
  std::optional<std::string> chunk_manifest;
  auto placed = co_await fetch_image_file(images, asset, progress);
  if (placed) {
    image_file = *placed;
    // With a matching file in hand no download is needed, so the target's own partial files can go
    // too.
    auto tidy_all = [target] { remove_stale_partials(target, true); };
    co_await rt::blocking(std::move(tidy_all));
  } else {
    ImageProgress bytes = [this, progress](std::uint64_t d, std::uint64_t t, bool delta) {
      report_image_progress(progress, d, t, delta);
    };
    // Either flag stops the download, and both arrive as a cancelled error. The branches below
    // read `cancel` to tell them apart, so a real cancel wins if both are set.
    Stop stop{&use_local, &cancel};
    auto got = co_await delta_download(std::move(bytes), asset, target, seeds, stop, flags.tuning);
    if (got) {
      image_file = target;
      chunk_manifest = got->chunk_manifest;
    } else if (is_cancelled(got.error()) && cancel.load()) {
      co_return std::unexpected(cancelled_error("已取消（下载进度已保存，下次会接着下载）"));
    } else if (is_cancelled(got.error())) {
      log::info("image", "用户改用手动放置的系统文件，下载已暂停（进度已保存）");
      // The folder is scanned again because the file may have been put there after the first scan.
      // If none matches, the run ends instead of going back to the download.
      auto again = co_await fetch_image_file(images, asset, progress);
      if (!again)
        co_return fail(fmt::format(
            "在 {} 里没有找到可用的系统文件。需要的是 {}（{:.2f} GB），必须和服务端当前版本完全一致。下载进度已保存，重新安装会接着下载。",
            images.string(), image_file_name(asset), static_cast<double>(asset.size) / 1073741824.0));
      image_file = *again;
      auto tidy_all = [target] { remove_stale_partials(target, true); };
      co_await rt::blocking(std::move(tidy_all));
    } else {
      co_return std::unexpected(Error(manual_image_hint(asset, images), std::move(got).error()));
    }
  }

  progress.report("import", std::nullopt, "正在导入虚拟机系统（约需数分钟）…");
  // Asked again because the earlier answer may be long out of date after a download. The old
  // template has to give up its name before the import reuses it.
  PEXIL_CO_AWAIT(const bool old_template, vbox_.registered(template_name));
  if (old_template) {
    auto un = co_await vbox_.unregister(template_name);
    (void)un;
  }
  PEXIL_CO_AWAIT(std::ignore, vbox_.import_appliance(image_file, template_name, template_cpus(sys),
                                                      template_memory_mb(sys)));
  const virtualbox::MachineSettings shared{.nat_adapter = true, .clipboard_both_ways = true, .no_drag_and_drop = true};
  PEXIL_CO_AWAIT(std::ignore, vbox_.modify(template_name, shared));
  const virtualbox::MachineSettings loopback{.reach_host_loopback = true};
  // This option has its own call so that its failure costs only a warning. The settings in
  // `shared` are required, and a failure there ends the run.
  auto r6 = co_await vbox_.modify(template_name, loopback);
  if (!r6) log::warn("image", "模板上没能打开 NAT 回环选项：" + r6.error().chain());

  // Only these three fields change, on the file as it is now: the run took minutes.
  const std::string version = asset.version, sha = asset.sha256;
  std::function<Status(app::State&)> record = [version, sha](app::State& s) -> Status {
    s.template_ready = true;
    s.image_version = version;
    s.image_sha256 = sha;
    return {};
  };
  PEXIL_CO_AWAIT(std::ignore, store_.update(std::move(record)));
  // The caller's copy follows only once the store has accepted the change, so it does not claim a
  // template that was not recorded.
  state.template_ready = true;
  state.image_version = version;
  state.image_sha256 = sha;

  // Comparing with `target` tells a downloaded file from one the user placed, and only the
  // downloaded one is moved or deleted from here on. A chunk manifest is needed as well to keep it
  // as a seed.
  if (image_file == target && chunk_manifest) {
    auto keep = [seeds, target, bytes = *chunk_manifest] { return keep_as_seed(seeds, target, bytes); };
    auto kept = co_await rt::blocking(std::move(keep));
    if (kept) {
      log::info("image", "已把这版镜像留作下次增量更新的种子");
    } else {
      // The template is already imported and recorded, so failing to keep the seed does not fail
      // the run.
      log::warn("image", "没能留作种子，删除下载的文件：" + kept.error().chain());
      auto rm = [target] { jobs::remove_quiet(target); };
      co_await rt::blocking(std::move(rm));
    }
  } else if (image_file == target) {
    // Without a chunk manifest the download is not kept as a seed, so it is removed to free the
    // space.
    auto rm = [target] { jobs::remove_quiet(target); };
    co_await rt::blocking(std::move(rm));
  }
  log::info("image", "模板已就绪，系统版本 " + asset.version);
  co_return Status{};
}

json::Value image_status_reply(bool available, std::string message, std::string latest, std::string file_name) {
  json::Value v = json::Value::object();
  v["available"] = available;
  v["message"] = std::move(message);
  v["latest"] = std::move(latest);
  v["file_name"] = std::move(file_name);
  v["local_dir"] = images_dir().string();
  return v;
}

// Answers `available` false only when a manifest was read and holds no x86_64 image. If the
// session or the manifest can't be had, it answers true with empty texts, so that a network
// failure is not shown as a missing image.
rt::Task<json::Value> Images::image_status() {
  auto s = co_await api_.current_session();
  if (!s) {
    log::warn("image", "查服务端系统版本失败（取不到登录状态）：" + s.error().chain());
    co_return image_status_reply(true, "", "", "");
  }
  auto m = co_await fetch_manifest_cached(*s);
  if (!m) {
    log::warn("image", "查服务端系统版本失败：" + m.error().chain());
    co_return image_status_reply(true, "", "", "");
  }
  if (m->image && is_x86_64(m->image->arch))
    co_return image_status_reply(true, "", version_core(m->image->version), image_file_name(*m->image));
  co_return image_status_reply(false, no_image_message(), "", "");
}

}  // namespace pexil::images
