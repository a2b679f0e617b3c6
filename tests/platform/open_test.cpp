// Addresses and folders through xdg-open (the stand-in in sim/bin records each call), and a
// file shown in the file manager: over a private session bus to a file manager the test
// plays, and through xdg-open of its folder when no file manager answers.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pexil/base/process.hpp"
#include "pexil/platform/launch.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using pexil::test::eventually;

// A session bus of the test's own: no service can be started on it, so only the file
// manager the test plays answers.
class PrivateBus {
 public:
  explicit PrivateBus(const fs::path& dir) {
    const auto conf = dir / "bus.conf";
    std::ofstream(conf) << "<busconfig><type>session</type><listen>unix:dir=" << dir.string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/></policy>"
                           "</busconfig>\n";
    auto c = pexil::proc::Child::start(
        {.program = "dbus-daemon", .args = {"--config-file=" + conf.string(), "--nofork", "--print-address=1"}},
        {.out = pexil::proc::Stdio::Pipe});
    if (!c) return;
    daemon_ = std::move(*c);
    // The address line is printed once the bus listens.
    char ch = 0;
    while (::read(daemon_->stdout_fd(), &ch, 1) == 1 && ch != '\n') address_ += ch;
  }
  ~PrivateBus() {
    if (daemon_) {
      daemon_->kill_tree();
      (void)daemon_->wait();
    }
  }
  const std::string& address() const { return address_; }

 private:
  std::optional<pexil::proc::Child> daemon_;
  std::string address_;
};

// The desktop's file manager, as far as ShowItems goes: it writes down what it was asked.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready_; });
  }
  ~FakeFileManager() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owns_name() const { return owned_; }
  std::vector<std::pair<std::vector<std::string>, std::string>> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void run(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* call, gpointer self) {
          gchar** uris = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(params, "(^as&s)", &uris, &startup);
          std::vector<std::string> list;
          for (gchar** u = uris; u && *u; ++u) list.emplace_back(*u);
          auto* me = static_cast<FakeFileManager*>(self);
          {
            std::lock_guard lk(me->mu_);
            me->calls_.emplace_back(std::move(list), startup);
          }
          g_strfreev(uris);
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        nullptr, nullptr, {}};
    if (bus) {
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) {
        guint32 got = 0;
        g_variant_get(r, "(u)", &got);
        owned_ = got == 1;
        g_variant_unref(r);
      }
    }
    {
      std::lock_guard lk(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, owned_ = false;
  std::vector<std::pair<std::vector<std::string>, std::string>> calls_;
};

class Opening : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pexil-open-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    for (const char* k : {"PATH", "PEXIL_SIM_CALL_LOG", "PEXIL_SIM_NO_OPEN", "DBUS_SESSION_BUS_ADDRESS"})
      if (const char* v = std::getenv(k)) saved_.emplace_back(k, v);
      else saved_.emplace_back(k, std::nullopt);
    ::setenv("PATH", (std::string(PEXIL_SOURCE_DIR) + "/sim/bin:" + std::getenv("PATH")).c_str(), 1);
    ::setenv("PEXIL_SIM_CALL_LOG", log().c_str(), 1);
    ::setenv("PEXIL_SIM_NO_OPEN", "1", 1);
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_)
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    fs::remove_all(dir_);
  }
  fs::path log() const { return dir_ / "calls.jsonl"; }
  // The xdg-open calls once `n` of them are written down.
  std::vector<std::vector<std::string>> opened(std::size_t n) {
    std::vector<std::vector<std::string>> out;
    eventually([&] {
      out.clear();
      std::ifstream f(log());
      for (std::string l; std::getline(f, l) && !f.eof();)
        out.push_back(nlohmann::json::parse(l)["args"].get<std::vector<std::string>>());
      return out.size() >= n;
    });
    return out;
  }

  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Opening, AddressesAndFoldersGoToXdgOpen) {
  ASSERT_TRUE(pexil::platform::open_url("https://example.com/a?b=c&d"));
  ASSERT_EQ(opened(1).size(), 1u);
  ASSERT_TRUE(pexil::platform::open_folder(dir_ / "共享 文件夹"));
  EXPECT_EQ(opened(2), (std::vector<std::vector<std::string>>{{"https://example.com/a?b=c&d"},
                                                              {(dir_ / "共享 文件夹").string()}}));
}

TEST_F(Opening, AFileIsShownByTheFileManagerOnTheSessionBus) {
  PrivateBus bus(dir_);
  ASSERT_FALSE(bus.address().empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  const auto file = dir_ / "诊断 信息#1.txt";
  std::ofstream(file) << "x";
  {
    FakeFileManager fm(bus.address());
    ASSERT_TRUE(fm.owns_name());
    ASSERT_TRUE(pexil::platform::reveal_file(file));
    ASSERT_TRUE(eventually([&] { return !fm.calls().empty(); }));
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    EXPECT_EQ(fm.calls()[0].first, std::vector<std::string>{uri});
    EXPECT_EQ(fm.calls()[0].second, "");
    g_free(uri);
  }
  // No file manager on the bus, then no bus at all: the folder opens instead.
  ASSERT_TRUE(pexil::platform::reveal_file(file));
  ASSERT_EQ(opened(1), (std::vector<std::vector<std::string>>{{dir_.string()}}));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  ASSERT_TRUE(pexil::platform::reveal_file(file));
  EXPECT_EQ(opened(2).size(), 2u);
  EXPECT_FALSE(fs::exists(dir_ / "no-bus"));
}

}  // namespace
