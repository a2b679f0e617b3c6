// The connection check's verdicts as a table, its reductions of outside text, the latency
// figures and the segment a failure is localised to, and the export with planted secrets.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "api/api_fixture.hpp"
#include "net/handed.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"
#include "pexil/diag/check.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/net/routes.hpp"
#include "pexil/platform/folder_dialog.hpp"
#include "support/loopback.hpp"
#include "support/recorded_opener.hpp"

namespace pexil::diag {
namespace {

using json::Value;
namespace stdfs = std::filesystem;

// Flattens the items into one string of "id:level/hint " entries in array order, so a single
// comparison covers which items exist, their order, level and hint. An item without a hint still
// keeps its slash and trailing space, as in "vm:ok/ ", so an expected string must end with a space
// too. The data member is left out and has to be checked separately.
std::string verdicts(const Value& items) {
  std::string out;
  for (const auto& i : items)
    out += i["id"].get<std::string>() + ":" + i["level"].get<std::string>() + "/" + i["hint"].get<std::string>() + " ";
  return out;
}

// The healthy baseline that the verdict cases start from. Fields not set here keep their defaults,
// and with those the agent item comes out ok. Changing a value here shifts the expected text of
// many cases at once.
CheckFacts running_up() {
  CheckFacts f;
  f.running = true;
  // The forwarder must hold a value before its port is written through the arrow. Its counters
  // stay at zero, which the exact dump in the table test relies on.
  f.forwarder = net::ForwarderInfo{};
  f.forwarder->port = 4100;
  // Two fields describe the gateway because two outcomes differ: not probed drops the gateway item
  // altogether, while probed without a time reports fail/gateway_down.
  f.gateway_probed = true;
  f.gateway_ms = 20;
  f.vpn = "up";
  f.exit_ip = "203.0.113.5";
  f.country = "JP";
  return f;
}

// Each case changes the healthy facts and states the item list and the overall level. The overall
// level is the worst one present: a VPN at warn with an exit at fail gives fail. A machine that
// isn't running yields the vm item alone, so nothing is said about parts that depend on it.
TEST(CheckVerdicts, Table) {
  struct Case {
    const char* what;
    std::function<void(CheckFacts&)> change;
    std::string want;
    std::string overall;
  };
  const Case cases[] = {
      {"all well", [](CheckFacts&) {},
       "vm:ok/ forwarder:ok/ gateway:ok/ vpn:ok/ exit:ok/ agent:ok/ ", "ok"},
      {"not running", [](CheckFacts& f) { f.running = false; }, "vm:fail/start_vm ", "fail"},
      {"no forwarder", [](CheckFacts& f) { f.forwarder.reset(); },
       "vm:ok/ forwarder:fail/reconnect gateway:ok/ vpn:ok/ exit:ok/ agent:ok/ ", "fail"},
      {"forwarder failing all it accepts",
       [](CheckFacts& f) {
         // All 3 accepted connections failed, which warns. The next case has 2 failures out of 3
         // and stays ok, so some failures alone don't raise a warning.
         f.forwarder->accepted = 3;
         f.forwarder->failed = 3;
       },
       "vm:ok/ forwarder:warn/fwd_failures gateway:ok/ vpn:ok/ exit:ok/ agent:ok/ ", "warn"},
      {"fewer failures than accepted",
       [](CheckFacts& f) {
         f.forwarder->accepted = 3;
         f.forwarder->failed = 2;
       },
       "vm:ok/ forwarder:ok/ gateway:ok/ vpn:ok/ exit:ok/ agent:ok/ ", "ok"},
      {"relaying now",
       [](CheckFacts& f) {
         // One active connection outweighs the counters: even 9 failures against 3 accepted stay
         // ok while something is being relayed.
         f.forwarder->active = 1;
         f.forwarder->accepted = 3;
         f.forwarder->failed = 9;
       },
       "vm:ok/ forwarder:ok/ gateway:ok/ vpn:ok/ exit:ok/ agent:ok/ ", "ok"},
      {"gateway 499 ms", [](CheckFacts& f) { f.gateway_ms = 499; },
       "vm:ok/ forwarder:ok/ gateway:ok/ vpn:ok/ exit:ok/ agent:ok/ ", "ok"},
      {"gateway slow", [](CheckFacts& f) { f.gateway_ms = 500; },
       "vm:ok/ forwarder:ok/ gateway:warn/gateway_slow vpn:ok/ exit:ok/ agent:ok/ ", "warn"},
      {"gateway down", [](CheckFacts& f) { f.gateway_ms.reset(); },
       "vm:ok/ forwarder:ok/ gateway:fail/gateway_down vpn:ok/ exit:ok/ agent:ok/ ", "fail"},
      {"no upstream to probe", [](CheckFacts& f) { f.gateway_probed = false; },
       "vm:ok/ forwarder:ok/ vpn:ok/ exit:ok/ agent:ok/ ", "ok"},
      {"vpn up with spaces", [](CheckFacts& f) { f.vpn = "  up \n"; },
       "vm:ok/ forwarder:ok/ gateway:ok/ vpn:ok/ exit:ok/ agent:ok/ ", "ok"},
      {"vpn Up", [](CheckFacts& f) { f.vpn = "Up"; },
       "vm:ok/ forwarder:ok/ gateway:ok/ vpn:warn/agent_silent exit:ok/ agent:ok/ ", "warn"},
      {"vpn connecting, no exit",
       [](CheckFacts& f) {
         f.vpn = "connecting";
         // A blank address counts as no address. With the VPN still connecting this is a failure,
         // whereas an empty address with the VPN up is only warn/exit_pending, as a later case
         // shows.
         f.exit_ip = " ";
       },
       "vm:ok/ forwarder:ok/ gateway:ok/ vpn:warn/wait_vpn exit:fail/reconnect agent:ok/ ", "fail"},
      {"vpn down", [](CheckFacts& f) { f.vpn = "down"; },
       "vm:ok/ forwarder:ok/ gateway:ok/ vpn:fail/reconnect exit:ok/ agent:ok/ ", "fail"},
      {"exit pending", [](CheckFacts& f) { f.exit_ip = ""; },
       "vm:ok/ forwarder:ok/ gateway:ok/ vpn:ok/ exit:warn/exit_pending agent:ok/ ", "warn"},
      {"agent: gateway unreachable", [](CheckFacts& f) { f.last_error = "gateway_unreachable: no route"; },
       "vm:ok/ forwarder:ok/ gateway:ok/ vpn:ok/ exit:ok/ agent:fail/gateway_down ", "fail"},
      {"agent: capitals dropped", [](CheckFacts& f) { f.last_error = "Gateway_Unreachable: x"; },
       "vm:ok/ forwarder:ok/ gateway:ok/ vpn:ok/ exit:ok/ agent:fail/export_diag ", "fail"},
      {"agent: exit", [](CheckFacts& f) { f.last_error = "exit_unreachable"; },
       "vm:ok/ forwarder:ok/ gateway:ok/ vpn:ok/ exit:ok/ agent:fail/exit_down ", "fail"},
      {"agent: core", [](CheckFacts& f) { f.last_error = "singbox_failed: exit 1"; },
       "vm:ok/ forwarder:ok/ gateway:ok/ vpn:ok/ exit:ok/ agent:fail/reconnect ", "fail"},
      {"agent: config", [](CheckFacts& f) { f.last_error = "config_incomplete"; },
       "vm:ok/ forwarder:ok/ gateway:ok/ vpn:ok/ exit:ok/ agent:fail/reconnect ", "fail"},
  };
  for (const auto& c : cases) {
    // Fresh facts for each case, so one case's change can't carry over into the next.
    auto f = running_up();
    c.change(f);
    const auto items = check_items(f);
    EXPECT_EQ(verdicts(items), c.want) << c.what;
    EXPECT_EQ(overall_of(items), c.overall) << c.what;
    // Items with nothing to add must still carry an object, not null or a missing member, so a
    // reader can look into data without checking it first.
    for (const auto& i : items) EXPECT_TRUE(i["data"].is_object()) << c.what;
  }
  auto f = running_up();
  f.exit_ip = "";
  const auto items = check_items(f);
  // Items are picked by position: vm, forwarder, gateway, vpn, exit, agent. Index 4 is the exit
  // only because the baseline has the gateway probed. The empty address is omitted from the data,
  // while the country stays.
  EXPECT_EQ(json::dump(items[4]["data"]), R"({"country":"JP"})");
  EXPECT_EQ(json::dump(items[1]["data"]), R"({"port":4100,"active":0,"accepted":0,"failed":0,"rejected":0})");
  // Default facts describe a machine that isn't running, so item 0 is the failed vm item. These
  // comparisons are on dumped text, so member order counts as well.
  EXPECT_EQ(json::dump(check_items(CheckFacts{})[0]), R"({"id":"vm","level":"fail","hint":"start_vm","data":{}})");
}

TEST(CheckVerdicts, ReductionsOfOutsideText) {
  // An agent code is cut to 32 characters, here from 40.
  EXPECT_EQ(agent_code(std::string(40, 'a')), std::string(32, 'a'));
  EXPECT_EQ(report_stage("check-exit!7"), "check-exit");
  EXPECT_EQ(host_ip_of("203.0.113.7\n"), "203.0.113.7");
  // Characters that can't belong to an address are dropped one by one rather than the whole text
  // being rejected: of "<script>" only "c" is a hexadecimal digit, so only it remains.
  EXPECT_EQ(host_ip_of("<script>"), "c");
  // Lower-case letters are dropped, not raised, so "jp" leaves nothing. Upper-case text is cut to
  // two letters, so "JPN" becomes "JP".
  EXPECT_EQ(host_country_of("jp"), "");
  EXPECT_EQ(host_country_of("JPN"), "JP");
  EXPECT_EQ(url_host_of("https://api.example.test:8443/v1?x"), "api.example.test");
  EXPECT_EQ(url_host_of("api.example.test/v1"), "api.example.test");
  // The colons inside the brackets belong to the host and must not be taken for the start of a
  // port. The brackets are kept, and the port goes even with its plus sign.
  EXPECT_EQ(url_host_of("https://[::1]:+443/"), "[::1]");
}

TEST(Latency, SamplesAndSegments) {
  // A fixed clock makes the age limit exact: a sample 600,000 ms old still counts, and one of
  // 600,001 ms doesn't.
  const std::uint64_t now = 1'800'000'000'000;
  auto reply = [](Value samples) { return Value{{"supported", true}, {"samples", std::move(samples)}}; };
  struct Case {
    const char* what;
    Value reply;
    const char* seg;
  };
  const Case cases[] = {
      {"exactly ten minutes old, null", reply(Value::array({Value{{"t", now - 600'000}, {"gateway_exit_ms", nullptr}}})),
       "exit"},
      {"one ms older", reply(Value::array({Value{{"t", now - 600'001}, {"gateway_exit_ms", nullptr}}})), "after_entry"},
      {"in the future", reply(Value::array({Value{{"t", now + 5}, {"gateway_exit_ms", nullptr}}})), "exit"},
      {"missing is not null", reply(Value::array({Value{{"t", now}}})), "after_entry"},
      {"equal times: the last decides",
       reply(Value::array({Value{{"t", now}, {"gateway_exit_ms", nullptr}}, Value{{"t", now}, {"gateway_exit_ms", 40}}})),
       "after_entry"},
      {"unsupported", Value{{"supported", false}, {"samples", Value::array()}}, "after_entry"},
      {"no samples", Value{{"supported", true}}, "after_entry"},
      {"empty samples", reply(Value::array()), "after_entry"},
      {"bad t skipped", reply(Value::array({Value{{"t", -1}, {"gateway_exit_ms", nullptr}}, Value{{"t", "x"}}})),
       "after_entry"},
  };
  // The answer is "exit" only where a sample that counts has an explicit null for gateway_exit_ms.
  // An absent member, a measured figure or no usable sample all fall back to "after_entry".
  for (const auto& c : cases) EXPECT_EQ(segment_from_samples(c.reply, now), c.seg) << c.what;
  // A code without a label of its own gets the generic "unknown" text instead of an error.
  EXPECT_EQ(failure_segment("HOST"), "未知");
  EXPECT_EQ(failure_segment("exit"), "网关到出口不通");

  // The front end's copy keeps only the figures of well-formed samples.
  const auto got = gateway_exit_reply(
      reply(Value::array({Value{{"t", 5u}, {"gateway_exit_ms", 12}, {"exit_target_ms", 80}, {"extra", "x"}},
                          Value{{"t", "bad"}}, Value{{"t", 6u}}})));
  // The sample with a text time is dropped and the extra member is removed. The sample at 6 is
  // kept, with its absent figures filled in as null. That erases the difference between missing
  // and null which segment_from_samples depends on, so the segment has to be judged from the raw
  // reply, not from this copy.
  EXPECT_EQ(json::dump(got),
            R"({"supported":true,"samples":[{"t":5,"gateway_exit_ms":12,"exit_target_ms":80},{"t":6,"gateway_exit_ms":null,"exit_target_ms":null}]})");
  // Only a boolean counts as support: the text "yes" becomes false, and no samples member is
  // added.
  EXPECT_EQ(json::dump(gateway_exit_reply(Value{{"supported", "yes"}})), R"({"supported":false})");
}

// Builds Diagnostics on a network and hypervisor handed over by the test, over the store and
// service of the API fixture. Both objects are created in SetUp because their arguments come from
// the base fixture, which must be set up first.
class Measure : public test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Log lines of earlier tests would otherwise end up in the exported report.
    log::ring().clear();
    routes = std::make_unique<test::HandedNet>(machine_store(), service(), app);
    diag.emplace(machine_store(), service(), routes->net, routes->vbox);
  }
  void TearDown() override {
    // Reverse order of construction: diag was given parts of routes, so it goes first, and the
    // base fixture that supplied the store and service goes last.
    diag.reset();
    routes.reset();
    ApiTest::TearDown();
  }
  // Replaces the whole saved state with one machine, m1, so a test can call it again to change the
  // upstreams. The email and id form part of the credential names in the export test, and alt_key
  // is one of the secrets planted there, so these texts must stay in step.
  void save_vm(std::vector<std::string> upstreams) {
    app::State s;
    s.email = "owner@example.test";
    app::VmEntry v;
    v.id = "m1";
    v.name = "甲";
    v.machine = "PEXIL-m1";
    v.fwd_upstreams = std::move(upstreams);
    v.alt_key = "alt-key-PLANTED-5f2b";
    s.vms.push_back(v);
    ASSERT_TRUE(test::put_state(machine_store(), s).has_value());
  }
  app::AppState app;
  std::unique_ptr<test::HandedNet> routes;
  std::optional<Diagnostics> diag;
};

TEST_F(Measure, EntryLatencyAgainstALoopbackGateway) {
  // The port is read back from the socket, and the test itself never accepts a connection or sends
  // a reply.
  const int gw = test::loopback_listener(64);
  save_vm({"127.0.0.1:" + std::to_string(test::port_of(gw))});
  const auto ms = rt::block_on(diag->vm_latency("m1"));
  ASSERT_TRUE(ms.is_number_unsigned()) << json::dump(ms);
  EXPECT_LE(ms.get<std::uint32_t>(), 9999u);
  ::close(gw);

  // A refused connection, an upstream that isn't an address and an unknown machine id all give
  // null, so a caller sees "no figure" rather than an error.
  const test::RefusingPort closed;
  const auto port = closed.port();
  save_vm({"127.0.0.1:" + std::to_string(port)});
  EXPECT_TRUE(rt::block_on(diag->vm_latency("m1")).is_null());
  save_vm({"not an entry"});
  EXPECT_TRUE(rt::block_on(diag->vm_latency("m1")).is_null());
  EXPECT_TRUE(rt::block_on(diag->vm_latency("no-such")).is_null());
  // Without a route core the whole route and the service's samples do not apply.
  EXPECT_EQ(json::dump(rt::block_on(diag->vm_full_latency("m1"))), R"({"supported":false})");
  EXPECT_EQ(json::dump(rt::block_on(diag->vm_gateway_exit_latency("m1"))), R"({"supported":false})");
  // Not localised without a route core.
  EXPECT_EQ(rt::block_on(diag->probe_segment("m1")), "");
}

TEST_F(Measure, ExportHoldsNoSecretTheClientHolds) {
  save_vm({"127.0.0.1:9"});
  const test::RecordedOpener opener(stdfs::path(data_dir) / "opened.jsonl");
  const std::string access = "acc-PLANTED-0b1c2d3e4f";
  const std::string refresh = "ref-PLANTED-9a8b7c6d5e";
  const std::string device = "dev-cred-PLANTED-77aa";
  const std::string relay = "relay-pass-PLANTED-31";
  ASSERT_TRUE(api::write_credential("session", json::dump(Value{{"access_token", access}, {"refresh_token", refresh},
                                                                {"expires_in", 3600}, {"issued_at", 1}}))
                  .has_value());
  ASSERT_TRUE(api::write_credential("credential:owner@example.test:m1", device).has_value());
  ASSERT_TRUE(api::write_credential("relay:owner@example.test:m1", relay).has_value());
  // The last three aren't written as credentials: two are derived from the device credential, and
  // the third sits in the machine's saved entry. The report must hide derived and stored values
  // alike.
  const std::vector<std::string> planted{access, refresh, device, relay, app::vm_ssh_password(device),
                                         net::core_inbound_key(device), "alt-key-PLANTED-5f2b"};
  // Secrets that reached the log in ways the log's own cleaning cannot know.
  for (const auto& s : planted) log::info("app", "值 " + s + " 结束");

  stdfs::path chosen = stdfs::path(data_dir) / "chosen" / "report.txt";
  stdfs::create_directories(chosen.parent_path());
  std::string asked_folder, asked_name;
  // The picker captures locals by reference, so it must be replaced before this test returns. It
  // answers with a path outside the suggested folder, which shows that the user's choice is used
  // and not the suggestion.
  platform::set_save_picker([&](const std::string&, const std::string& folder, const std::string& name,
                                const std::vector<platform::FileFilter>&) {
    asked_folder = folder;
    asked_name = name;
    return Result<std::optional<std::string>>(chosen.string());
  });
  const auto got = rt::block_on(diag->export_diagnostics());
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(got->get<std::string>(), chosen.string());
  EXPECT_EQ(asked_folder, (app::data_dir() / "diagnostics").string());
  EXPECT_TRUE(asked_name.starts_with("pexil-diag-") && asked_name.ends_with(".txt")) << asked_name;
  const auto text = pexil::fs::read_file(chosen).value_or("");
  EXPECT_TRUE(text.starts_with("PEXIL 诊断信息  ")) << text;
  EXPECT_NE(text.find("账号 owner@example.test"), std::string::npos);
  EXPECT_NE(text.find("—— 运行日志（最近 500 条）——"), std::string::npos);
  for (const auto& s : planted) EXPECT_EQ(text.find(s), std::string::npos) << s;
  // Finding the marker between the surrounding words proves that the log lines are in the report
  // with the secret replaced in place. Without this, the search above would also pass on a report
  // that had left those lines out.
  EXPECT_NE(text.find("值 " + std::string(log::kMarker) + " 结束"), std::string::npos) << text;
  // The saved report is shown in its folder.
  EXPECT_EQ(opener.opened(1), (std::vector<std::vector<std::string>>{{chosen.parent_path().string()}}));

  // Cancelled: nothing written, null returned.
  platform::set_save_picker([](const std::string&, const std::string&, const std::string&,
                               const std::vector<platform::FileFilter>&) {
    // A successful result holding an empty optional means the user cancelled, which is distinct
    // from a dialog that failed.
    return Result<std::optional<std::string>>(std::optional<std::string>());
  });
  // The first export left its report here. It has to go, or the check that a cancelled export
  // writes nothing would find the old file.
  stdfs::remove(chosen);
  const auto cancelled = rt::block_on(diag->export_diagnostics());
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_FALSE(stdfs::exists(chosen));
  platform::set_save_picker({});
  // Without a save dialog the report goes to the data folder.
  const auto fallback = rt::block_on(diag->export_diagnostics());
  ASSERT_TRUE(fallback);
  EXPECT_EQ(stdfs::path(fallback->get<std::string>()).parent_path(), app::data_dir() / "diagnostics");
  const auto shown = opener.opened(2);
  // Three exports ran but only two folders were opened, so the second entry belongs to the
  // fallback.
  ASSERT_EQ(shown.size(), 2u) << "a cancelled export shows nothing, a saved one its folder";
  EXPECT_EQ(shown[1], std::vector<std::string>{(app::data_dir() / "diagnostics").string()});
}

}  // namespace
}  // namespace pexil::diag
