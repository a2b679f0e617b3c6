#include "pexil/virtualbox/install.hpp"
#include "pexil/virtualbox/virtualbox.hpp"
#include "pexil/api/service.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "pexil/app/app_state.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/state.hpp"
#include "pexil/api/session.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/process.hpp"
#include "pexil/platform/elevate.hpp"
#include "pexil/platform/hostfacts.hpp"
#include "pexil/platform/vbox_programs.hpp"
#include "pexil/virtualbox/precheck.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::virtualbox {

namespace {

// The package manager resolves the package's dependencies and the vendor's scripts build the
// kernel driver: that can take a while on a slow computer.
constexpr std::chrono::minutes kInstallLimit{30};

// A version that names a file inside the cache folder and nothing else.
bool safe_file_word(std::string_view v) {
  if (v.empty() || v == "." || v == ".." || v.size() > 64) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

}  // namespace

rt::Task<Status> install_virtualbox_package(stdfs::path package, std::string sha256, Stop stop) {
  auto job = [package, sha256, stop] { return platform::install_package(package, sha256, kInstallLimit, stop); };
  PEXIL_CO_AWAIT(auto done, rt::blocking(std::move(job)));
  if (stop) co_return std::unexpected(cancelled_error());
  using Outcome = platform::PackageInstall::Outcome;
  if (done.outcome == Outcome::Declined)
    co_return fail("你取消了管理员授权，VirtualBox 未安装。也可以在终端里手动安装：" +
                   platform::manual_install_command(package));
  if (done.outcome == Outcome::Changed) {
    log::error("task", "VirtualBox 没有安装：" + done.detail);
    co_return fail_coded(std::string(platform::kPackageChanged), done.detail);
  }
  if (done.outcome == Outcome::Failed) {
    log::error("task", fmt::format("VirtualBox 安装失败（apt-get 退出码 {}）：{}", done.exit_code, done.detail));
    co_return fail(fmt::format("VirtualBox 安装失败：{}", done.detail));
  }
  // The vendor's package builds and loads its kernel driver as it is set up; without the
  // running kernel's headers it installs without one, and no machine can start.
  if (!platform::vbox_driver_present(platform::host_root()))
    co_return fail(std::string("VirtualBox 已安装，但它的内核驱动（vboxdrv）没有加载：") + std::string(precheck::kDriverRemedy));
  co_return Status{};
}

void vbox_download_progress(app::AppHandle* app, std::uint64_t done, std::uint64_t total) {
  const double pct = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
  json::Value ev = json::Value::object();
  ev["step"] = "pexil";
  // Two decimals are all the busy card shows (1,234,567 of 98,765,432 bytes is 1.25).
  ev["pct"] = std::isfinite(pct) ? json::Value(std::round(pct * 100.0) / 100.0) : json::Value(nullptr);
  ev["msg"] = fmt::format("下载 VirtualBox {:.1f}%", pct);
  if (app) app->emit("progress", ev);
}


rt::Task<Status> VirtualBox::obtain_virtualbox_installer(cmd::Ctx ctx, std::shared_ptr<api::ApiSession> session,
                                                         bool allow_install) {
  namespace vb = virtualbox;
  const Stop stop = ctx.stop;
  app::AppHandle* app = ctx.progress.handle();
  if (hypervisor_.installed()) {
    auto v = co_await hypervisor_.version();
    if (v || !allow_install) co_return Status{};
    log::info("task", "VirtualBox 不能用，重新安装：" + v.error().logged());
  } else if (!allow_install) {
    co_return fail_coded("NEED_VIRTUALBOX", "需要先安装 VirtualBox");
  }

  ctx.progress.report("pexil", 0.0, "正在获取 VirtualBox 安装包…");
  auto& svc = installer_;
  PEXIL_CO_AWAIT(auto asset, svc.virtualbox_asset(session));
  if (!asset)
    co_return fail(fmt::format("服务端未提供这台电脑能用的 VirtualBox 安装包，请先从 {} 手动安装 VirtualBox 7.2 后重试",
                               platform::kVirtualBoxDownloads));
  PEXIL_CO_TRY(releases_.verify("virtualbox", *asset));
  if (!vb::safe_file_word(asset->version))
    co_return fail("服务端给的 VirtualBox 版本号不合法：" + asset->version);
  const auto cache = app::data_dir() / "cache";
  const auto target = cache / fmt::format("VirtualBox-{}.deb", asset->version);
  std::function<void(std::uint64_t, std::uint64_t)> progress = [app](std::uint64_t d, std::uint64_t t) {
    vbox_download_progress(app, d, t);
  };
  PEXIL_CO_AWAIT(std::ignore, svc.download(asset->url, target, asset->sha256, std::move(progress), stop));
  if (stop) co_return std::unexpected(cancelled_error());
  PEXIL_CO_TRY(platform::package_install_possible(target));
  // The download sits in this user's folder, where any program of theirs can replace it: it is
  // opened once and checked, root reads that open file, checks its copy against the release's
  // digest and installs that copy.
  ctx.progress.report("pexil", std::nullopt, "正在安装 VirtualBox（请在弹出的授权窗口中确认）…");
  PEXIL_CO_AWAIT(std::ignore, vb::install_virtualbox_package(target, asset->sha256, stop));
  std::error_code ec;
  std::filesystem::remove(target, ec);
  if (!hypervisor_.installed()) co_return fail("VirtualBox 安装后仍未检测到，可能需要重启电脑后重试");
  co_return Status{};
}

rt::Task<Status> VirtualBox::install_virtualbox(cmd::Ctx ctx) {
  ctx.begin_cancellable();
  PEXIL_CO_AWAIT(auto session, api_.current_session());
  auto r = co_await obtain_virtualbox_installer(ctx, std::move(session), true);
  if (!r) {
    log::error("create", r.error().chain());
    co_return std::unexpected(std::move(r).error());
  }
  co_return Status{};
}

}  // namespace pexil::virtualbox
