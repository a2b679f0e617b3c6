/*
 * Checks the reply that the machine list builds by joining saved state, a simulated VirtualBox,
 * stored credentials and live facts from neighbouring services. Two plain tests cover the text and
 * version parsing underneath; the rest go through a fixture that owns one machine stack and one
 * in-memory credential store. A fixture test usually sets up simulator machines, saves a matching
 * state, requests the list and compares fields, VirtualBox call counts or the state written back.
 * The last two tests run list calls concurrently to pin down which calls may share a build and how
 * fresh their data must be.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "pexil/app/app_state.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/json.hpp"
#include "../net/net_fixtures.hpp"
#include "../support/command.hpp"
#include "../support/fake_handle.hpp"
#include "../support/loopback.hpp"
#include "../support/vbox_sim.hpp"
#include "../support/waits.hpp"
#include "machine_stack.hpp"
#include "pexil/api/session.hpp"
#include "pexil/images/delta.hpp"
#include "pexil/net/lantunnel.hpp"
#include "pexil/platform/credentials.hpp"
#include "pexil/vm/guest.hpp"
#include "pexil/vm/machine_list.hpp"

using namespace pexil;
using namespace pexil::test;
using namespace std::chrono_literals;

namespace {

// Has the form of a UUID, which the ssh login tests depend on. The same value feeds the expected
// ssh password and the route core's parameters, so all three must stay in step.
constexpr const char* kListCred = "3f2b8c1e-9d4a-4b6f-8e21-7c5d9a0b1e2f";

// The base fixture must be set up first, because the stack is built from its store and API. The
// credential store is installed process-wide by raw pointer to a member of this fixture, so it has
// to be detached before the fixture goes away.
class MachineList : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    stack = std::make_unique<MachineStack>(store(), api());
    platform::set_credential_store(&credentials);
    // Must follow the installation of the store above, so that the write lands in memory. A fatal
    // failure here also keeps the test body from running without its credentials.
    ASSERT_TRUE(api::write_credential("credential:me@example.com:aaaa0001", kListCred));
    // Present but not a UUID, so this machine shows what happens when a credential exists and
    // still cannot yield a login.
    ASSERT_TRUE(api::write_credential("credential:me@example.com:aaaa0002", "not-a-uuid"));
  }
  void TearDown() override {
    // The stack goes first, while the credential store its services may consult is still
    // installed.
    stack.reset();
    platform::set_credential_store(nullptr);
  }

  vm::Machines& box() { return stack->machines; }
  // Runs the coroutine to completion on the calling thread, so a test sees a finished reply and
  // any state change made before it returned.
  json::Value list() { return rt::block_on(box().list_vms()); }

  // Returns a reference into the reply. A temporary reply is fine within one expression, such as
  // view(list(), id)["name"], but anything kept longer must be copied or have its reply stored in
  // a variable.
  static const json::Value& view(const json::Value& reply, std::string_view id) {
    for (const auto& v : reply["vms"])
      if (v["id"] == id) return v;
    // Static so that the reference returned for an unknown id stays valid after the function ends.
    static const json::Value none;
    return none;
  }

  std::unique_ptr<MachineStack> stack;
  platform::MemoryCredentialStore credentials;
};

}  // namespace

TEST(StatusProperties, BothEnumerateFormats) {
  // The input mixes both output styles in one text, with CRLF and LF line ends and an indented
  // line. Lines lacking a timestamp, an equals sign or a closing quote are dropped without
  // spoiling their neighbours, as is the heading.
  auto props = virtualbox::parse_guest_properties(
      "Name: /pexil/status/vpn, value: up, timestamp: 1700000000000000000, flags: \r\n"
      "Name: /pexil/status/hostname, value: a, b, timestamp: 1, flags: TRANSIENT\n"
      "Name: /pexil/status/broken, value: no stamp\n"
      "/pexil/status/exit_ip        = '203.0.113.7' @ 2026-12-14T09:55:53.961876000Z [TRANSIENT]\n"
      "   /pexil/status/stage = 'vpn up' @ 2026-12-14T09:55:53.9Z\n"
      "/pexil/status/last_error = 'it's \"odd\"' @ 2026-12-14T09:55:53.9Z [TRANSIENT]\n"
      "Name: /pexil/status/image_version, value: a, timestamp: b, timestamp: 1, flags: \n"
      "/pexil/status/odd 'x'\n"
      "/pexil/status/open = 'no end\n"
      "Heading line\n\n");
  // Values may contain the text that delimits them. For image_version the value ends at the last
  // timestamp marker, so "a, timestamp: b, timestamp: 1" gives "a, timestamp: b"; likewise the
  // apostrophe inside "it's" does not end the quoted value.
  EXPECT_EQ(props, (std::map<std::string, std::string>{{"/pexil/status/vpn", "up"},
                                                       {"/pexil/status/hostname", "a, b"},
                                                       {"/pexil/status/exit_ip", "203.0.113.7"},
                                                       {"/pexil/status/stage", "vpn up"},
                                                       {"/pexil/status/last_error", "it's \"odd\""},
                                                       {"/pexil/status/image_version", "a, timestamp: b"}}));
  // The lookup takes the short name, while the map is keyed by the full /pexil/status/ path. A
  // missing key gives an empty string, so callers cannot tell it from an empty value.
  EXPECT_EQ(vm::status_value(props, "vpn"), "up");
  EXPECT_EQ(vm::status_value(props, "nothing"), "");
}

TEST(StatusProperties, SmallPieces) {
  // An IPv6 address needs brackets, since its own colons would otherwise run into the port
  // separator.
  EXPECT_EQ(net::format_host_port("fd00::5", 8080), "[fd00::5]:8080");
  EXPECT_EQ(net::format_host_port("192.168.1.10", 3306), "192.168.1.10:3306");
  EXPECT_EQ(vm::parse_version("2026.10.25"), (std::vector<std::uint32_t>{2026, 10, 25}));
  // Each dot-separated part counts by its leading digits: "25-beta" gives 25, and "x" has none and
  // gives 0. The suffix therefore adds a fourth component.
  EXPECT_EQ(vm::parse_version("2026.10.25-beta.x"), (std::vector<std::uint32_t>{2026, 10, 25, 0}));
  // 99999999999 exceeds the 32-bit maximum of 4294967295; such a part becomes 0 instead of
  // wrapping or clamping, and the parts after it are still read.
  EXPECT_EQ(vm::parse_version("99999999999.1"), (std::vector<std::uint32_t>{0, 1}));
  // Even empty text yields one component, so the result is not an empty vector.
  EXPECT_EQ(vm::parse_version(""), (std::vector<std::uint32_t>{0}));
  // Slash direction, doubled separators and a trailing separator do not matter, but letter case
  // does, as the next check shows even for Windows-style paths.
  EXPECT_TRUE(vm::same_share_path("C:\\Users\\me\\PEXIL-Shared\\", "C:/Users//me/PEXIL-Shared"));
  EXPECT_FALSE(vm::same_share_path("C:\\Users\\Me\\PEXIL-Shared", "C:\\Users\\me\\PEXIL-Shared"));
  EXPECT_EQ(images::version_core("2026.10.25+3"), "2026.10.25");
}

TEST_F(MachineList, ReplyShapesInBothFormats) {
  for (const char* format : {"new", "old"}) {
    SCOPED_TRACE(format);
    // Initialising again on each pass lets the same machine names be added for the second output
    // format.
    ctl({"init", "--enumerate-format", format, "--machine-folder", (root_dir() / "vms").string()});
    ctl({"add-machine", "PEXIL-aaaa0001", "--state", "running", "--prop", "/pexil/status/vpn=up", "--prop",
         "/pexil/status/exit_ip=203.0.113.7", "--prop", "/pexil/status/last_error=gateway_unreachable",
         "--prop", "/pexil/status/hostname=vm-one", "--prop", "/pexil/other=x"});
    ctl({"add-machine", "PEXIL-aaaa0002"});
    app::State s;
    s.email = "me@example.com";
    s.image_version = "2026.10.25";
    s.template_ready = true;
    // Names no machine in this state, which sets up the fallback checked below.
    s.selected = "deleted1";
    auto a = entry("aaaa0001", "一号", "PEXIL-aaaa0001");
    a.exit_country = "JP";
    a.exit_city = "Tokyo";
    // Differs from the exit_ip the guest reports, so the test can tell the two apart: the reported
    // address must come out as exit_ip and this one as assigned_ip.
    a.exit_ip = "198.51.100.1";
    a.device_id = "dev-1";
    a.data_disk = "/d/aaaa0001-data.vdi";
    // The default share folder under the home directory, hence share_custom is false for this
    // machine and true for the one using /srv/share.
    a.share_dir = (stdfs::path(std::getenv("HOME")) / "PEXIL-Shared").string();
    a.route_pref = "auto";
    // The unknown kind in the middle must be filtered out while the order of the others is kept.
    a.core_routes = {"reality", "bogus", "airport"};
    s.vms.push_back(a);
    auto b = entry("aaaa0002", "二号", "PEXIL-aaaa0002");
    b.share_dir = "/srv/share";
    b.route_pref = "exit-relay";
    b.hostx.enabled = false;
    s.vms.push_back(b);
    // Saved in the state but never added to the simulator, so its state is reported as "missing".
    s.vms.push_back(entry("aaaa0003", "三号", "PEXIL-aaaa0003"));
    save(s);
    // Comes after the setup so that the call counts at the end of the pass belong to the single
    // list request below.
    clear_calls();

    auto r = list();
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    // Comparing vectors checks the order of the keys as well as their presence, so adding,
    // removing or moving a reply field means updating this list.
    EXPECT_EQ(keys, (std::vector<std::string>{"vms", "selected", "running", "max_running", "virtualbox_found",
                                              "template_ready", "image_version"}));
    EXPECT_EQ(r["selected"], "aaaa0001");  // the deleted selection falls back to the first machine
    EXPECT_EQ(store().state().selected, "deleted1");  // and is not saved
    EXPECT_EQ(r["running"], 1);
    EXPECT_EQ(r["max_running"], 3);
    EXPECT_EQ(r["virtualbox_found"], true);
    EXPECT_EQ(r["template_ready"], true);
    EXPECT_EQ(r["image_version"], "2026.10.25");

    const auto& one = view(r, "aaaa0001");
    std::vector<std::string> vkeys;
    for (auto it = one.begin(); it != one.end(); ++it) vkeys.push_back(it.key());
    EXPECT_EQ(vkeys, (std::vector<std::string>{
                         "id", "name", "state", "vpn", "exit_ip", "exit_country", "exit_city", "assigned_ip",
                         "last_error", "last_error_text", "hostname", "share_dir", "share_custom", "image_version",
                         "has_data_disk", "device_id", "ssh_cmd", "ssh_pass", "lan", "hostx", "routes", "route",
                         "route_pin", "route_ok", "route_ms", "route_node", "unstable", "airport_gone"}));
    EXPECT_EQ(one["state"], "running");
    EXPECT_EQ(one["vpn"], "up");
    EXPECT_EQ(one["exit_ip"], "203.0.113.7");
    EXPECT_EQ(one["assigned_ip"], "198.51.100.1");
    EXPECT_EQ(one["last_error"], "gateway_unreachable");
    EXPECT_EQ(one["last_error_text"], app::failure_text("gateway_unreachable"));
    EXPECT_EQ(one["hostname"], "vm-one");
    EXPECT_EQ(one["share_custom"], false);
    EXPECT_EQ(one["has_data_disk"], true);
    EXPECT_EQ(one["routes"], json::Value::parse(R"(["reality","airport"])"));
    // The stored preference "auto" means no pin, and so reads as an empty string; a concrete route
    // such as "exit-relay" is passed through.
    EXPECT_EQ(one["route_pin"], "");
    // No route core was started in this test, so there is no verdict yet. Null keeps that distinct
    // from false.
    EXPECT_TRUE(one["route_ok"].is_null());
    EXPECT_EQ(json::dump(one["hostx"]),
              R"({"enabled":true,"dir":"","cmd":"","cli":["claude","cc"],"status":"waiting","why":"正在连接虚拟机",)"
              R"("port":0,"mount":"","active":0})");

    const auto& two = view(r, "aaaa0002");
    EXPECT_EQ(two["state"], "poweroff");
    EXPECT_EQ(two["vpn"], "");
    EXPECT_EQ(two["share_custom"], true);
    EXPECT_EQ(two["route_pin"], "exit-relay");
    EXPECT_EQ(two["hostx"]["status"], "off");
    EXPECT_EQ(view(r, "aaaa0003")["state"], "missing");

    // One listing of each kind and one enumeration for the one running machine.
    EXPECT_EQ(count_calls({"list", "runningvms"}), 1u);
    EXPECT_EQ(count_calls({"list", "vms"}), 1u);
    EXPECT_EQ(count_calls({"guestproperty", "enumerate", "PEXIL-aaaa0001", "--patterns", "/pexil/status/*"}), 1u);
    // Counts guestproperty calls of every sort: together with the line above it proves that
    // neither the stopped nor the missing machine was queried.
    EXPECT_EQ(count_calls({"guestproperty"}), 1u);
    EXPECT_EQ(count_calls({"showvminfo"}), 0u);
  }
}

// A login needs a recent enough stored version, a usable credential and a nonzero port. The test
// starts with one machine failing on version and the other on credential, then changes one
// condition at a time.
TEST_F(MachineList, SshLoginAndImageVersionFixUp) {
  ctl({"add-machine", "PEXIL-aaaa0001", "--state", "running", "--prop", "/pexil/status/image_version=2026.10.24"});
  ctl({"add-machine", "PEXIL-aaaa0002", "--state", "running", "--prop", "/pexil/status/image_version=2026.11"});
  app::State s;
  s.email = "me@example.com";
  auto a = entry("aaaa0001", "a", "PEXIL-aaaa0001");
  a.ssh_port = 2222;
  a.image_version = "2026.10.24";
  s.vms.push_back(a);
  auto b = entry("aaaa0002", "b", "PEXIL-aaaa0002");
  b.ssh_port = 2223;
  b.image_version = "2026.11";
  s.vms.push_back(b);  // its credential is no UUID
  save(s);

  auto r = list();
  // The stored version 2026.10.24 is one step below 2026.10.25, with which the same machine gets
  // its login further down.
  EXPECT_EQ(view(r, "aaaa0001")["ssh_cmd"], "");
  EXPECT_EQ(view(r, "aaaa0001")["ssh_pass"], "");
  EXPECT_EQ(view(r, "aaaa0002")["ssh_cmd"], "");

  // The machine reports a newer system: the reply and state.json take its core version.
  ctl({"set-prop", "PEXIL-aaaa0001", "/pexil/status/image_version", "2026.10.25+3"});
  r = list();
  EXPECT_EQ(view(r, "aaaa0001")["image_version"], "2026.10.25");
  EXPECT_EQ(view(r, "aaaa0001")["ssh_cmd"], "");  // decided on the stored version
  // Listing is not purely a read: it saved the reported "2026.10.25+3" without its build suffix.
  // That is why the next request, with nothing else changed, offers the login.
  EXPECT_EQ(store().state().vms[0].image_version, "2026.10.25");
  r = list();
  EXPECT_EQ(view(r, "aaaa0001")["ssh_cmd"],
            "ssh -p 2222 -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR vmuser@127.0.0.1");
  EXPECT_EQ(view(r, "aaaa0001")["ssh_pass"], app::vm_ssh_password(kListCred));

  // A stored version of blanks, or port 0: no login.
  auto st = store().state();
  // Edits a copy of the state and saves it whole, which also replaces the version the earlier list
  // request stored.
  st.vms[0].image_version = "   ";
  save(st);
  // Nothing stands before the plus sign, so the report has an empty core version and cannot stand
  // in for the blank stored one.
  ctl({"set-prop", "PEXIL-aaaa0001", "/pexil/status/image_version", "+"});
  EXPECT_EQ(view(list(), "aaaa0001")["ssh_cmd"], "");
  // A fourth component of 0 still satisfies the version condition, which leaves port 0 as the sole
  // reason for the missing login.
  st.vms[0].image_version = "2026.10.25.0";
  st.vms[0].ssh_port = 0;
  save(st);
  EXPECT_EQ(view(list(), "aaaa0001")["ssh_cmd"], "");
  st.vms[0].ssh_port = 2222;
  save(st);
  // Only the port changed since the previous check, so this confirms that the version was
  // acceptable all along.
  EXPECT_NE(view(list(), "aaaa0001")["ssh_cmd"], "");
}

// The agent's values go through the guest channel's one bounded reader: an overlong one
// reaches neither the reply nor state.json (where it would decide the upgrade offer).
TEST_F(MachineList, OverlongStatusValuesAreNotTaken) {
  // The prefix is 7 characters, making the whole value 7 over the bound. It would also rank above
  // the stored 2026.10.24, so accepting it, even cut short, would show.
  const std::string huge = "2027.1." + std::string(vm::kMaxStatusBytes, '9');
  ctl({"add-machine", "PEXIL-aaaa0001", "--state", "running", "--prop", "/pexil/status/image_version=" + huge,
       "--prop", "/pexil/status/hostname=" + std::string(vm::kMaxStatusBytes + 1, 'h'), "--prop",
       "/pexil/status/vpn=up"});
  app::State s;
  s.email = "me@example.com";
  auto a = entry("aaaa0001", "a", "PEXIL-aaaa0001");
  a.image_version = "2026.10.24";
  s.vms.push_back(a);
  save(s);

  auto r = list();
  EXPECT_EQ(view(r, "aaaa0001")["image_version"], "2026.10.24");
  EXPECT_EQ(view(r, "aaaa0001")["hostname"], "");
  // The bound applies to each value by itself: a short property is still read beside two overlong
  // ones.
  EXPECT_EQ(view(r, "aaaa0001")["vpn"], "up");
  EXPECT_EQ(store().state().vms[0].image_version, "2026.10.24");

  // A value at the bound is still read.
  const std::string longest = "2027.1." + std::string(vm::kMaxStatusBytes - 7, '9');
  // Seven characters of prefix plus kMaxStatusBytes - 7 digits is exactly kMaxStatusBytes, so the
  // limit is inclusive.
  ctl({"set-prop", "PEXIL-aaaa0001", "/pexil/status/image_version", longest});
  EXPECT_EQ(view(list(), "aaaa0001")["image_version"], longest);
}

// What the list reads of the machine's neighbours, each the real one: the route core, the LAN
// services, the host bridge's session and the network watcher's notice.
TEST_F(MachineList, NeighbourFacts) {
  ctl({"add-machine", "PEXIL-aaaa0001", "--state", "running"});
  app::State s;
  // Kept as one space-separated string in the state and returned as an array of names in the hostx
  // object.
  s.hostx_cli = "claude codex";
  auto a = entry("aaaa0001", "a", "PEXIL-aaaa0001");
  a.lan.push_back(app::LanService{"s1", "db", "192.168.1.10", 3306, 13306, true});
  a.lan.push_back(app::LanService{"s2", "v6", "fd00::5", 8080, 18080, true});
  a.lan.push_back(app::LanService{"s3", "off", "10.0.0.1", 22, 2022, false});
  a.route_pref = "airport";
  a.core_routes = {"reality", "bogus", "airport"};
  a.hostx.enabled = true;
  s.vms.push_back(a);
  // Never added to the simulator, so its LAN service shows the wording for a machine that is not
  // running.
  auto b = entry("aaaa0002", "b", "PEXIL-aaaa0002");
  b.lan.push_back(app::LanService{"s4", "web", "192.168.1.20", 80, 8080, true});
  s.vms.push_back(b);
  save(s);

  // The machine's route core on its airport route, with a delay measured.
  EchoServer gw;
  // The credential and the local server's port keep the core's configuration within this test; a
  // free port avoids clashes with other processes.
  auto p = core_params(kListCred, free_port());
  net::AirportParams air;
  air.server = "127.0.0.1";
  air.port = gw.port();
  air.nodes.push_back({"东京-7", 7, net::Json{{"type", "direct"}}});
  p.airport = air;
  auto& cores = stack->routes.net.cores();
  ASSERT_TRUE(rt::block_on(cores.start("aaaa0001", sim_bin() / "pexil-core", p)));
  ASSERT_TRUE(rt::block_on(cores.has_route("aaaa0001", std::string("airport"))));
  std::optional<net::CoreStatus> core;
  // A started core has not necessarily measured anything yet, so this polls until verdict, delay
  // and node are all present. The snapshot left in core is what the reply is compared with later.
  ASSERT_TRUE(eventually([&] {
    core = rt::block_on(cores.info("aaaa0001"));
    return core && core->ok == true && core->delay_ms && core->air_node;
  }));
  // Time stands still while the notices' ages are compared.
  ManualClock clk;
  set_clock(&clk);
  // Declared after the clock and therefore destroyed before it, so the global pointer is cleared
  // while the clock still exists, even when an assertion leaves the test early.
  struct Restore {
    ~Restore() { set_clock(nullptr); }
  } restore;
  // The host bridge is ready with two commands running; three drops of one kind make a notice.
  stack->hostx.set_ready("aaaa0001", 2200, "/mnt/host", std::make_shared<std::atomic<int>>(2));
  ASSERT_TRUE(stack->diag.set_enabled(false));  // the notice alone, without the drop's localisation
  // Both machines get a notice, so that dismissing one later can be shown to leave the other
  // alone.
  for (const char* id : {"aaaa0001", "aaaa0002"})
    for (int i = 0; i < 3; ++i) rt::block_on(stack->diag.record_drop(nullptr, id, "route_drop"));

  // No tunnel outcome yet: a running machine's services say what the session is about to do,
  // a machine that is not running waits for it.
  auto v = view(list(), "aaaa0001");
  // Comparing the dumped text fixes field order and wording too. The disabled service has status
  // "off" and an empty reason, and the IPv6 target appears in brackets.
  EXPECT_EQ(json::dump(v["lan"]),
            R"([{"id":"s1","name":"db","target":"192.168.1.10:3306","vm_port":13306,"enabled":true,"status":"waiting",)"
            R"("why":"正在通过 ssh 请虚拟机在 127.0.0.1:13306 监听，再从这台电脑试连 192.168.1.10:3306"},)"
            R"({"id":"s2","name":"v6","target":"[fd00::5]:8080","vm_port":18080,"enabled":true,"status":"waiting",)"
            R"("why":"正在通过 ssh 请虚拟机在 127.0.0.1:18080 监听，再从这台电脑试连 [fd00::5]:8080"},)"
            R"({"id":"s3","name":"off","target":"10.0.0.1:22","vm_port":2022,"enabled":false,"status":"off","why":""}])");
  EXPECT_EQ(json::dump(view(list(), "aaaa0002")["lan"]),
            R"([{"id":"s4","name":"web","target":"192.168.1.20:80","vm_port":8080,"enabled":true,"status":"waiting","why":"等虚拟机启动、连上它的 ssh"}])");
  // With a core running, the routes come from the core itself and not from the stored core_routes.
  EXPECT_EQ(v["routes"], json::Value(core->routes));
  EXPECT_EQ(v["route"], "airport");
  EXPECT_EQ(v["route_pin"], "airport");
  EXPECT_EQ(v["route_ok"], true);
  EXPECT_EQ(v["route_ms"], *core->delay_ms);
  EXPECT_EQ(v["route_node"], "东京-7");
  EXPECT_EQ(json::dump(v["hostx"]),
            R"({"enabled":true,"dir":"","cmd":"","cli":["claude","codex"],"status":"ok","why":"","port":2200,)"
            R"("mount":"/mnt/host","active":2})");
  // The frozen clock puts no time between the drops and the request, yet the span is given as 1
  // minute, not 0.
  EXPECT_EQ(json::dump(v["unstable"]), R"({"reason":"route_drop","count":3,"mins":1})");
  EXPECT_EQ(v["airport_gone"], false);

  // A notice lasts 899 whole seconds, and not once put away.
  stack->diag.dismiss_unstable("aaaa0002");
  clk.advance(899s);
  v = view(list(), "aaaa0001");
  EXPECT_FALSE(v["unstable"].is_null());
  EXPECT_TRUE(view(list(), "aaaa0002")["unstable"].is_null());
  // Brings the total to 900 seconds, the first whole second at which the notice is gone.
  clk.advance(1s);
  EXPECT_TRUE(view(list(), "aaaa0001")["unstable"].is_null());

  // Without its core: the stored route kinds (known ones only), no live route.
  rt::block_on(cores.stop("aaaa0001"));
  // The view is fetched again because v is a copy of an earlier reply and would still show the
  // running core.
  v = view(list(), "aaaa0001");
  EXPECT_EQ(v["routes"], json::Value::parse(R"(["reality","airport"])"));
  EXPECT_EQ(v["route"], "");
  EXPECT_TRUE(v["route_ok"].is_null());
  EXPECT_TRUE(v["route_ms"].is_null());
  EXPECT_EQ(v["route_node"], "");
}

// The list must still answer from saved state when VirtualBox is absent, without attempting a
// single call to it.
TEST_F(MachineList, WithoutVirtualBox) {
  app::State s;
  s.selected = "aaaa0002";
  auto a = entry("aaaa0001", "a", "PEXIL-aaaa0001");
  a.device_id = "dev";
  a.image_version = "2026.10.25";
  s.vms.push_back(a);
  save(s);
  no_virtualbox();
  auto r = list();
  EXPECT_EQ(r["virtualbox_found"], false);
  EXPECT_EQ(r["running"], 0);
  EXPECT_EQ(r["selected"], "aaaa0001");
  const auto& v = view(r, "aaaa0001");
  EXPECT_EQ(v["state"], "missing");
  EXPECT_EQ(v["device_id"], "dev");
  // The stored version is withheld here, although a running machine whose report is unusable does
  // show its stored one.
  EXPECT_EQ(v["image_version"], "");
  EXPECT_EQ(v["hostx"]["cli"], json::Value::array());
  EXPECT_EQ(vbox_calls().size(), 0u);
  // The page asks through the machines' registry.
  app::AppState state;
  FakeHandle handle;
  // Goes through command dispatch by name, and must give the same reply as the direct call.
  auto asked = run_command(stack->registry, state, handle, "list_vms");
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, r);

  // With no machines there is nothing to fall back to, so the selection is empty.
  save(app::State{});
  EXPECT_EQ(list()["selected"], "");
}

TEST_F(MachineList, ConcurrentCallsShareOneBuild) {
  ctl({"add-machine", "PEXIL-aaaa0001", "--state", "running"});
  app::State s;
  s.vms.push_back(entry("aaaa0001", "a", "PEXIL-aaaa0001"));
  // The delay applies to the first listing only, which gives the other calls time to arrive while
  // that build is still running.
  save(s);
  // A slow VirtualBox: the listing takes a second.
  add_fault({{"args", {"list", "runningvms"}}, {"delay", 1.0}, {"times", 1}});
  std::vector<std::future<json::Value>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(asio::co_spawn(rt::executor(), box().list_vms(), asio::use_future));
  std::vector<json::Value> replies;
  for (auto& f : calls) replies.push_back(f.get());
  for (const auto& r : replies) EXPECT_EQ(r, replies[0]);
  EXPECT_EQ(replies[0]["running"], 1);
  // The first call's build, and at most one more for every call that came while it ran.
  EXPECT_LE(count_calls({"list", "runningvms"}), 2u);
  // Timing decides whether one or two builds ran above, so the final check measures the increase
  // and not an absolute count.
  const auto before = count_calls({"list", "runningvms"});
  list();
  EXPECT_EQ(count_calls({"list", "runningvms"}), before + 1);  // a later call builds afresh
}

// Makes the overlap deterministic with a file that holds the first build open. A call arriving
// during a build must not receive that build's result, since it may predate a change the caller
// has already seen finish.
TEST_F(MachineList, CallsDuringABuildGetALaterOne) {
  ctl({"add-machine", "PEXIL-aaaa0001", "--state", "running"});
  app::State s;
  s.vms.push_back(entry("aaaa0001", "old name", "PEXIL-aaaa0001"));
  save(s);
  // The first build is held inside its VirtualBox listing until the test lets it go.
  const auto release = root_dir() / "release-listing";
  add_fault({{"args", {"list", "runningvms"}}, {"until_file", release.string()}, {"times", 1}});
  auto first = asio::co_spawn(rt::executor(), box().list_vms(), asio::use_future);
  auto listing_started = [] { return count_calls({"list", "runningvms"}) == 1; };
  // Waits until the first build has reached its listing, so the rename below certainly falls
  // inside that build. The deadline turns a stall into a failure with a message.
  for (auto end = std::chrono::steady_clock::now() + 60s; !listing_started();) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the first build never listed the machines";
    std::this_thread::sleep_for(5ms);
  }
  // A rename finishes while that build runs; the page then asks for the list twice.
  ASSERT_TRUE(change_state(store(), [](app::State& st) -> Status {
    st.vms[0].name = "new name";
    return {};
  }));
  auto second = asio::co_spawn(rt::executor(), box().list_vms(), asio::use_future);
  auto third = asio::co_spawn(rt::executor(), box().list_vms(), asio::use_future);
  // All three calls must be inside list_vms before the file appears. Released earlier, the first
  // build could end before the others arrived, and they would no longer be testing calls made
  // during a build.
  for (auto end = std::chrono::steady_clock::now() + 60s; box().list_vms_callers() != 3;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the later calls never arrived";
    std::this_thread::sleep_for(5ms);
  }
  std::ofstream(release) << "go";

  // The old name also shows that a build takes its copy of the state before it lists the machines,
  // as the rename completed while the listing was held.
  EXPECT_EQ(view(first.get(), "aaaa0001")["name"], "old name");  // began before the rename
  // A future hands out its result only once, so both replies are kept for the two comparisons.
  const auto b = second.get(), c = third.get();
  EXPECT_EQ(view(b, "aaaa0001")["name"], "new name");
  EXPECT_EQ(b, c);
  // The two later calls shared one build of their own.
  EXPECT_EQ(count_calls({"list", "runningvms"}), 2u);
}
