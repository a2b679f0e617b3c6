#include <gtest/gtest.h>

#include "pexil/base/json.hpp"
#include "pexil/virtualbox/precheck.hpp"
#include "../support/vbox_sim.hpp"

using namespace pexil;
using namespace pexil::test;
namespace precheck = pexil::virtualbox::precheck;
using precheck::SysInfo;

namespace {

SysInfo host() {
  SysInfo s;
  s.os = "Microsoft Windows 11 Pro";
  s.build = 22631;
  s.ram_gb = 16;
  s.cores = 8;
  s.virt_fw = true;
  s.free_gb = 120;
  return s;
}

const precheck::CheckItem* item(const precheck::PrecheckReport& r, std::string_view id) {
  for (const auto& c : r.checks)
    if (c.id == id) return &c;
  return nullptr;
}

class Precheck : public SimTest {};

}  // namespace

TEST(PrecheckRules, Levels) {
  struct Case {
    const char* what;
    void (*tweak)(SysInfo&);
    const char* id;
    const char* level;
    const char* detail;
  } cases[] = {
      {"build 17762", [](SysInfo& s) { s.build = 17762; }, "os", "fail",
       "Microsoft Windows 11 Pro（需要 Windows 10 1809 或更新版本）"},
      {"build 17763", [](SysInfo& s) { s.build = 17763; }, "os", "ok", "Microsoft Windows 11 Pro"},
      {"ram 8", [](SysInfo& s) { s.ram_gb = 8; }, "ram", "ok", "8 GB（建议 8 GB 以上）"},
      {"ram 7.9", [](SysInfo& s) { s.ram_gb = 7.9; }, "ram", "warn", "7.9 GB（建议 8 GB 以上）"},
      {"ram 6", [](SysInfo& s) { s.ram_gb = 6; }, "ram", "warn", "6 GB（建议 8 GB 以上）"},
      {"ram 5.9", [](SysInfo& s) { s.ram_gb = 5.9; }, "ram", "fail", "5.9 GB（建议 8 GB 以上）"},
      {"disk 40", [](SysInfo& s) { s.free_gb = 40; }, "disk", "ok", "可用 40 GB（建议 40 GB 以上）"},
      {"disk 39.9", [](SysInfo& s) { s.free_gb = 39.9; }, "disk", "warn", "可用 39.9 GB（建议 40 GB 以上）"},
      {"disk 25", [](SysInfo& s) { s.free_gb = 25; }, "disk", "warn", "可用 25 GB（建议 40 GB 以上）"},
      {"disk 24.9", [](SysInfo& s) { s.free_gb = 24.9; }, "disk", "fail", "可用 24.9 GB（建议 40 GB 以上）"},
      {"virt unknown", [](SysInfo& s) { s.virt_fw.reset(); }, "virt", "fail", nullptr},
      {"virt off, hypervisor", [](SysInfo& s) { s.virt_fw = false, s.hypervisor = true; }, "virt", "ok", "已启用"},
  };
  for (const auto& c : cases) {
    auto s = host();
    c.tweak(s);
    auto r = precheck::evaluate(s, "7.2.20r175154");
    const auto* it = item(r, c.id);
    ASSERT_NE(it, nullptr) << c.what;
    EXPECT_EQ(it->level, c.level) << c.what;
    if (c.detail) {
      EXPECT_EQ(it->detail, c.detail) << c.what;
    }
    EXPECT_EQ(r.can_install, std::string(c.level) != "fail") << c.what;
  }
}

TEST(PrecheckRules, CompatibilityAndVirtualBox) {
  auto s = host();
  auto r = precheck::evaluate(s, std::nullopt);
  std::vector<std::string> ids;
  for (const auto& c : r.checks) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"os", "virt", "ram", "disk", "pexil"}));
  EXPECT_EQ(item(r, "pexil")->level, "warn");
  EXPECT_EQ(item(r, "pexil")->detail, "未安装，安装过程中将经你确认后自动安装");
  EXPECT_TRUE(r.can_install);
  EXPECT_FALSE(r.pexil_installed);

  s.hvci = true;  // without a hypervisor: no compat item
  EXPECT_EQ(item(precheck::evaluate(s, "7.2"), "compat"), nullptr);
  s.hypervisor = true;
  s.virt_fw = false;
  auto h = precheck::evaluate(s, "7.2");
  ASSERT_NE(item(h, "compat"), nullptr);
  EXPECT_EQ(item(h, "compat")->level, "warn");
  EXPECT_NE(item(h, "compat")->detail.find("内存完整性"), std::string::npos);
  EXPECT_EQ(item(h, "pexil")->detail, "已安装 7.2");
  EXPECT_TRUE(h.pexil_installed);
  s.hvci = false;
  EXPECT_NE(item(precheck::evaluate(s, "7.2"), "compat")->detail.find("WSL"), std::string::npos);

  // Only warnings: installable.
  s = host();
  s.ram_gb = 7;
  EXPECT_TRUE(precheck::evaluate(s, std::nullopt).can_install);
}

TEST(PrecheckRules, ReadingSysInfo) {
  auto a = precheck::parse_sysinfo(
      R"({"os":"Win","build":19045,"ram_gb":15.9,"cores":4,"hypervisor":false,"free_gb":80.5,"extra":1})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(a->virt_fw.has_value());
  EXPECT_FALSE(a->hvci);
  EXPECT_EQ(a->ram_gb, 15.9);
  auto b = precheck::parse_sysinfo(R"(["Win",19045,16,4,null,true,80,true])");
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(b->hypervisor);
  EXPECT_TRUE(b->hvci);
  EXPECT_EQ(b->free_gb, 80);
  auto c = precheck::parse_sysinfo(R"({"build":19045,"ram_gb":16,"cores":4,"hypervisor":false,"free_gb":80})");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "missing field `os` at line 1 column 69");
  auto d = precheck::parse_sysinfo("\"text\"");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text().rfind("invalid type: string \"text\", expected struct SysInfo", 0), 0u);
  EXPECT_EQ(precheck::short_number(15.9), "15.9");
  EXPECT_EQ(precheck::short_number(16), "16");
}

TEST_F(Precheck, ProbeThroughPowerShell) {
  ps_fixtures({{"sysinfo", {{"ram_gb", 7.5}, {"free_gb", 30}}}, {"free_gb_by_drive", {{"D", 12.5}}}});
  auto info = rt::block_on(precheck::system_info());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->ram_gb, 7.5);
  EXPECT_EQ(info->free_gb, 30);  // no drive letter here: drive C
  auto calls = ps_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["kind"], "sysinfo");
  EXPECT_EQ(calls[0]["args"][0], "-NoProfile");

  // A data directory on drive D probes D.
  set_env("PEXIL_DATA_DIR", "D:\\PEXIL");
  auto on_d = rt::block_on(precheck::system_info());
  set_env("PEXIL_DATA_DIR", data.string());
  ASSERT_TRUE(on_d);
  EXPECT_EQ(on_d->free_gb, 12.5);
  EXPECT_NE(ps_calls().back()["script"].get<std::string>().find("Get-PSDrive -Name 'D'"), std::string::npos);

  // The report: VirtualBox answers through the simulated tool.
  auto rep = rt::block_on(precheck::run_checks());
  ASSERT_TRUE(rep);
  EXPECT_EQ(item(*rep, "ram")->level, "warn");
  EXPECT_EQ(item(*rep, "disk")->level, "warn");
  EXPECT_EQ(item(*rep, "pexil")->detail, "已安装 7.2.20r175154");
  EXPECT_TRUE(rep->can_install);
  EXPECT_TRUE(rep->pexil_installed);
  auto j = precheck::to_json(*rep);
  EXPECT_EQ(json::dump(j["checks"][0]).rfind("{\"id\":\"os\",\"label\":\"操作系统\",\"level\":\"ok\",\"detail\":", 0), 0u);

  // Failures: PowerShell's error text, or the reader's.
  ps_fault({{"args", {"sysinfo"}}, {"exit", 1}, {"stderr", "Get-CimInstance : Access denied"}, {"times", 1}});
  auto e1 = rt::block_on(precheck::run_checks());
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().chain(), "Get-CimInstance : Access denied");
  ps_fixtures({{"sysinfo_raw", R"({"build":1,"ram_gb":1,"cores":1,"hypervisor":false,"free_gb":1})"}});
  auto e2 = rt::block_on(precheck::run_checks());
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().text().rfind("missing field `os`", 0), 0u);
}
