// Machine creation: from the first check to the finished boot.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "pexil/api/calls.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/api/service.hpp"
#include "pexil/app/store.hpp"
#include "pexil/images/images.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/text.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/images/download.hpp"
#include "pexil/images/prepare.hpp"
#include "pexil/virtualbox/install.hpp"
#include "pexil/virtualbox/precheck.hpp"
#include "pexil/virtualbox/resources.hpp"
#include "pexil/app/util.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/vm/lifecycle.hpp"
#include "pexil/virtualbox/virtualbox.hpp"
#include "pexil/vm/vm.hpp"
#include "pexil/vm/report.hpp"
#include "pexil/vm/share.hpp"
#include "pexil/vm/start.hpp"

namespace pexil::vm {

namespace {

namespace stdfs = std::filesystem;

// Clone, share, data disk, snapshot; a failure after the clone takes the clone and the
// disk away again. The shared folder as text.
rt::Task<Result<std::string>> make_machine(const virtualbox::Hypervisor& vbox, std::string machine, std::string name,
                                           stdfs::path disk, std::vector<stdfs::path> taken) {
  std::string tmpl(images::kTemplateName);
  PEXIL_CO_AWAIT(std::ignore, vbox.clone(std::move(tmpl), machine));

  // A coroutine of its own, so that a failing step returns into done rather than out of
  // make_machine and the clean-up below still happens. It reads its captures through the lambda
  // object, so setup has to stay alive until the task has been awaited.
  auto setup = [&]() -> rt::Task<Result<std::string>> {
    auto tk = taken;
    PEXIL_CO_AWAIT(auto share, ensure_vm_share(vbox, machine, name, std::move(tk)));
    PEXIL_CO_AWAIT(std::ignore, vbox.create_disk(disk, kDataDiskMb));
    PEXIL_CO_AWAIT(std::ignore, vbox.attach_disk(machine, disk));
    // Taken last, once the share and the data disk are in place.
    std::string snap = "factory";
    PEXIL_CO_AWAIT(std::ignore, vbox.take_snapshot(machine, std::move(snap)));
    co_return share;
  };
  auto task = setup();
  auto done = co_await std::move(task);
  if (done) co_return done;

  // Their own failures change nothing about what the user is told.
  auto un = co_await vbox.unregister(machine);
  (void)un;
  // Deleted on its own because the failure may lie between creating the disk and attaching it,
  // when unregistering the machine would not take it along.
  auto del = co_await vbox.delete_disk(disk);
  (void)del;
  co_return done;
}

}  // namespace

// Goes from cheap checks to costly work: name, quota, host, VirtualBox, image, running machines,
// and only then clone, saved entry and boot. PEXIL_CO_AWAIT leaves with the error of the step that
// failed. Once the entry is saved, a failed boot still returns its error, but the machine stays in
// the list.
rt::Task<Result<std::string>> Machines::create_body(cmd::Ctx ctx, std::optional<std::string> wanted_name,
                                                    std::string plan_id, std::string subscription_id,
                                                    bool allow_install) {
  PEXIL_CO_AWAIT(auto session, api_.current_session());
  // A copy from before the long waits. The name check, the image and the count of running machines
  // use it; the list of taken folders and the saved entry go by the store as it is later.
  app::State st = store_.state();

  std::string name;
  if (wanted_name) {
    auto ok = virtualbox::validate_vm_name(st.vms, std::nullopt, *wanted_name);
    if (!ok) co_return std::unexpected(std::move(ok).error());
    name = std::move(*ok);
  } else {
    name = virtualbox::default_vm_name(st.vms);
  }

  ctx.progress.report("precheck", std::nullopt, "正在检查购买数量…");
  auto s1 = session;
  PEXIL_CO_AWAIT(auto me, api::me(std::move(s1)));
  // With 2 bought and 2 created, 2 >= 2 refuses; with 1 created the creation goes on.
  if (me.device_count >= me.vm_count)
    co_return std::unexpected(
        Error::coded("NO_QUOTA", fmt::format("已购买 {} 台，已创建 {} 台", me.vm_count, me.device_count)));

  ctx.progress.report("precheck", std::nullopt, "正在检测运行环境…");
  PEXIL_CO_AWAIT(auto sys, virtualbox::precheck::system_info());
  // The checks from this one probe (run_checks would probe the host a second time).
  std::optional<std::string> vbox_version;
  // A version that cannot be read does not end the creation: evaluate then gets none, just as when
  // VirtualBox is not installed.
  if (vbox_.installed()) {
    auto v = co_await vbox_.version();
    if (v) vbox_version = std::move(*v);
  }
  const virtualbox::precheck::PrecheckReport report = virtualbox::precheck::evaluate(sys, vbox_version);
  if (!report.can_install) {
    std::string items;
    for (const auto& line : failed_check_messages(report.checks)) items += (items.empty() ? "" : "；") + line;
    co_return std::unexpected(Error::coded("PRECHECK", "环境不满足要求 —— " + items));
  }

  auto s2 = session;
  PEXIL_CO_AWAIT(std::ignore, virtualbox_.obtain_virtualbox_installer(ctx, std::move(s2), allow_install));

  {
    auto s3 = session;
    images::PrepareFlags flags;
    // Points into ctx, which lives in this coroutine's frame and so outlasts the awaited
    // preparation.
    flags.cancel = &ctx.cancel;
    PEXIL_CO_AWAIT(std::ignore, images_.prepare_vm_image(ctx.progress, std::move(s3), sys, st, flags));
  }

  {
    // Counted after the downloads, because machines can start or stop while those run. The clone
    // does not exist yet, so a refusal here has no machine to take away.
    auto vms = st.vms;
    auto running = co_await vbox_.count_running(std::move(vms));
    if (running >= kRunLimit) co_return std::unexpected(run_limit_error());
  }

  const std::string id = app::new_vm_id();
  // The VirtualBox name comes from the id, not from the name the user chose: id "ab12" gives
  // "PEXIL-ab12".
  const std::string machine = "PEXIL-" + id;
  ctx.progress.report("import", std::nullopt, "正在创建虚拟机…");
  const stdfs::path disk = app::data_disk_path(id);
  std::string share;
  {
    auto m = machine;
    auto n = name;
    auto d = disk;
    std::vector<stdfs::path> taken;
    // Read afresh, since a machine added while the image was being prepared may hold a folder that
    // st does not know of.
    for (const auto& v : store_.state().vms)
      if (!v.share_dir.empty()) taken.emplace_back(v.share_dir);
    PEXIL_CO_AWAIT(auto folder, make_machine(vbox_, std::move(m), std::move(n), std::move(d), std::move(taken)));
    share = std::move(folder);
  }

  app::VmEntry vm;
  vm.id = id;
  vm.name = name;
  vm.machine = machine;
  vm.plan_id = text::first_chars(plan_id, 64);
  vm.subscription_id = text::first_chars(subscription_id, 64);
  vm.share_dir = share;
  vm.image_version = st.image_version;
  vm.data_disk = disk.string();
  vm.hostx.enabled = true;
  // Added to the state as it is now: what other commands wrote during the creation stays.
  std::function<Status(app::State&)> add = [vm, id](app::State& s) -> Status {
    // vm and id are captured by copy, so the function does not lean on this frame's locals. The
    // new machine also becomes the selected one.
    s.vms.push_back(vm);
    s.selected = id;
    return {};
  };
  auto sq = store_.update(std::move(add));
  auto saved = co_await std::move(sq);
  if (!saved) co_return std::unexpected(std::move(saved).error());
  log::info("vm", fmt::format("已创建「{}」", name));
  // Done before the boot: when boot_vm ends, well or badly, it calls start_ended on the connector
  // for this id.
  hostx_.ensure_session(id);

  {
    auto s4 = session;
    auto boot_id = id;
    PEXIL_CO_AWAIT(std::ignore, boot_vm(&ctx.app, ctx.state, std::move(s4), std::move(boot_id), ctx.stop));
  }
  ctx.progress.report("done", 100.0, "全部完成");
  co_return id;
}

namespace {

// The installer's exit code after `marker` in the text: the run of digits and "-" right
// after it as a signed decimal; none when that run is no number.
std::optional<std::int64_t> number_after(std::string_view text, std::string_view marker) {
  // With the marker "错误码 ", the text "错误码 1603。" gives 1603 and "错误码 -5" gives -5. Only the first
  // place where the marker occurs is looked at.
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + marker.size());
  std::size_t n = 0;
  while (n < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[n])) || rest[n] == '-')) ++n;
  auto run = rest.substr(0, n);
  bool negative = !run.empty() && run.front() == '-';
  auto digits = negative ? run.substr(1) : run;
  // At most 18 digits keeps v below 10^18, so the sum cannot overflow 64 bits. A "-" after the
  // first character, as in "12-3", makes the whole run no number.
  if (digits.empty() || digits.size() > 18 || digits.find('-') != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return negative ? -v : v;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// Only the level "fail" counts; items of another level are left out. Label "A" with detail "B"
// becomes "A：B", and create_body joins these into its PRECHECK error.
std::vector<std::string> failed_check_messages(const std::vector<virtualbox::precheck::CheckItem>& items) {
  std::vector<std::string> out;
  for (const auto& c : items)
    if (c.level == "fail") out.push_back(c.label + "：" + c.detail);
  return out;
}

// The first matching group wins, so the order decides: "TLS handshake timeout" is "timeout", not
// "tls". English words are looked for in the lowercased copy, Chinese ones in the text as it came.
// An empty string means that no group matched.
std::string classify_error_text(std::string_view text) {
  const std::string low = text::to_lower_ascii(text);
  auto any = [&](std::initializer_list<std::string_view> parts) {
    return std::ranges::any_of(parts, [&](std::string_view p) { return contains(low, p); });
  };
  if (any({"timed out", "timeout"}) || contains(text, "超时")) return "timeout";
  if (any({"reset", "broken pipe", "connection closed", "eof"})) return "reset";
  if (any({"dns", "resolve", "lookup"})) return "dns";
  if (any({"certificate", "tls", "ssl"})) return "tls";
  if (any({"refused"})) return "refused";
  if (any({"unreachable", "no route", "network is down"})) return "unreachable";
  // The bare word "connection" has to come after the narrower groups; tested earlier, it would
  // turn "connection refused" into "network".
  if (contains(text, "下载中断") || any({"error sending request", "connection"})) return "network";
  if (any({"no space"}) || contains(text, "空间不足")) return "nospace";
  return "";
}

// Picks the report code in order of certainty: the error's own code, then telling words in the
// text, then the stage it stopped in. None means that the failure is not reported, and create_vm
// then sends no event.
std::optional<CreateFailure> describe_create_failure(std::string_view error_text, std::string_view last_step) {
  CreateFailure f;
  f.stage = vm::clean_stage(last_step);
  const auto bar = error_text.find('|');
  // The part before the first "|" counts as a code only when it has 1 to 32 characters, all
  // capitals or "_". "PRECHECK|..." has one; a text without a bar, or with a digit in that part,
  // is read by its wording.
  const auto head = bar == std::string_view::npos ? std::string_view() : error_text.substr(0, bar);
  const bool coded = !head.empty() && head.size() <= 32 &&
                     std::ranges::all_of(head, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
  // Codes that only let the page word a sentence: the report reads those failures by their
  // text, as it read them before they had a code.
  static constexpr std::string_view kWordingCodes[] = {
      "HTTP_STATUS",  "SERVER_ERROR", "KEYRING",   "STATE_WRITE", "HASH_MISMATCH", "NO_VM",
      "SHARE_CREATE", "NEED_POWEROFF", "BUSY",     "OTHER_ACCOUNT", "HTTPS_ONLY"};
  // A wording code falls through to the text tests: "HASH_MISMATCH|..." in stage "image" ends as
  // IMAGE_HASH or IMAGE_DOWNLOAD, depending on what the text says.
  if (coded && std::ranges::find(kWordingCodes, head) == std::end(kWordingCodes)) {
    static constexpr std::string_view kUserCodes[] = {
        "NO_QUOTA",        "BAD_NAME",   "NO_IMAGE",    "CANCELLED",    "RUN_LIMIT",
        "NEED_VIRTUALBOX", "GATEWAY_UNREACHABLE", "VPN_FAILED", "VPN_TIMEOUT", "AGENT_TIMEOUT"};
    if (std::ranges::find(kUserCodes, head) != std::end(kUserCodes)) return std::nullopt;
    f.code = std::string(head);
  } else if (contains(error_text, "磁盘空间不足")) {
    // Tested before the stages, so a full disk during the image step is NO_DISK and not
    // IMAGE_DOWNLOAD.
    f.code = "NO_DISK";
  } else if (contains(error_text, "VBoxManage") &&
             (contains(error_text, "No such file") || contains(error_text, "cannot execute") ||
              contains(error_text, "找不到"))) {
    f.code = "VBOX_BROKEN";
  } else if (f.stage == "image") {
    const bool hash = contains(error_text, "SHA-256") || contains(error_text, "校验") ||
                      contains(text::to_lower_ascii(error_text), "sha256");
    f.code = hash ? "IMAGE_HASH" : "IMAGE_DOWNLOAD";
  } else if (contains(error_text, "取消了管理员授权")) {
    f.code = "VBOX_CANCELLED";
  } else if (f.stage == "pexil") {
    f.code = contains(error_text, "Visual C++") || contains(error_text, "VC++") ? "VBOX_VCREDIST" : "VBOX_INSTALL";
  } else if (f.stage == "import") {
    f.code = "IMPORT_FAILED";
  } else {
    f.code = "CREATE_FAILED";
  }
  f.agent_err = classify_error_text(error_text);
  auto exit = number_after(error_text, "安装程序返回 ");
  if (!exit) exit = number_after(error_text, "错误码 ");
  // Numbers outside 0 to 3,600,000 are dropped: -1 or 4,000,000 leaves f.exit empty, while the
  // code and the stage are still reported.
  if (exit && *exit >= 0 && *exit <= 3'600'000) f.exit = exit;
  return f;
}

// Wraps create_body with its bookkeeping: clears what an earlier run left, times the work, logs a
// failure and sends one event when diagnostics are on. The caller gets create_body's result
// unchanged, whatever became of the event.
rt::Task<Result<std::string>> Machines::create_vm(cmd::Ctx ctx, std::optional<std::string> name,
                                                  std::optional<std::string> plan_id,
                                                  std::optional<std::string> subscription_id,
                                                  bool allow_virtualbox_install) {
  // The step is cleared along with this because a failure event takes its stage from it; an old
  // step would name a stage this run never reached.
  ctx.begin_cancellable();
  *ctx.state.current_step.lock() = std::string();
  // submit_create_event reads these counts, and without the reset it could report the bytes of an
  // earlier creation.
  images_.reset_image_bytes();

  std::string plan = plan_id.value_or("");
  std::string subscription = subscription_id.value_or("");
  const auto started = clock().now();
  auto r = co_await create_body(ctx, std::move(name), std::move(plan), std::move(subscription),
                                allow_virtualbox_install);
  if (!r) log::error("create", r.error().chain());
  if (diag::diag_enabled()) {
    // Cut to whole seconds: 90.7 s is reported as 90.
    const auto secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(clock().now() - started).count());
    if (r) {
      auto e = diag::new_event("create_ok", "CREATE_OK");
      e.secs = secs;
      auto sub = submit_create_event(std::move(e));
      co_await std::move(sub);
    } else if (auto f = describe_create_failure(r.error().chain(), std::exchange(*ctx.state.current_step.lock(), std::string()))) {
      auto e = diag::new_event("start_fail", f->code);
      e.secs = secs;
      e.stage = f->stage;
      e.agent_err = f->agent_err;
      if (f->exit) e.timing["exit"] = *f->exit;
      auto sub = submit_create_event(std::move(e));
      co_await std::move(sub);
    }
  }
  co_return r;
}

rt::Task<void> Machines::submit_create_event(diag::Event e) {
  constexpr std::uint64_t kMiB = 1048576;
  // A total of 0 leaves both sizes out of the event. Otherwise bytes become whole MiB, rounded
  // down: 150,000,000 gives 143.
  if (const auto bytes = images_.image_bytes(); bytes.total != 0) {
    e.timing["dl_mb"] = static_cast<std::int64_t>(bytes.done / kMiB);
    e.timing["total_mb"] = static_cast<std::int64_t>(bytes.total / kMiB);
  }
  // Pushed before the session is asked for, so being signed out stops only the upload, not the
  // recording of the event.
  diag_.push_event(std::move(e));
  // The upload runs on without the command; it holds the session, not the application state.
  auto s = co_await api_.current_session();
  if (s) rt::spawn(diag_.upload(std::move(*s)));
  co_return;
}

}  // namespace pexil::vm
