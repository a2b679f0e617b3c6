#pragma once
// A private data directory, a virtual clock, the routes the checks read, and the diagnostics
// object built alone on them, with probes that look nothing up outside this computer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "pexil/app/app_state.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/api/service.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/diag/netprobe.hpp"
#include "net/handed.hpp"
#include "support/temp_dir.hpp"

namespace pexil::test {

// The network probes' sources for a test: no programs, no desktop proxy and no name lookups,
// so nothing is looked up outside this computer; the outside addresses of `settings`.
inline diag::Sources offline_sources(const api::Settings& settings, net::Adapter adapter = net::Adapter()) {
  diag::Sources src = diag::host_sources(settings, std::move(adapter));
  src.processes = [] { return std::vector<std::string>{}; };
  src.desktop_proxy = [] { return std::optional<platform::DesktopProxy>(); };
  src.resolve = [](const std::string&, std::uint16_t) -> Result<std::vector<asio::ip::address>> {
    return fail("no resolver in tests");
  };
  src.ports = {};
  return src;
}

// 2026-03-01 12:00:00 UTC.
inline constexpr std::int64_t kNoon = 1'772'366'400;

class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(&clk);
    at(kNoon);
  }
  void TearDown() override {
    rt::block_on(routes.net.stop_routes());
    set_clock(nullptr);
  }

  void at(std::int64_t unix) { clk.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(unix))); }
  std::filesystem::path dir() const { return app::diag_dir(); }
  std::string read(const std::string& name) const { return pexil::fs::read_file(dir() / name).value_or("<none>"); }
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir());
    ASSERT_TRUE(pexil::fs::write_atomic(dir() / name, text).has_value());
  }
  static diag::Event event_at(std::int64_t t, std::string stage = "") {
    auto e = diag::new_event("net_check", "NET_CHECK");
    e.t = t;
    e.stage = std::move(stage);
    return e;
  }

  DataDir data;
  ManualClock clk;
  // The routes the checks read (forwarders, cores, the adapter).
  app::AppState routes_state;
  HandedNet routes{data.store(), data.api(), routes_state};
  diag::Diagnostics diag{data.store(), data.api(), routes.net, routes.vbox,
                         offline_sources(data.api().settings(), routes.net.adapter())};
};

}  // namespace pexil::test
