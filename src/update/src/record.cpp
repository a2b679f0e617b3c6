/*
 * Carries an update's state from one run of the client to the next, words the outcome of the
 * installation step for the user, and compares version numbers. The installer launch stores a
 * pending entry in a small JSON file before handing over, and the next start reads it back,
 * compares its target version with the running one and drops it. Reading never fails outwardly: a
 * file that is absent or malformed gives an empty record, so callers need no error path.
 */
#include <fmt/format.h>

#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"
#include "pexil/update/autoupdate.hpp"

namespace pexil::update {

namespace {

// Looks at the top level only. parse_update_record lets a later key overwrite an earlier one, so
// without this test a repeated key would silently win.
bool has_duplicate_keys(const json::Node& n) {
  for (std::size_t i = 0; i < n.keys.size(); ++i)
    for (std::size_t j = i + 1; j < n.keys.size(); ++j)
      if (n.keys[i] == n.keys[j]) return true;
  return false;
}

}  // namespace

std::filesystem::path update_record_path() { return app::data_dir() / "update-status.json"; }

std::filesystem::path hand_over_record_path() { return app::data_dir() / "update-install.txt"; }

// The order of the tests decides the answer: a time-out first, then the package manager's own log,
// then what the step said, then bare exit codes. An empty result means there is nothing to tell,
// and update_bookkeeping then logs no reason.
std::string hand_over_failure_text(const platform::HandOverRecord& record) {
  if (record.gave_up_after) {
    const auto secs = record.gave_up_after->count();
    // 600 seconds reads as 10 minutes, while 90 is not a whole number of minutes and stays 90
    // seconds.
    const std::string within = secs % 60 == 0 ? fmt::format("{} 分钟内", secs / 60) : fmt::format("{} 秒内", secs);
    if (record.log)
      return fmt::format("软件包管理器 {}没有装完，它会在后台继续装完（安装日志：{}）", within, record.log->string());
    return fmt::format("{}没有完成管理员授权", within);
  }
  if (record.log && record.exit_code && *record.exit_code != 0) {
    auto log = platform::read_install_log(*record.log);
    const std::string why = log && !log->detail.empty() ? log->detail : fmt::format("apt-get 退出码 {}", *record.exit_code);
    return fmt::format("{}（安装日志：{}）", why, record.log->string());
  }
  if (!record.said.empty()) {
    const std::string changed = std::string(platform::kPackageChanged) + "|";
    return record.said.starts_with(changed) ? record.said.substr(changed.size()) : record.said;
  }
  // Must come before the general non-zero test, which would otherwise report a declined
  // authorisation as a step that did not run.
  if (record.exit_code && platform::elevation_declined(*record.exit_code)) return "你取消了管理员授权";
  if (record.exit_code && *record.exit_code != 0) return fmt::format("管理员权限下的安装步骤没有运行起来（退出码 {}）", *record.exit_code);
  return "";
}

// One value of the wrong type discards the whole record, not just that field; unknown keys are
// skipped.
UpdateRecord parse_update_record(std::string_view text) {
  auto node = json::parse_node(text);
  if (!node || node->kind != json::Node::Object || has_duplicate_keys(*node)) return {};
  UpdateRecord r;
  for (std::size_t k = 0; k < node->keys.size(); ++k) {
    const auto& v = node->items[k];
    if (node->keys[k] == "pending") {
      if (v.kind == json::Node::Null) continue;
      if (v.kind != json::Node::Array || v.items.size() != 3 || v.items[0].kind != json::Node::String ||
          v.items[1].kind != json::Node::String || v.items[2].kind != json::Node::Bool)
        return {};
      r.pending = PendingUpdate{v.items[0].s, v.items[1].s, v.items[2].b};
    } else if (node->keys[k] == "silent_failed") {
      if (v.kind != json::Node::String) return {};
      r.silent_failed = v.s;
    }
  }
  return r;
}

UpdateRecord read_update_record() {
  auto text = fs::read_file(update_record_path());
  if (!text) return {};
  return parse_update_record(*text);
}

std::string update_record_text(const UpdateRecord& r) {
  json::Value v = json::Value::object();
  // The array is positional (from, to, automatic), and parse_update_record checks exactly this
  // order and length.
  if (r.pending) v["pending"] = json::Value::array({r.pending->from, r.pending->to, r.pending->automatic});
  else v["pending"] = nullptr;
  v["silent_failed"] = r.silent_failed;
  return json::pretty(v);
}

void write_update_record(const UpdateRecord& r) {
  (void)fs::create_dirs(app::data_dir());
  auto w = fs::write_atomic(update_record_path(), update_record_text(r));
  if (!w) log::warn("update", "写入更新记录失败：" + w.error().chain());
}

// Reads leading digits of each dotted piece: "v1.10.3-beta" gives 1, 10, 3. A piece without
// leading digits counts as 0, so the result always has at least one element.
std::vector<std::uint64_t> parse_version(std::string_view v) {
  v = text::trim_unicode(v);
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::vector<std::uint64_t> out;
  for (;;) {
    auto dot = v.find('.');
    auto piece = v.substr(0, dot);
    std::uint64_t n = 0;
    bool overflow = false;
    for (char ch : piece) {
      if (ch < '0' || ch > '9') break;
      auto d = static_cast<std::uint64_t>(ch - '0');
      // Tested before multiplying, because unsigned arithmetic would wrap round unnoticed; an
      // overflowing piece becomes 0.
      if (n > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      n = n * 10 + d;
    }
    out.push_back(overflow ? 0 : n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

bool is_newer_than_running(std::string_view version) { return is_newer(version, kRunningVersion); }

bool is_newer(std::string_view version, std::string_view than) {
  auto a = parse_version(version);
  auto b = parse_version(than);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    auto x = i < a.size() ? a[i] : 0;
    auto y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace pexil::update
