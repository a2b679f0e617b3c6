// Addresses and folders through xdg-open (the stand-in in sim/bin records each call), and a
// file shown in the file manager: over a private session bus to a file manager the test
// plays, and through xdg-open of its folder when there is no bus to ask.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pexil/base/process.hpp"
#include "pexil/platform/launch.hpp"
#include "support/bus_stand_in.hpp"
#include "support/private_bus.hpp"
#include "support/recorded_opener.hpp"
#include "support/temp_folder.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using pexil::test::eventually;

class Opening : public ::testing::Test {
 protected:
  fs::path log() const { return opener_.log(); }
  std::vector<std::vector<std::string>> opened(std::size_t n) { return opener_.opened(n); }

  pexil::test::TempFolder folder_{"pexil-open"};
  const fs::path& dir_ = folder_.path();
  pexil::test::RecordedOpener opener_{dir_ / "calls.jsonl"};
};

TEST_F(Opening, AddressesAndFoldersGoToXdgOpen) {
  ASSERT_TRUE(pexil::platform::open_url("https://example.com/a?b=c&d"));
  ASSERT_EQ(opened(1).size(), 1u);
  ASSERT_TRUE(pexil::platform::open_folder(dir_ / "共享 文件夹"));
  EXPECT_EQ(opened(2), (std::vector<std::vector<std::string>>{{"https://example.com/a?b=c&d"},
                                                              {(dir_ / "共享 文件夹").string()}}));
}

TEST_F(Opening, AFileIsShownByTheFileManagerOnTheSessionBus) {
  auto bus = pexil::test::start_private_bus();
  ASSERT_TRUE(bus) << bus.error().chain();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address.c_str(), 1);
  const auto file = dir_ / "诊断 信息#1.txt";
  std::ofstream(file) << "x";
  std::mutex mu;
  std::vector<std::pair<std::vector<std::string>, std::string>> calls;
  {
    pexil::test::BusStandIn fm(
        bus->address, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
        "</method></interface></node>",
        [&](const std::string& method, GVariant* params) -> GVariant* {
          gchar** uris = nullptr;
          const gchar* startup = nullptr;
          g_variant_get(params, "(^as&s)", &uris, &startup);
          std::vector<std::string> list;
          for (gchar** u = uris; u && *u; ++u) list.emplace_back(*u);
          g_strfreev(uris);
          std::lock_guard lk(mu);
          if (method == "ShowItems") calls.emplace_back(std::move(list), startup);
          return nullptr;
        });
    ASSERT_TRUE(fm.owned());
    // The bus's clients other than the file manager and this watcher: the reveal's own
    // connection, once it has made one.
    GDBusConnection* watcher = g_dbus_connection_new_for_address_sync(
        bus->address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(watcher);
    auto clients = [&] {
      std::size_t n = 0;
      GVariant* r = g_dbus_connection_call_sync(watcher, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (!r) return n;
      GVariantIter* it = nullptr;
      const gchar* name = nullptr;
      g_variant_get(r, "(as)", &it);
      while (g_variant_iter_next(it, "&s", &name)) n += name[0] == ':';
      g_variant_iter_free(it);
      g_variant_unref(r);
      return n;
    };
    const auto before = clients();
    ASSERT_TRUE(pexil::platform::reveal_file(file));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      return !calls.empty();
    }));
    // The file manager and the bus stay until the reveal has its answer and has left the bus:
    // gone before, the answer is lost and the reveal rightly opens the folder as well.
    ASSERT_TRUE(eventually([&] { return clients() == before; })) << clients() << " clients, " << before << " before";
    g_dbus_connection_close_sync(watcher, nullptr, nullptr);
    g_object_unref(watcher);
  }
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  EXPECT_EQ(calls[0].first, std::vector<std::string>{uri});
  EXPECT_EQ(calls[0].second, "");
  g_free(uri);
  EXPECT_FALSE(fs::exists(log()));
  bus->daemon.kill_tree();
  (void)bus->daemon.wait();

  // No session bus to ask: the folder opens instead.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
  ASSERT_TRUE(pexil::platform::reveal_file(file));
  EXPECT_EQ(opened(1), (std::vector<std::vector<std::string>>{{dir_.string()}}));
}

}  // namespace
