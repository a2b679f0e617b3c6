/*
 * Downloads and installs VirtualBox, and reports at the next launch on an installation that
 * outlasted its time limit. A VirtualBox that answers is left alone; otherwise the service names a
 * package, which is verified, downloaded into the cache folder and handed to the package manager
 * with administrator rights. Up to that hand-over the user can cancel. Once the package manager
 * runs, a small note on disk records the log's path and the page hides its Cancel. The note goes
 * when the outcome is known; if the limit runs out first it stays, and start reads it.
 */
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
#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/process.hpp"
#include "pexil/platform/elevate.hpp"
#include "pexil/platform/hostfacts.hpp"
#include "pexil/platform/vbox_programs.hpp"
#include "pexil/virtualbox/precheck.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::virtualbox {

namespace {

// A version that names a file inside the cache folder and nothing else.
bool safe_file_word(std::string_view v) {
  // "." and ".." would pass the character test below, so they are refused by name. "7.2.4" passes,
  // while "../x" fails at the slash, which is not among the allowed characters.
  if (v.empty() || v == "." || v == ".." || v.size() > 64) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

constexpr std::string_view kFinishing = "正在安装 VirtualBox，已经不能取消，请等它装完…";

// The page's busy display says it, and hides its Cancel.
void say_finishing(const cmd::Progress& progress) {
  progress.set_step("pexil");
  json::Value p = json::Value::object();
  p["step"] = "pexil";
  // No percentage is known while the package manager works, so the field is null and not a number
  // that would stand still.
  p["pct"] = nullptr;
  p["msg"] = kFinishing;
  p["cancelable"] = false;
  progress.emit(p);
}

// Whole minutes are told as minutes, anything else as seconds: 600,000 ms is 600 s and gives "10
// 分钟内", 90,000 ms gives "90 秒内". Parts of a second are cut off.
std::string within_text(std::chrono::milliseconds limit) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return secs % 60 == 0 ? fmt::format("{} 分钟内", secs / 60) : fmt::format("{} 秒内", secs);
}

// The error code overload does not throw, and a note that does not exist is no error.
void forget_unfinished() {
  std::error_code ec;
  std::filesystem::remove(unfinished_install_path(), ec);
}

}  // namespace

stdfs::path unfinished_install_path() { return app::data_dir() / "vbox-install.json"; }

// Runs the installer to its end or to the limit and turns the outcome into a Status. The order of
// the checks matters: Unfinished leaves first because it must keep the note; after that the note
// is removed and the remaining outcomes are told apart.
rt::Task<Status> install_virtualbox_package(stdfs::path package, std::string sha256, Stop stop, cmd::Progress progress,
                                            std::chrono::milliseconds limit) {
  platform::InstallWatch watch;
  // Each line is written once the note of the unfinished install is on disk and the page
  // has hidden its Cancel.
  watch.installing = [progress](const stdfs::path& log) {
    json::Value note = json::Value::object();
    note["log"] = log.string();
    // The path of the log is all that start needs later. A failed write only leads to a warning
    // below, since the installation is already running and cannot be taken back.
    auto noted = fs::write_atomic(unfinished_install_path(), json::dump(note));
    say_finishing(progress);
    log::info("task", "VirtualBox 的软件包管理器已经开始安装，从现在起不能取消（安装日志：" + log.string() + "）");
    if (!noted) log::warn("task", "记不下正在进行的 VirtualBox 安装：" + noted.error().chain());
  };
  // A cancel at this point changes nothing; the page is only told again that the installation goes
  // on.
  watch.cancel_refused = [progress] {
    say_finishing(progress);
    log::info("task", "VirtualBox 已经开始安装，不能再取消，等它装完");
  };
  // The job runs outside this coroutine's thread, so it takes copies and no references.
  auto job = [package, sha256, stop, limit, watch] {
    return platform::install_package(package, sha256, limit, stop, watch);
  };
  PEXIL_CO_AWAIT(auto done, rt::blocking(std::move(job)));
  using Outcome = platform::PackageInstall::Outcome;
  if (done.outcome == Outcome::Unfinished) {
    const std::string text = fmt::format(
        "VirtualBox 在 {}没有装完。安装已经开始，不能中途停下，会在后台装完；PEXIL 下次启动时会告诉你结果（安装日志：{}）",
        within_text(limit), done.log.string());
    log::warn("task", text);
    // Has its own code, so callers can tell an installation that goes on in the background from
    // one that failed.
    co_return fail_coded("VB_INSTALL_RUNNING", text);
  }
  forget_unfinished();
  // A stop before the package manager started ends it all; once it ran, its outcome stands.
  if (stop && done.outcome != Outcome::Installed && done.log.empty()) co_return std::unexpected(cancelled_error());
  if (done.outcome == Outcome::Declined)
    co_return fail("你取消了管理员授权，VirtualBox 未安装。也可以在终端里手动安装：" +
                   platform::manual_install_command(package));
  if (done.outcome == Outcome::Changed) {
    log::error("task", "VirtualBox 没有安装：" + done.detail);
    // The code kPackageChanged sets this case apart from an ordinary failure, so a caller can
    // react to it.
    co_return fail_coded(std::string(platform::kPackageChanged), done.detail);
  }
  if (done.outcome == Outcome::Failed) {
    // The log's path goes to the program's own log when there is one; the message for the user
    // carries only the detail.
    const std::string where = done.log.empty() ? "" : "，安装日志：" + done.log.string();
    log::error("task", fmt::format("VirtualBox 安装失败（apt-get 退出码 {}{}）：{}", done.exit_code, where, done.detail));
    co_return fail(fmt::format("VirtualBox 安装失败：{}", done.detail));
  }
  // The vendor's package builds and loads its kernel driver as it is set up; without the
  // running kernel's headers it installs without one, and no machine can start.
  if (!platform::vbox_driver_present(platform::host_root()))
    co_return fail(std::string("VirtualBox 已安装，但它的内核驱动（vboxdrv）没有加载：") + std::string(precheck::kDriverRemedy));
  co_return Status{};
}

void vbox_download_progress(app::AppHandle* app, std::uint64_t done, std::uint64_t total) {
  // A total of 0 means the size is not known; dividing by it would give no usable number, so 0
  // percent is shown.
  const double pct = total == 0 ? 0.0 : static_cast<double>(done) / static_cast<double>(total) * 100.0;
  json::Value ev = json::Value::object();
  ev["step"] = "pexil";
  // Two decimals are all the busy card shows (1,234,567 of 98,765,432 bytes is 1.25).
  ev["pct"] = std::isfinite(pct) ? json::Value(std::round(pct * 100.0) / 100.0) : json::Value(nullptr);
  // The text is rounded to one decimal, so the example above reads 1.2% here.
  ev["msg"] = fmt::format("下载 VirtualBox {:.1f}%", pct);
  if (app) app->emit("progress", ev);
}


// Succeeds without a download if VirtualBox answers, or if it is present and installing is not
// allowed. With none present and no permission to install it ends with NEED_VIRTUALBOX.
rt::Task<Status> VirtualBox::obtain_virtualbox_installer(cmd::Ctx ctx, std::shared_ptr<api::ApiSession> session,
                                                         bool allow_install) {
  namespace vb = virtualbox;
  const Stop stop = ctx.stop;
  app::AppHandle* app = ctx.progress.handle();
  if (hypervisor_.installed()) {
    // Finding the program does not prove that it runs, so it is asked for its version; a failure
    // here leads to a new installation.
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
  // Comes before the asset is used: its version names the file, its url is the source of the
  // download, and its digest is what the package is checked against.
  PEXIL_CO_TRY(releases_.verify("virtualbox", *asset));
  if (!vb::safe_file_word(asset->version))
    co_return fail("服务端给的 VirtualBox 版本号不合法：" + asset->version);
  const auto cache = app::data_dir() / "cache";
  // Version "7.2.4" gives "VirtualBox-7.2.4.deb" in the cache folder. The check above keeps the
  // version from adding a folder to this path.
  const auto target = cache / fmt::format("VirtualBox-{}.deb", asset->version);
  std::function<void(std::uint64_t, std::uint64_t)> progress = [app](std::uint64_t d, std::uint64_t t) {
    vbox_download_progress(app, d, t);
  };
  PEXIL_CO_AWAIT(std::ignore, svc.download(asset->url, target, asset->sha256, std::move(progress), stop));
  // A cancel may arrive just as the download ends; here it still takes effect before the user is
  // asked for authorisation.
  if (stop) co_return std::unexpected(cancelled_error());
  PEXIL_CO_TRY(platform::package_install_possible(target));
  // The download sits in this user's folder, where any program of theirs can replace it: it is
  // opened once and checked, root reads that open file, checks its copy against the release's
  // digest and installs that copy.
  ctx.progress.report("pexil", std::nullopt, "正在安装 VirtualBox（请在弹出的授权窗口中确认）…");
  // On failure this leaves before the package is removed below. The file has to stay, because the
  // message for a declined authorisation gives a command that installs it by hand.
  PEXIL_CO_AWAIT(std::ignore, vb::install_virtualbox_package(target, asset->sha256, stop, ctx.progress));
  std::error_code ec;
  std::filesystem::remove(target, ec);
  // A package manager that reports success is not enough: the program is looked up once more.
  if (!hypervisor_.installed()) co_return fail("VirtualBox 安装后仍未检测到，可能需要重启电脑后重试");
  co_return Status{};
}

// Tells in the log how an installation ended that the previous run did not see through. Without a
// note there is nothing to tell.
void VirtualBox::start() {
  auto text = fs::read_file(unfinished_install_path());
  if (!text) return;
  // Removed before it is parsed, so a damaged note is not met again at each launch.
  forget_unfinished();
  // Parsing without exceptions turns broken text into a value that is no object, and the log path
  // then stays empty.
  auto note = json::Value::parse(*text, nullptr, false);
  const stdfs::path log = note.is_object() && note.contains("log") && note["log"].is_string()
                              ? stdfs::path(note["log"].get<std::string>())
                              : stdfs::path();
  const std::string where = log.empty() ? "" : "（安装日志：" + log.string() + "）";
  const auto said = log.empty() ? std::nullopt : platform::read_install_log(log);
  // A VirtualBox that is present settles the matter whatever the log says. The last branch takes
  // the rest: no readable log, or an exit code of 0 with no VirtualBox to be found.
  if (hypervisor_.installed())
    log::info("task", "上次没等到结束的 VirtualBox 安装已经完成");
  else if (said && !said->ended)
    log::info("task", "上次开始的 VirtualBox 安装还没有结束" + where);
  else if (said && said->exit_code != 0)
    log::warn("task", "上次没等到结束的 VirtualBox 安装没有成功：" + said->detail + where);
  else
    log::warn("task", "上次没等到结束的 VirtualBox 安装没有装上 VirtualBox" + where);
}

rt::Task<Status> VirtualBox::install_virtualbox(cmd::Ctx ctx) {
  ctx.begin_cancellable();
  PEXIL_CO_AWAIT(auto session, api_.current_session());
  // Passing true allows the installation, also over a VirtualBox that is present but does not
  // answer. The error is logged and then returned, so its code still reaches the caller.
  auto r = co_await obtain_virtualbox_installer(ctx, std::move(session), true);
  if (!r) {
    log::error("create", r.error().chain());
    co_return std::unexpected(std::move(r).error());
  }
  co_return Status{};
}

}  // namespace pexil::virtualbox
