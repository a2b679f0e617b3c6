#include "pexil/virtualbox/install.hpp"
#include "pexil/virtualbox/virtualbox.hpp"
#include "pexil/api/service.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "pexil/platform/launch.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/api/http.hpp"
#include "pexil/api/session.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/env.hpp"
#include "pexil/virtualbox/vboxmanage.hpp"

namespace pexil::virtualbox {

namespace {


Error os_error(const std::error_code& ec) { return Error(proc::os_error_text(ec.value())); }

bool install_is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

Status install_make_dirs(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

void remove_quietly(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove(p, ec);
}

// A fresh folder only this user can reach; installers are copied here, checked here and run
// from here, so nothing can swap a file between its check and its run.
Result<stdfs::path> make_private_dir() {
  auto base = commands::data_dir() / "cache";
  PEXIL_TRY(install_make_dirs(base));
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint32_t r = 0;
    crypto::random_bytes(&r, sizeof r);
    auto dir = base / fmt::format("install-{:08x}", r);
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return std::unexpected(Error(proc::os_error_text(errno)));
  }
  return fail("无法创建安装用的临时文件夹");
}

Result<stdfs::path> private_copy(const stdfs::path& src, const stdfs::path& dir) {
  auto dst = dir / src.filename();
  std::error_code ec;
  stdfs::copy_file(src, dst, stdfs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(os_error(ec));
  return dst;
}

std::string trim_result_line(std::string_view s) {
  // White space and the byte-order mark the script's first write puts in front.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (true) {
    auto t = text::trim_unicode(s);
    if (t.substr(0, kBom.size()) == kBom) {
      s = t.substr(kBom.size());
      continue;
    }
    if (t.size() >= kBom.size() && t.substr(t.size() - kBom.size()) == kBom) {
      s = t.substr(0, t.size() - kBom.size());
      continue;
    }
    return std::string(t);
  }
}

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  for (auto l : output_lines(s)) out.emplace_back(l);
  return out;
}


bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// --- a plain GET into a file (the runtime installer from Microsoft) ---

Status http_download(const std::string& url, const stdfs::path& target) {
  auto part = target;
  part += ".part";
  std::FILE* f = std::fopen(part.c_str(), "wb");
  if (!f) return std::unexpected(Error(proc::os_error_text(errno)));
  api::ClientConfig cfg;
  cfg.connect_timeout = std::chrono::seconds(10);
  cfg.total_timeout = std::chrono::seconds(600);
  api::HttpClient client(std::move(cfg));
  constexpr std::uint64_t kMaxBytes = std::uint64_t{512} << 20;
  std::uint64_t got = 0;
  bool write_failed = false, too_big = false;
  api::Request req;
  req.url = url;
  // The permanent address answers with a redirect to the current file; only to https.
  req.max_redirects = 5;
  req.on_body = [&](std::string_view b) {
    if (got + b.size() > kMaxBytes) return !(too_big = true);
    got += b.size();
    if (std::fwrite(b.data(), 1, b.size(), f) != b.size()) return !(write_failed = true);
    return true;
  };
  auto r = client.perform(req);
  bool flushed = std::fclose(f) == 0;
  auto failed = [&](std::string text) -> Status {
    remove_quietly(part);
    return fail(std::move(text));
  };
  if (!r) return failed(r.error().error.cause() ? r.error().error.cause()->text() : r.error().error.text());
  if (!r->success()) return failed(fmt::format("The requested URL returned error: {}", r->status));
  if (too_big) return failed("Maximum file size exceeded");
  if (write_failed || !flushed) return failed(proc::os_error_text(errno));
  if (r->body_error) return failed(r->body_error->chain());
  std::error_code ec;
  stdfs::rename(part, target, ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

// A version that names a file inside the cache folder and nothing else.
bool safe_file_word(std::string_view v) {
  if (v.empty() || v == "." || v == ".." || v.size() > 64) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

std::string local_stamp() {
  auto t = std::chrono::system_clock::to_time_t(clock().wall());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:%Y%m%d-%H%M%S}", tm);
}

}  // namespace

std::optional<stdfs::path> resource_dir() {
  if (auto v = platform::getenv_nonempty("PEXIL_RESOURCE_DIR")) return stdfs::path(*v);
  if (auto d = platform::exe_dir()) return stdfs::path(*d);
  return std::nullopt;
}

std::string ps_quote(std::string_view s) { return "'" + platform::ps_quote(s) + "'"; }

std::optional<std::string> result_value(std::string_view text, std::string_view key) {
  for (auto line : output_lines(text)) {
    auto t = trim_result_line(line);
    if (t.substr(0, key.size()) == key) return trim_result_line(std::string_view(t).substr(key.size()));
  }
  return std::nullopt;
}

std::vector<std::string> msi_log_summary(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& raw : lines) {
    auto l = text::trim_unicode(raw);
    bool telling = (contains(l, "Product: ") && contains(l, " -- ") && !contains(l, "-- Installation")) ||
                   l.substr(0, 6) == "Error " ||
                   (contains(l, "CustomAction") && contains(l, "returned actual error"));
    if (telling) out.emplace_back(l);
  }
  return out;
}

Error vcredist_error(std::string_view cause, std::string_view vcredist_url) {
  return Error(fmt::format(
      "这台电脑缺少 VirtualBox 需要的 Microsoft Visual C++ 运行库，自动下载失败（{}）。请到 {} 下载安装后重试", cause,
      vcredist_url));
}

std::string decode_msi_log(std::string_view bytes) {
  if (bytes.size() >= 2 && std::uint8_t(bytes[0]) == 0xFF && std::uint8_t(bytes[1]) == 0xFE) {
    std::string out;
    std::size_t i = 2;
    while (i + 1 < bytes.size()) {
      char32_t u = std::uint8_t(bytes[i]) | (char32_t(std::uint8_t(bytes[i + 1])) << 8);
      i += 2;
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (i + 1 < bytes.size()) {
          char32_t lo = std::uint8_t(bytes[i]) | (char32_t(std::uint8_t(bytes[i + 1])) << 8);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            i += 2;
            out = text::append_utf8(std::move(out), 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            continue;
          }
        }
        u = 0xFFFD;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        u = 0xFFFD;
      }
      out = text::append_utf8(std::move(out), u);
    }
    if (i < bytes.size()) out = text::append_utf8(std::move(out), 0xFFFD);
    return out;
  }
  return text::to_utf8_lossy(bytes);
}

std::string analyse_failure(std::string_view result, std::string_view msi_bytes, std::string_view outer_error,
                            std::string_view url) {
  const std::string log = decode_msi_log(msi_bytes);
  if (auto vc = result_value(result, "vcredist="); vc && *vc != "0" && *vc != "1638" && *vc != "3010")
    return fmt::format("Microsoft Visual C++ 运行库安装失败（错误码 {}），可以到 {} 手动安装后重试", *vc, url);
  if (auto e = result_value(result, "error=")) return "无法运行安装程序：" + *e;
  const auto low = text::to_lower_ascii(log);
  if (contains(low, "visual c++") && (contains(low, "redistributable") || contains(low, "runtime")) &&
      contains(low, "return value 3"))
    return fmt::format("缺少 Microsoft Visual C++ 运行库，请到 {} 安装后重试", url);
  if (contains(low, "1618") && contains(low, "another installation"))
    return "系统里另一个程序正在安装（例如 Windows 更新），请等它完成后重试";
  auto telling = msi_log_summary(split_lines(log));
  std::vector<std::string> uniq;
  for (auto& t : telling)
    if (uniq.empty() || uniq.back() != t) uniq.push_back(std::move(t));
  if (!uniq.empty()) return text::first_chars(uniq.back(), 300);
  const auto err = text::trim_unicode(outer_error);
  if (auto vbox = result_value(result, "vbox=")) {
    std::string part = text::trim_unicode(log).empty()
                           ? fmt::format("安装程序返回 {}，没有生成安装日志（可能已有另一个 VirtualBox 安装程序在运行，或被安全软件拦截了）", *vbox)
                           : fmt::format("安装程序返回 {}", *vbox);
    return err.empty() ? part : part + "；" + std::string(err);
  }
  if (!err.empty()) return std::string(err);
  if (!result.empty()) return "安装程序没有给出原因（可能被安全软件拦截了），请把诊断信息发给我们";
  return "管理员权限下的安装步骤没有运行起来（可能被安全软件或系统策略拦截了）";
}

std::string vcredist_check_script() {
  return "$k = Get-ItemProperty 'HKLM:\\SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64' -ErrorAction "
         "SilentlyContinue; if ($k -and $k.Installed -eq 1 -and $k.Major -ge 14 -and ($k.Major -gt 14 -or "
         "$k.Minor -ge 20)) { 'yes' } else { 'no' }";
}

std::string authenticode_script(const stdfs::path& file) {
  // The signer must be Microsoft: the certificate's O= attribute compared exactly, one per
  // line of the decoded subject (a pattern match would accept "O=Microsoft Corporation Evil").
  return "$s = Get-AuthenticodeSignature -LiteralPath " + ps_quote(file.string()) +
         "; $o = @(); if ($s.SignerCertificate) { $o = @($s.SignerCertificate.SubjectName.Decode("
         "[Security.Cryptography.X509Certificates.X500DistinguishedNameFlags]::UseNewLines) -split '\\r?\\n' | "
         "Where-Object { $_ -clike 'O=*' } | ForEach-Object { $_.Substring(2) }) }; if ($s.Status -eq 'Valid' -and "
         "$o.Count -eq 1 -and $o[0] -ceq 'Microsoft Corporation') { 'yes' } else { 'no' }";
}

std::string inner_install_script(const stdfs::path& vbox, const stdfs::path& msi_log, const stdfs::path& result,
                                 const std::optional<stdfs::path>& vcredist) {
  std::string s = "$VBox = " + ps_quote(vbox.string()) + "; $MsiLog = " + ps_quote(msi_log.string()) +
                  "; $Result = " + ps_quote(result.string()) +
                  "; $VcRedist = " + (vcredist ? ps_quote(vcredist->string()) : std::string("''")) + ";\n";
  s +=
      "\n"
      "function Note([string]$s) { Add-Content -LiteralPath $Result -Value $s -Encoding UTF8 }\n"
      "try {\n"
      "  if ($VcRedist) {\n"
      "    $p = Start-Process -FilePath $VcRedist -ArgumentList '/install','/quiet','/norestart' -Wait -PassThru\n"
      "    Note \"vcredist=$($p.ExitCode)\"\n"
      "    if ($p.ExitCode -notin 0, 1638, 3010) { exit 2 }\n"
      "  }\n"
      "  $p = Start-Process -FilePath $VBox -ArgumentList "
      "'--silent','--ignore-reboot','--msi-log-file',('\"' + $MsiLog + '\"'),'--msiparams',"
      "'VBOX_INSTALLDESKTOPSHORTCUT=0','VBOX_INSTALLQUICKLAUNCHSHORTCUT=0' -Wait -PassThru\n"
      "  Note \"vbox=$($p.ExitCode)\"\n"
      "  exit $p.ExitCode\n"
      "} catch {\n"
      "  Note \"error=$($_.Exception.Message)\"\n"
      "  exit 3\n"
      "}\n";
  return s;
}

rt::Task<bool> authenticode_ok(stdfs::path file) {
  auto script = authenticode_script(file);
  auto out = co_await platform::run_powershell(std::move(script), platform::kPsQueryLimit);
  co_return out && *out == "yes";
}

namespace {

// The runtime installer to use, or none when the runtime is present.
rt::Task<Result<std::optional<stdfs::path>>> runtime_installer(stdfs::path source_dir, stdfs::path private_dir,
                                                              std::string vcredist_url, Stop stop) {
  auto check_script = vcredist_check_script();
  auto check = co_await platform::run_powershell(std::move(check_script), platform::kPsQueryLimit, stop);
  if (stop) co_return std::unexpected(cancelled_error());
  if (check && *check == "yes") co_return std::optional<stdfs::path>();
  auto bundled = source_dir / kVcRedistName;
  if (install_is_file(bundled)) {
    auto copy = private_copy(bundled, private_dir);
    if (copy) {
      bool ok = co_await authenticode_ok(*copy);
      if (ok) {
        logbuf::info("task", "这台电脑缺少 VC++ 运行库，使用客户端自带的安装程序一起安装");
        co_return std::optional<stdfs::path>(*copy);
      }
      remove_quietly(*copy);
    }
  }
  logbuf::info("task", "这台电脑缺少 VC++ 运行库，正在从微软官网下载");
  auto cache = commands::data_dir() / "cache";
  PEXIL_CO_TRY(install_make_dirs(cache));
  auto target = cache / kVcRedistName;
  auto job = [url = vcredist_url, target] { return http_download(url, target); };
  auto got = co_await rt::blocking(std::move(job));
  if (stop) co_return std::unexpected(cancelled_error());
  if (!got) co_return std::unexpected(vcredist_error(got.error().chain(), vcredist_url));
  auto copy = PEXIL_CO_TRY(private_copy(target, private_dir));
  bool ok = co_await authenticode_ok(copy);
  if (!ok) {
    remove_quietly(target);
    remove_quietly(copy);
    co_return fail(fmt::format("下载的 VC++ 运行库安装程序签名不对，已拒绝安装。请到 {} 下载安装后重试", vcredist_url));
  }
  co_return std::optional<stdfs::path>(copy);
}

}  // namespace

rt::Task<Status> install_virtualbox_packages(stdfs::path installer, stdfs::path source_dir, stdfs::path private_dir,
                                             std::string vcredist_url, Stop stop) {
  PEXIL_CO_AWAIT(auto vc, runtime_installer(source_dir, private_dir, vcredist_url, stop));
  auto logs = commands::data_dir() / "logs";
  PEXIL_CO_TRY(install_make_dirs(logs));
  // Two runs within one second would share a stamp, and a run that writes no log would
  // then be explained from the older run's log: such a run gets a numbered stamp.
  auto stamp = local_stamp();
  for (int n = 2; stdfs::exists(logs / fmt::format("vbox-install-{}.log", stamp)) ||
                  stdfs::exists(logs / fmt::format("vbox-install-{}.result", stamp));
       ++n)
    stamp = fmt::format("{}-{}", local_stamp(), n);
  const auto log_path = logs / fmt::format("vbox-install-{}.log", stamp);
  const auto result_path = logs / fmt::format("vbox-install-{}.result", stamp);
  auto inner = inner_install_script(installer, log_path, result_path, vc);
  auto outer = platform::elevated_powershell_script(inner);
  auto run = co_await platform::run_powershell(std::move(outer), platform::kPsInstallLimit, stop);
  if (stop) co_return std::unexpected(cancelled_error());
  auto read = [result_path, log_path] {
    auto r = fs::read_file(result_path);
    remove_quietly(result_path);
    auto l = fs::read_file(log_path);
    return std::make_pair(r ? *r : std::string(), l ? *l : std::string());
  };
  auto [result_text, msi_bytes] = co_await rt::blocking(std::move(read));
  if (run) co_return Status{};
  // A restart-needed exit code means the installation itself succeeded.
  if (auto code = result_value(result_text, "vbox="); code && (*code == "3010" || *code == "1641")) {
    logbuf::info("task", fmt::format("VirtualBox 已安装，电脑重启后才完全生效（安装程序返回 {}）", *code));
    co_return Status{};
  }
  const std::string err = run.error().text();
  if (contains(err, "UAC_CANCELLED")) co_return fail("你取消了管理员授权，VirtualBox 未安装");
  auto message = analyse_failure(result_text, msi_bytes, err, vcredist_url);
  logbuf::error("task", fmt::format("VirtualBox 安装失败，安装日志：{}", log_path.string()));
  co_return fail("VirtualBox 安装失败：" + message);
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

namespace {

struct PrivateDir {
  std::filesystem::path dir;
  ~PrivateDir() {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

rt::Task<Result<std::filesystem::path>> located_after_install() {
  auto again = virtualbox::vboxmanage_path();
  if (!again) co_return fail("VirtualBox 安装后仍未检测到，可能需要重启电脑后重试");
  co_return *again;
}

}  // namespace

rt::Task<Result<std::filesystem::path>> VirtualBox::obtain_virtualbox_installer(cmd::Ctx ctx,
                                                                                std::shared_ptr<api::ApiSession> session,
                                                                                bool allow_install) {
  namespace vb = virtualbox;
  const Stop stop = ctx.stop;
  app::AppHandle* app = ctx.progress.handle();
  if (auto path = vb::vboxmanage_path()) {
    auto v = co_await vb::vbox_version(*path);
    if (v || !allow_install) co_return *path;
    logbuf::info("task", "VirtualBox 不能用，重新安装：" + v.error().text());
  } else if (!allow_install) {
    co_return fail_coded("NEED_VIRTUALBOX", "需要先安装 VirtualBox");
  }

  PrivateDir priv;
  priv.dir = PEXIL_CO_TRY(vb::make_private_dir());

  if (auto res = vb::resource_dir()) {
    const auto src_dir = *res / "vbox";
    const auto bundled = src_dir / vb::kBundledInstaller;
    if (std::error_code ec; std::filesystem::is_regular_file(bundled, ec)) {
      if (auto copy = vb::private_copy(bundled, priv.dir)) {
        auto digest = co_await util::sha256_file(*copy);
        if (digest && text::to_lower_ascii(*digest) == text::to_lower_ascii(vb::kBundledInstallerSha256)) {
          logbuf::info("task", "使用客户端自带的 VirtualBox 安装程序");
          ctx.progress.report("pexil", std::nullopt, "正在安装运行环境（请在弹出的授权窗口中点“是”）…");
          PEXIL_CO_AWAIT(std::ignore, vb::install_virtualbox_packages(*copy, src_dir, priv.dir, vcredist_url_, stop));
          co_return co_await located_after_install();
        }
        std::error_code rm;
        std::filesystem::remove(*copy, rm);
      }
    }
  }

  ctx.progress.report("pexil", 0.0, "正在获取 VirtualBox 安装包…");
  auto& svc = installer_;
  PEXIL_CO_AWAIT(auto asset, svc.virtualbox_asset(session));
  if (!asset) co_return fail("服务端未提供 VirtualBox 安装包，请先手动安装 VirtualBox 后重试");
  PEXIL_CO_TRY(releases_.verify("virtualbox", *asset));
  if (!vb::safe_file_word(asset->version))
    co_return fail("服务端给的 VirtualBox 版本号不合法：" + asset->version);
  const auto cache = commands::data_dir() / "cache";
  const auto target = cache / fmt::format("VirtualBox-{}.exe", asset->version);
  std::function<void(std::uint64_t, std::uint64_t)> progress = [app](std::uint64_t d, std::uint64_t t) {
    vbox_download_progress(app, d, t);
  };
  PEXIL_CO_AWAIT(std::ignore, svc.download(asset->url, target, asset->sha256, std::move(progress), stop));
  if (stop) co_return std::unexpected(cancelled_error());
  auto copy = PEXIL_CO_TRY(vb::private_copy(target, priv.dir));
  // The copy is what runs: check it again against the release's digest.
  PEXIL_CO_AWAIT(auto digest, util::sha256_file(copy));
  if (text::to_lower_ascii(digest) != text::to_lower_ascii(asset->sha256))
    co_return fail("文件校验失败（SHA-256 不一致），已删除损坏的下载，请重试");
  ctx.progress.report("pexil", std::nullopt, "正在安装 VirtualBox（请在弹出的授权窗口中点“是”）…");
  PEXIL_CO_AWAIT(std::ignore, vb::install_virtualbox_packages(copy, cache, priv.dir, vcredist_url_, stop));
  std::error_code ec;
  std::filesystem::remove(target, ec);
  co_return co_await located_after_install();
}

rt::Task<Status> VirtualBox::install_virtualbox(cmd::Ctx ctx) {
  ctx.begin_cancellable();
  PEXIL_CO_AWAIT(auto session, api_.current_session(ctx.state));
  auto r = co_await obtain_virtualbox_installer(ctx, std::move(session), true);
  if (!r) {
    logbuf::error("create", r.error().chain());
    co_return std::unexpected(std::move(r).error());
  }
  co_return Status{};
}

}  // namespace pexil::virtualbox
