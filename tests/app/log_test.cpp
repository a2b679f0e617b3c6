/*
 * Tests the log's ring, file, events and rotation, the get_logs command, progress reports, failure
 * texts and the cancel flag. The log belongs to the whole process, so its sink, file and ring
 * carry over from one test to the next. The command tests build the core with its updater, bind it
 * to a registry and run commands by name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../support/fake_handle.hpp"
#include "pexil/app/app_state.hpp"
#include "../support/command.hpp"
#include "../support/backbone.hpp"
#include "pexil/lib/core.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

using namespace pexil;
namespace stdfs = std::filesystem;

namespace {
// The log's file in this test's data folder, as the client's entry point names it.
stdfs::path open_log_file() {
  auto path = app::data_dir() / "logs" / "pexil.log";
  stdfs::create_directories(path.parent_path());
  log::set_file(path);
  return path;
}
}  // namespace

// Runs first: the sink can be set once per process.
TEST(Log, RingFileEventsAndGetLogs) {
  log::ring().clear();
  const auto path = open_log_file();
  log::info("app", "before handle");
  static pexil::test::FakeHandle h;  // the log keeps the handle for the rest of the process
  log::set_sink(app::log_events(h));
  log::warn("vm", "after  handle");
  auto ev = h.take();
  // The first line was logged before the sink was set, so it gives no event. The double space in
  // the second is reduced to one.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "log");
  EXPECT_EQ(ev[0].payload["msg"], "after handle");
  EXPECT_EQ(ev[0].payload["level"], "WARN");
  EXPECT_EQ(ev[0].payload["ts"].get<std::string>().size(), 8u);

  auto file = pexil::fs::read_file(path);
  ASSERT_TRUE(file);
  // Level and area are padded to five and six characters, which keeps the messages in one column.
  EXPECT_NE(file->find(" INFO  app    before handle\n"), std::string::npos);
  EXPECT_NE(file->find(" WARN  vm     after handle\n"), std::string::npos);

  for (int k = 0; k < 600; ++k) log::info("task", "n" + std::to_string(k));
  auto all = log::recent(10000);
  // The ring holds 500 lines: of n0 to n599 the oldest hundred are gone, so n100 comes first,
  // however many are asked for.
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().msg, "n100");
  EXPECT_EQ(all.back().msg, "n599");

  cmd::Registry registry;
  pexil::test::Backbone backbone;
  // Each object is declared after those passed to it, and so is destroyed before them.
  update::SignatureCheck releases(backbone.api);
  app::AppState state;
  virtualbox::Hypervisor vbox;
  update::Updater updater(backbone.store, backbone.api, releases, state, vbox);
  lib::Core core(h, updater);
  core.bind(registry);
  auto* body = registry.find("get_logs");
  ASSERT_TRUE(body && body->sync);
  app::AppState st;
  auto rows = [&](json::Value args) {
    return pexil::test::run_command(registry, st, h, "get_logs", std::move(args)).value();
  };
  // A missing limit and a null one both mean 200, while 0 is taken literally.
  EXPECT_EQ(rows(json::Value::object()).size(), 200u);
  EXPECT_EQ(rows({{"limit", nullptr}}).size(), 200u);
  EXPECT_EQ(rows({{"limit", 0}}).size(), 0u);
  auto three = rows({{"limit", 3}});
  ASSERT_EQ(three.size(), 3u);
  // The newest lines are returned, oldest first: n597, n598, n599.
  EXPECT_EQ(three[2]["msg"], "n599");
  // Members keep the order they were added in; sorted by name, "level" would come before "ts".
  EXPECT_EQ(three[0].begin().key(), "ts");

  // Progress reports: the event keeps the message as given, the log line is normalised.
  const cmd::Progress reports(&h, &st);
  reports.report("image", 42.5, "step  one");
  // JSON has no NaN, so it is sent as null, like a missing percentage.
  reports.report("image", std::nan(""), "x");
  reports.report("image", std::nullopt, "y");
  reports.sub("boot", "wait", "z");
  std::vector<json::Value> progress;
  for (auto& [name, p] : h.take())
    if (name == "progress") progress.push_back(p);
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[0]["pct"], 42.5);
  EXPECT_EQ(progress[0]["msg"], "step  one");
  EXPECT_TRUE(progress[1]["pct"].is_null());
  EXPECT_TRUE(progress[2]["pct"].is_null());
  EXPECT_EQ(progress[3]["sub"], "wait");
  // The sub-step report for "boot" leaves the current step alone.
  EXPECT_EQ(st.current_step.copy(), "image");
  // The oldest of the last four lines is the first report, so each of the four reports logged
  // exactly one line.
  EXPECT_EQ(log::recent(4).front().msg, "step one");
}

TEST(Log, FileRotatesPastTwoMiB) {
  const auto path = open_log_file();
  {
    // The inner block closes the stream, so all bytes are in the file before its size is checked.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << std::string(log::kRotateAbove, 'x');  // exactly 2 MiB: no rotation yet
  }
  log::rotate_if_large();
  EXPECT_FALSE(stdfs::exists(path.parent_path() / "pexil.old"));
  log::info("app", "one more line");  // now past 2 MiB: rotated while running
  EXPECT_TRUE(stdfs::exists(path.parent_path() / "pexil.old"));
  // The log may be absent after rotation or already begun anew; a missing file counts as 0 bytes.
  EXPECT_LT(stdfs::exists(path) ? stdfs::file_size(path) : 0u, 1024u);
}

// The trimmed part before the colon selects the text, with case significant: "  exit_unreachable :
// timeout  " matches exit_unreachable. An unknown key shows the whole trimmed input, detail
// included, and blank input gives an empty text.
TEST(Progress, FailureTextsAndCancel) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"   ", ""},
      {"exit_unreachable", "已连上网关服务器，但出口线路不通，我们会尽快处理"},
      {"  exit_unreachable : timeout  ", "已连上网关服务器，但出口线路不通，我们会尽快处理"},
      {"singbox_failed", "虚拟机里的网络服务没能启动"},
      {"config_incomplete:x", "下发的网络配置不完整，重试一次；仍然不行请导出诊断信息"},
      {"gateway_unreachable", "连不上网关服务器，可能是本机网络不通，或线路暂时被干扰"},
      {"EXIT_UNREACHABLE", "网络出现未知错误（EXIT_UNREACHABLE）"},
      {" dns_broken: no answer ", "网络出现未知错误（dns_broken: no answer）"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::failure_text(c.in), c.out) << c.in;

  app::AppState st;
  pexil::test::FakeHandle h;
  cmd::Registry registry;
  pexil::test::Backbone backbone;
  update::SignatureCheck releases(backbone.api);
  virtualbox::Hypervisor vbox;
  update::Updater updater(backbone.store, backbone.api, releases, st, vbox);
  lib::Core core(h, updater);
  core.bind(registry);
  auto r = pexil::test::run_command(registry, st, h, "cancel_task");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  // The flag outlasts the command, so without the clearing below an old cancel would still be set
  // when the next operation starts.
  EXPECT_TRUE(st.cancel.load());
  cmd::Ctx::of(st, h).begin_cancellable();  // a long operation clears it at its start
  EXPECT_FALSE(st.cancel.load());
}
