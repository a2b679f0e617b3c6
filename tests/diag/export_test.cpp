// The diagnostics export of running and stopped machines, against the simulated VirtualBox:
// the status values a running machine reports reach the report whole (they are read word by
// word, each word a view of the value it was cut from).
#include <gtest/gtest.h>

#include "../net/handed.hpp"
#include "../support/recorded_opener.hpp"
#include "../support/vbox_sim.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/platform/credentials.hpp"
#include "pexil/platform/folder_dialog.hpp"

namespace pexil::diag {
namespace {

class Export : public test::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    platform::set_credential_store(&credentials);
    platform::set_save_picker({});
    log::ring().clear();
    routes = std::make_unique<test::HandedNet>(store(), api(), app);
    diag.emplace(store(), api(), routes->net, routes->vbox);
  }
  void TearDown() override {
    diag.reset();
    routes.reset();
    platform::set_credential_store(nullptr);
    SimTest::TearDown();
  }
  platform::MemoryCredentialStore credentials;
  app::AppState app;
  std::unique_ptr<test::HandedNet> routes;  // the export reads the route cores' secrets
  std::optional<Diagnostics> diag;
};

TEST_F(Export, RunningMachinesShowTheirStatusWhole) {
  // Values past the length kept inside a string object, so each lives in memory of its own.
  const std::string agent = "pexil-agent 2026.11.01 build 4711 (steady)";
  const std::string error = "exit_unreachable: the exit relay did not answer within 8 seconds";
  test::ctl({"add-machine", "PEXIL-e1", "--state", "running", "--prop", "/pexil/status/agent=" + agent, "--prop",
             "/pexil/status/vpn=up", "--prop", "/pexil/status/last_error=" + error});
  test::ctl({"add-machine", "PEXIL-e2"});
  app::State s;
  s.email = "owner@example.test";
  s.vms = {entry("e1", "甲", "PEXIL-e1"), entry("e2", "乙", "PEXIL-e2")};
  save(s);

  const test::RecordedOpener opener(test::root_dir() / "opened.jsonl");
  const auto got = rt::block_on(diag->export_diagnostics());
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(opener.opened(1),
            (std::vector<std::vector<std::string>>{{std::filesystem::path(got->get<std::string>()).parent_path().string()}}));
  const auto text = pexil::fs::read_file(got->get<std::string>()).value_or("");
  EXPECT_NE(text.find("虚拟机 甲（PEXIL-e1）运行中  引擎 "), std::string::npos) << text;
  EXPECT_NE(text.find("    agent=" + agent + " vpn=up stage=- last_error=" + error +
                      " leak_check=- image_version=- timing=-\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("虚拟机 乙（PEXIL-e2）未运行  引擎 "), std::string::npos) << text;
}

}  // namespace
}  // namespace pexil::diag
