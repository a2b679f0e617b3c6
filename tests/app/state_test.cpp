#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include "../support/faults.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/store.hpp"
#include "pexil/base/fs.hpp"

using namespace pexil;
namespace stdfs = std::filesystem;

namespace {

void write(const stdfs::path& p, const std::string& s) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

std::string minimal_entry(const std::string& extra = "") {
  return R"({"id":"0a1b2c3d","name":"n","machine":"PEXIL-0a1b2c3d")" + extra + "}";
}

}  // namespace

TEST(VmEntry, MinimalRecordReadsWithDefaultsAndWritesAll36Members) {
  auto v = app::parse_vm_entry(minimal_entry());
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_TRUE(v->hostx.enabled);
  EXPECT_EQ(v->display, app::Prefs{});
  auto text = app::vm_entry_to_text(*v);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 36 + 4 + 4);  // brace, members, hostx and display bodies
  EXPECT_TRUE(text.starts_with("{\n  \"id\": \"0a1b2c3d\",\n  \"name\": \"n\",\n  \"machine\""));
  EXPECT_NE(text.find("\"fwd_upstreams\": [],"), std::string::npos);
  EXPECT_NE(text.find("  \"hostx\": {\n    \"enabled\": true,\n    \"dir\": \"\",\n    \"cmd\": \"\"\n  },"),
            std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 2), "\n}");
}

TEST(VmEntry, StrictReadingTable) {
  struct {
    std::string text;
    const char* err;  // nullptr: reads
  } cases[] = {
      {R"({"id":"a","name":"n"})", "missing field `machine` at line 1 column 21"},
      {R"({"id":null,"name":"n","machine":"m"})", "invalid type: null, expected a string at line 1 column 10"},
      {minimal_entry(R"(,"hostx":{})"), nullptr},
      {minimal_entry(R"(,"hostx":null)"), "invalid type: null, expected struct HostxCfg at line 1 column 67"},
      {minimal_entry(R"(,"display":null)"), "invalid type: null, expected struct Prefs at line 1 column 69"},
      {minimal_entry(R"(,"ssh_port":65535)"), nullptr},
      {minimal_entry(R"(,"ssh_port":65536)"), "invalid value: integer `65536`, expected u16 at line 1 column 71"},
      {minimal_entry(R"(,"ssh_port":-1)"), "invalid value: integer `-1`, expected u16 at line 1 column 68"},
      {minimal_entry(R"(,"ssh_port":2222.0)"), "invalid type: floating point `2222.0`, expected u16 at line 1 column 72"},
      {minimal_entry(R"(,"ssh_port":"2222")"), "invalid type: string \"2222\", expected u16 at line 1 column 72"},
      {minimal_entry(R"(,"res_cpus":4294967295)"), nullptr},
      {minimal_entry(R"(,"core_aead":1)"), "invalid type: integer `1`, expected a boolean at line 1 column 68"},
      {minimal_entry(R"(,"core_aead":"true")"), "invalid type: string \"true\", expected a boolean at line 1 column 73"},
      {minimal_entry(R"(,"name":"n")"), "duplicate field `name` at line 1 column 61"},
      {minimal_entry(R"(,"lan":[{"id":"x","name":"n","host":"h","port":1,"vm_port":2}])"),
       "missing field `enabled` at line 1 column 115"},
      {minimal_entry(R"(,"future_member":{"x":[1,2]})"), nullptr},
  };
  for (const auto& c : cases) {
    auto r = app::parse_vm_entry(c.text);
    if (c.err) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.err) << c.text;
    } else {
      EXPECT_TRUE(r) << c.text << " → " << r.error().text();
    }
  }
}

TEST(State, RoundTripIsByteExact) {
  app::State s;
  s.server_url = "https://api.example.test";
  s.email = "u@example.test";
  s.template_ready = true;
  app::VmEntry v;
  v.id = "0a1b2c3d";
  v.name = "我的机器 \"一\"";
  v.machine = "PEXIL-0a1b2c3d";
  v.fwd_upstreams = {"gw.example:443@10.0.0.1", "gw2:8443"};
  v.fwd_port = 41000;
  v.res_cpus = 4;
  v.lan.push_back({"123e4567-e89b-42d3-a456-426614174000", "nas", "192.168.1.5", 445, 1445, true});
  v.hostx.enabled = false;
  v.display.vm_zoom = 125;
  s.vms = {v, v};
  s.vms[1].id = "ffffffff";
  auto text = app::state_to_text(s);
  auto back = app::parse_state(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(app::state_to_text(*back), text);
  EXPECT_NE(text.find("\"我的机器 \\\"一\\\"\""), std::string::npos);  // non-ASCII kept, quotes escaped
}

// Gateway entries: "host:port", optionally "@" and a pinned IPv4 address.
TEST(UpstreamEntry, HostPortAndAPinnedAddress) {
  using Want = std::tuple<std::string, std::uint16_t, std::string>;
  struct Case {
    std::string text;
    std::optional<Want> want;
  };
  const std::vector<Case> cases = {
      {"gw:443", Want{"gw", 443, ""}},
      {"gw:443@198.51.100.7", Want{"gw", 443, "198.51.100.7"}},
      {"gw:+443", Want{"gw", 443, ""}},
      {"gw:000443", Want{"gw", 443, ""}},
      {" \tgw:443 ", Want{"gw", 443, ""}},
      {"[::1]:443", Want{"[::1]", 443, ""}},
      {"gw:0", std::nullopt},
      {"gw:65536", std::nullopt},
      {"gw:-1", std::nullopt},
      {"gw:+", std::nullopt},
      {"gw:", std::nullopt},
      {":443", std::nullopt},
      {"gw", std::nullopt},
      {"gw:443@", std::nullopt},
      {"gw:443@gw.example", std::nullopt},
      {"gw:443@2001:db8::1", std::nullopt},
      {"gw:443@198.51.100.700", std::nullopt},
      {"gw:443@0198.051.100.007", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = app::parse_upstream_entry(c.text);
    std::optional<Want> have;
    if (got) have = Want{got->host, got->port, got->ip};
    EXPECT_EQ(have, c.want) << c.text;
  }
}

// The whole state put into the store, its update run to its end.
Result<app::State> put(app::Store& store, const app::State& s) {
  return rt::block_on(store.update([s](app::State& cur) -> Status {
    cur = s;
    return {};
  }));
}

TEST(Store, ReadsOnceWritesThroughAndSetsAsideCorruptFiles) {
  auto path = app::state_path();
  stdfs::remove(path);
  EXPECT_EQ(app::Store(path).state(), app::State{});  // missing file: empty, nothing set aside

  app::State good;
  good.server_url = "https://a";
  good.email = "e";
  good.vms.push_back(*app::parse_vm_entry(minimal_entry()));
  {
    app::Store store(path);
    ASSERT_TRUE(put(store, good));
    EXPECT_EQ(store.state(), good);
    EXPECT_EQ(app::Store(path).state(), good);  // the file holds what the store hands out

    // The file is read once: a change made behind the store's back is not seen.
    write(path, R"({"server_url":"x","email":"elsewhere"})");
    EXPECT_EQ(store.state(), good);
    ASSERT_TRUE(put(store, good));

    // A write that fails before the rename leaves the old file and the state intact.
    app::State other = good;
    other.email = "other";
    pexil::test::fail_file_replace(true);
    auto failed = put(store, other);
    pexil::test::fail_file_replace(false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().wire(), "STATE_WRITE|写入状态文件失败: Input/output error (os error 5)");
    EXPECT_EQ(store.state(), good);
    EXPECT_EQ(app::Store(path).state(), good);
  }

  // Unreadable documents read as empty and are moved aside, so a later write loses nothing.
  for (const std::string& bad : std::vector<std::string>{R"({"server_url":"x","vms":[]})", R"({"server_url":"x","email":"e","template_ready":"true"})",
                          std::string("{\"server_url\":\"x\",") + minimal_entry()}) {
    for (auto& e : stdfs::directory_iterator(path.parent_path()))
      if (e.path().filename().string().starts_with("state.json.bad")) stdfs::remove(e.path());
    write(path, bad);
    app::Store store(path);
    EXPECT_EQ(store.state(), app::State{}) << bad;
    ASSERT_TRUE(put(store, app::State{}));
    int kept = 0;
    for (auto& e : stdfs::directory_iterator(path.parent_path())) {
      if (e.path().filename().string().starts_with("state.json.bad")) {
        ++kept;
        EXPECT_EQ(*pexil::fs::read_file(e.path()), bad);
      }
    }
    EXPECT_EQ(kept, 1) << bad;
  }
  // An unknown member reads normally and is gone after the next write.
  write(path, R"({"server_url":"x","email":"e","extra":[1]})");
  app::Store store(path);
  EXPECT_EQ(store.state().server_url, "x");
  ASSERT_TRUE(rt::block_on(store.update([](app::State&) -> Status { return {}; })));
  EXPECT_EQ(pexil::fs::read_file(path)->find("extra"), std::string::npos);
}

TEST(Store, ConcurrentUpdatesLoseNothing) {
  app::Store store(app::state_path());
  ASSERT_TRUE(put(store, app::State{}));
  std::vector<std::thread> ts;
  for (int k = 0; k < 8; ++k) {
    ts.emplace_back([k, &store] {
      auto r = rt::block_on(store.update([k](app::State& s) -> Status {
        app::VmEntry v;
        v.id = std::to_string(k);
        v.name = v.id;
        v.machine = "PEXIL-" + v.id;
        s.vms.push_back(v);
        return {};
      }));
      EXPECT_TRUE(r);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(store.state().vms.size(), 8u);
  EXPECT_EQ(app::Store(app::state_path()).state().vms.size(), 8u);
  // A refusing update writes nothing.
  auto r = rt::block_on(store.update([](app::State& s) -> Status {
    s.vms.clear();
    return fail("no");
  }));
  EXPECT_FALSE(r);
  EXPECT_EQ(store.state().vms.size(), 8u);
  EXPECT_EQ(app::Store(app::state_path()).state().vms.size(), 8u);
}

TEST(DataDir, OverrideDefaultAndDriveChoice) {
  auto saved = std::string(::getenv("PEXIL_DATA_DIR"));
  ::setenv("PEXIL_DATA_DIR", "rel/dir", 1);
  EXPECT_EQ(app::data_dir(), stdfs::path("rel/dir"));
  ::setenv("PEXIL_DATA_DIR", saved.c_str(), 1);

  struct {
    const char* path;
    std::optional<char> letter;
  } letters[] = {{"C:\\x", 'C'}, {"d:/x", 'D'}, {"\\\\?\\e:\\x", 'E'}, {"\\\\srv\\share", std::nullopt},
                 {"rel", std::nullopt}, {"", std::nullopt}, {"/home/u", std::nullopt}};
  for (const auto& l : letters) EXPECT_EQ(app::drive_letter(l.path), l.letter) << l.path;

  // Windows-like paths resolve as relative folders under a scratch working directory.
  auto scratch = stdfs::path(saved) / "drives";
  stdfs::create_directories(scratch);
  auto cwd = stdfs::current_path();
  stdfs::current_path(scratch);
  const stdfs::path def = "C:/Users/u/AppData/Local/PEXIL";
  const stdfs::path prog = "D:/Apps/PEXIL";
  EXPECT_EQ(app::choose_data_dir(def, prog), prog / "data");
  EXPECT_TRUE(stdfs::is_directory(prog / "data"));
  EXPECT_EQ(app::choose_data_dir(def, stdfs::path("c:/Program Files/PEXIL")), def);  // same drive
  EXPECT_EQ(app::choose_data_dir(def, std::nullopt), def);
  EXPECT_EQ(app::choose_data_dir(def, stdfs::path("/opt/pexil")), def);  // no drive letter

  // The default folder holds an account but no machines: its state is copied over.
  write(def / "state.json", R"({"server_url":"https://s","email":"e"})");
  stdfs::remove_all("E:");
  EXPECT_EQ(app::choose_data_dir(def, stdfs::path("E:/P")), stdfs::path("E:/P/data"));
  EXPECT_EQ(*pexil::fs::read_file("E:/P/data/state.json"), R"({"server_url":"https://s","email":"e"})");
  // Once it has a machine (or a template), the default folder stays in use.
  write(def / "state.json", R"({"server_url":"https://s","email":"e","template_ready":true})");
  EXPECT_EQ(app::choose_data_dir(def, stdfs::path("F:/P")), def);
  stdfs::current_path(cwd);
}

namespace {
unsigned mode_of(const stdfs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

// Runs the body with a umask that lets everyone read what is created.
struct PermissiveUmask {
  PermissiveUmask() : old(::umask(0)) {}
  ~PermissiveUmask() { ::umask(old); }
  mode_t old;
};
}  // namespace

// The data folder chosen is read by work on the blocking threads until the process is gone:
// an exit handler that runs after the exit began (as such work may) still reads the same
// folder, where the chosen folder used to be freed by the exit first.
std::string first_choice;  // destroyed after the handler below runs
TEST(DataDir, TheChoiceOutlivesTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process that has not chosen yet
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(pexil::app::resolve_data_dir().string() == first_choice ? 0 : 3); });
        first_choice = pexil::app::resolve_data_dir().string();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The data folder holds account details and route secrets: other local users see nothing,
// whatever the umask, a file that was readable before, or a replacement.
TEST(State, DataFolderAndItsFilesAreThisUsersOnly) {
  PermissiveUmask permissive;
  const stdfs::path base = std::getenv("PEXIL_DATA_DIR");
  const auto dir = base / "private-case" / "PEXIL";
  ::setenv("PEXIL_DATA_DIR", dir.c_str(), 1);
  app::Store store(app::state_path());
  ASSERT_TRUE(put(store, app::State{}));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir.parent_path()), 0700u);  // folders created on the way too
  EXPECT_EQ(mode_of(app::state_path()), 0600u);

  // A file and a folder left readable by an older version are closed at the next save.
  ::chmod(app::state_path().c_str(), 0644);
  ::chmod(dir.c_str(), 0755);
  app::State s;
  s.email = "e";
  ASSERT_TRUE(put(store, s));
  EXPECT_EQ(mode_of(app::state_path()), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(app::Store(app::state_path()).state().email, "e");

  // The atomic replacement keeps the mode, for every file written through it.
  const auto boot = dir / "boot.json";
  ASSERT_TRUE(pexil::fs::write_atomic(boot, "{}"));
  EXPECT_EQ(mode_of(boot), 0600u);
  ::chmod(boot.c_str(), 0666);
  ASSERT_TRUE(pexil::fs::write_atomic(boot, "{\"a\":1}"));
  EXPECT_EQ(mode_of(boot), 0600u);

  // The log file and its folder (the setup step makes it).
  log::set_file(dir / "logs" / "pexil.log");
  ASSERT_TRUE(pexil::fs::create_dirs(log::file().parent_path()));
  log::info("app", "line");
  EXPECT_EQ(mode_of(dir / "logs"), 0700u);
  EXPECT_EQ(mode_of(log::file()), 0600u);
  ::chmod(log::file().c_str(), 0644);
  log::info("app", "line");
  EXPECT_EQ(mode_of(log::file()), 0600u);
  log::set_file({});

  ::setenv("PEXIL_DATA_DIR", base.c_str(), 1);
}
