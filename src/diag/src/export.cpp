// The diagnostics export: a plain-text report of the client, the machines, the environment
// check and the newest log lines, saved where the user says. It holds no secret of this
// client: every secret it knows of is replaced wherever it appears, values a machine wrote are
// cleaned like log words and cut, and the file is readable by this user only.
#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "diag_internal.hpp"
#include "pexil/api/session.hpp"
#include "pexil/api/service.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"
#include "pexil/base/version.hpp"
#include "pexil/diag/check.hpp"
#include "pexil/net/core_record.hpp"
#include "pexil/net/net.hpp"
#include "pexil/platform/folder_dialog.hpp"
#include "pexil/platform/launch.hpp"
#include "pexil/virtualbox/precheck.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::diag {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kValueMax = 200;
// Held values shorter than this once trimmed are not searched for. The limit also keeps empty
// strings, such as an unset alt_key, out of replace_secrets, whose loop would match an empty
// string at every position and never end.
constexpr std::size_t kShortestSecret = 4;
// Each key costs one guest_status call for each running machine, and they appear in the report in
// this order.
constexpr std::string_view kStatusKeys[] = {"agent", "vpn", "stage", "last_error", "leak_check", "image_version",
                                            "timing"};

// Formats the injectable clock's wall time in the local time zone. The result is empty when the
// conversion fails or when the text with its terminator does not fit the 64 bytes.
std::string local_time(const char* format) {
  const auto t = std::chrono::system_clock::to_time_t(clock().wall());
  struct tm tmv {};
  char buf[64] = {};
  if (!::localtime_r(&t, &tmv) || ::strftime(buf, sizeof buf, format, &tmv) == 0) return {};
  return buf;
}

// One line's worth of a value: valid UTF-8, control characters as spaces, at most `max`
// characters.
std::string one_line(std::string_view raw, std::size_t max = kValueMax) {
  const auto s = text::to_utf8_lossy(raw);
  std::string out;
  std::size_t n = 0;
  // i counts bytes and n counts characters, so a three-byte Chinese character uses up one of
  // `max`, and the cut never falls inside a sequence.
  for (std::size_t i = 0; i < s.size() && n < max;) {
    char32_t cp = 0;
    const auto len = text::decode_utf8(s, i, cp);
    // A length of 0 would leave i where it is and loop forever.
    if (len == 0) break;
    if (cp < 0x20 || cp == 0x7f) out.push_back(' ');
    else out.append(s, i, len);
    i += len;
    ++n;
  }
  return out;
}

// A value a machine wrote: cleaned as log words are (keys, long hex runs, UUIDs), then cut.
std::string machine_value(std::string_view raw) {
  // The words are views into `line`, which must outlive the loop.
  const std::string line = one_line(raw, 4 * kValueMax);
  std::string out;
  for (auto w : text::split_whitespace(line)) {
    if (!out.empty()) out.push_back(' ');
    out += log::redact(w);
  }
  // The cut to 200 comes after redaction, so a key that straddles the 200th character reaches
  // redact without being split there. Cutting first could leave a piece too short to be
  // recognised.
  return one_line(out);
}

std::string dash(std::string s) { return s.empty() ? std::string("-") : s; }

// Every secret this client holds for the signed-in account and its machines.
rt::Task<std::vector<std::string>> held_secrets(api::Service& api, net::Cores& cores, app::State st) {
  // Collects from three places, the credential store, the session in memory and the route cores'
  // records, because a value in use now can differ from the stored one.
  std::vector<std::string> out;
  auto add_tokens = [&out](const api::Tokens& t) {
    out.push_back(t.access_token);
    out.push_back(t.refresh_token);
  };
  std::vector<std::string> ids;
  for (const auto& vm : st.vms) ids.push_back(vm.id);
  // Reading the store may block, so it runs as a blocking job. The job owns copies of the email
  // and the ids and shares nothing with this coroutine.
  auto read_store = [email = st.email, ids = std::move(ids)] {
    std::vector<std::string> found;
    if (auto s = api::read_credential("session")) {
      // The stored text goes in whole, and its two tokens separately as well, since either token
      // may appear in the report without the text around it.
      found.push_back(*s);
      if (auto t = api::parse_tokens(*s)) {
        found.push_back(t->access_token);
        found.push_back(t->refresh_token);
      }
    }
    for (const auto& id : ids) {
      if (auto cred = api::read_credential(fmt::format("credential:{}:{}", email, id))) {
        found.push_back(*cred);
        // The password and the inbound key are computed from the credential, so searching for the
        // credential alone would not find them.
        found.push_back(app::vm_ssh_password(*cred));
        found.push_back(net::core_inbound_key(*cred));
      }
      if (auto relay = api::read_credential(fmt::format("relay:{}:{}", email, id))) found.push_back(*relay);
    }
    return found;
  };
  auto stored = co_await rt::blocking(std::move(read_store));
  out.insert(out.end(), stored.begin(), stored.end());
  for (const auto& vm : st.vms) out.push_back(vm.alt_key);

  std::shared_ptr<api::ApiSession> session;
  {
    // The slot is locked just long enough to copy the pointer. It is released at the end of this
    // block, before the wait for the token lock, so the two locks are never held together.
    auto slot = co_await api.session_slot().lock();
    session = *slot;
  }
  if (session) {
    auto tokens = co_await session->tokens.lock();
    // A session may exist without tokens, hence the check before the double dereference.
    if (*tokens) add_tokens(**tokens);
  }
  {
    auto records = cores.records();
    const auto held = co_await std::move(records);
    for (const auto& rec : held) {
      const auto& p = rec->params;
      out.insert(out.end(), {rec->controller_secret, p.core_key, p.uuid});
      if (p.relay) out.push_back(p.relay->password);
      if (p.alt) out.push_back(p.alt->key);
      if (p.airport && p.airport->air_ss) out.push_back(p.airport->air_ss->password);
    }
  }
  std::erase_if(out, [](const std::string& s) { return text::trim(s).size() < kShortestSecret; });
  // Longer first, so that a secret containing another is replaced whole.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // unique removes neighbours only, and the order is by length alone, so equal strings may stay
  // apart. replace_secrets accepts repeats.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  co_return out;
}

void replace_secrets(std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // The search resumes behind the inserted marker, so a secret that happens to occur in the
    // marker's own text cannot match there again and again.
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + log::kMarker.size()))
      text.replace(at, s.size(), log::kMarker);
  }
}

}  // namespace

// Builds the whole text in memory from one snapshot of the state, then replaces secrets in a
// single pass over it. Anything added must go in before that pass, or it is not covered. A step
// that fails leaves a blank or a missing section instead of ending the report.
rt::Task<std::string> Diagnostics::diagnostics_report() {
  const app::State st = store_.state();
  std::string r;
  auto line = [&r](std::string_view l) {
    r += l;
    r += '\n';
  };
  line(fmt::format("PEXIL 诊断信息  {}", local_time("%Y-%m-%d %H:%M:%S")));
  line(fmt::format("程序版本 {}  系统版本 {}", build::kVersion, dash(one_line(st.image_version))));
  line(fmt::format("账号 {}  服务器 {}", one_line(st.email), one_line(st.server_url)));
  auto id_job = [] { return app::read_install_id(); };
  const auto install_id = co_await rt::blocking(std::move(id_job));
  line(fmt::format("安装 ID {}", install_id));

  if (vbox_.installed()) {
    auto vq = vbox_.version();
    auto version = co_await std::move(vq);
    line(fmt::format("VirtualBox {}", version ? one_line(*version, 64) : std::string()));
    auto rq = vbox_.running();
    auto running = co_await std::move(rq);
    // When the list of running machines cannot be read, it counts as empty: each machine is then
    // shown as not running and its guest status is skipped.
    const auto names = running ? *running : std::vector<std::string>{};
    for (const auto& vm : st.vms) {
      // Matched on vm.machine, the name VirtualBox knows, and not on vm.name, which is just
      // displayed.
      const bool on = std::find(names.begin(), names.end(), vm.machine) != names.end();
      auto eq = vbox_.engine(vm.machine);
      const auto engine = co_await std::move(eq);
      line(fmt::format("虚拟机 {}（{}）{}  引擎 {}", one_line(vm.name), one_line(vm.machine), on ? "运行中" : "未运行",
                       engine));
      line(fmt::format("    虚拟机 ID {}  创建时选的订阅 {}", dash(one_line(vm.device_id)),
                       dash(one_line(vm.subscription_id))));
      // The status values come from the guest, so a machine that is not running is not asked.
      if (!on) continue;
      std::string status = "   ";
      for (auto key : kStatusKeys) {
        auto gq = guest_status(vm.machine, std::string(key));
        const auto value = co_await std::move(gq);
        status += fmt::format(" {}={}", key, dash(machine_value(value)));
      }
      line(status);
    }
  } else {
    line("未检测到 VirtualBox");
  }

  auto cq = virtualbox::precheck::run_checks(vbox_);
  auto checks = co_await std::move(cq);
  if (checks)
    for (const auto& c : checks->checks)
      line(fmt::format("[{}] {} {}", one_line(c.level), one_line(c.label), one_line(c.detail)));

  line("");
  line("—— 运行日志（最近 500 条）——");
  for (const auto& e : log::recent(log::kRingSize)) line(log::file_line(e.ts, e));

  // Secrets are gathered after the slow checks above, so tokens renewed while the report was being
  // built are included. Passing the same snapshot covers the same machines that the report lists.
  auto sq = held_secrets(api_, net_.cores(), st);
  const auto secrets = co_await std::move(sq);
  replace_secrets(r, secrets);
  co_return r;
}

// The reply is the saved path, null when the user cancels the dialog, or an error when the folder
// or the file cannot be written. The report is complete before the dialog opens, so it shows the
// state at the time of the request, however long the user takes to choose.
rt::Task<Result<json::Value>> Diagnostics::export_diagnostics() {
  auto rq = diagnostics_report();
  auto report = co_await std::move(rq);
  const auto folder = app::data_dir() / "diagnostics";
  const auto name = fmt::format("pexil-diag-{}.txt", local_time("%Y%m%d-%H%M%S"));
  // Creating the folder, waiting on the dialog and writing the file all block, so they share one
  // blocking job that owns its copies and the report.
  auto job = [folder, name, report = std::move(report)]() -> Result<std::optional<stdfs::path>> {
    if (auto made = fs::create_dirs(folder); !made) return fail(made.error());
    stdfs::path target = folder / name;
    // Three outcomes: a dialog that fails to open falls back to the default path in the data
    // folder, a cancelled one returns an empty optional and writes nothing, and a chosen path
    // replaces the default. Without a picker the default is used directly.
    if (platform::has_save_picker()) {
      auto chosen = platform::pick_save_path("导出诊断信息", folder.string(), name);
      if (!chosen) log::warn("diag", "保存对话框打不开，诊断信息存到数据目录：" + chosen.error().chain());
      else if (!*chosen) return std::optional<stdfs::path>();
      else target = **chosen;
    }
    if (auto w = fs::write_atomic(target, report); !w) return fail(w.error());
    return std::optional<stdfs::path>(target);
  };
  auto saved = co_await rt::blocking(std::move(job));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // The outer result was the error case; an empty inner optional means cancelled.
  if (!*saved) co_return json::Value(nullptr);
  (void)platform::reveal_file(**saved);
  // Showing the file in its folder is best effort: its result is ignored, since the export has
  // already succeeded.
  co_return json::Value((*saved)->string());
}

}  // namespace pexil::diag
