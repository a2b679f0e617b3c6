// The account's pure rules: e-mail normalisation, the account-switch guard, the payment
// address check, order bodies, local device marks, and the command table entries.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "account_fixture.hpp"
#include "pexil/account/account.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/base/fs.hpp"

using namespace pexil;

TEST(Email, TrimsUnicodeSpaceAndLowerCasesByUnicodeRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Ann.Lee@Example.COM \t\n", "ann.lee@example.com"},
      {"\u3000\u00a0ÄBC@X.DE\u2003", "äbc@x.de"},  // ideographic, no-break and em spaces
      {"ＡＢ@Ｘ", "ａｂ@ｘ"},                      // full-width letters
      {"İstanbul@X", "i\u0307stanbul@x"},         // the dot stays as a combining mark
      {"ΟΔΟΣ@x", "οδος@x"},                       // final sigma before the "@"
      {"ΣΑ@x", "σα@x"},
      {"Α.Σ.@X", "α.ς.@x"},
      {"ΑΣ.COM", "ασ.com"},                       // a dot does not end the word
      {"ДИМА@Пример.РФ", "дима@пример.рф"},
      {"a b@x", "a b@x"},                         // inner space stays
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(account::normalize_email(in), want) << in;
}

TEST(Email, AccountSwitchGuardProtectsMachinesOfAnotherAccount) {
  app::State none;
  none.email = "old@example.test";
  app::State owned = none;
  owned.vms.push_back(app::VmEntry{.id = "a1b2c3d4"});
  app::State nameless = owned;
  nameless.email = "";
  EXPECT_FALSE(account::account_switch_refusal(none, "new@example.test"));
  EXPECT_FALSE(account::account_switch_refusal(owned, "old@example.test"));
  EXPECT_FALSE(account::account_switch_refusal(nameless, "new@example.test"));
  auto r = account::account_switch_refusal(owned, "new@example.test");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "OTHER_ACCOUNT|本机已有属于 old@example.test 的虚拟机，请先删除它们后再切换账号");
}

TEST(PayUrl, DecidesOnTheParsedAddress) {
  const std::pair<const char*, bool> cases[] = {
      {"https://pay.example.test/o/1?x=1", true},
      {"https://pay.example.test", true},
      {"https://pay.example.test:8443/p", true},
      {"https://[2001:db8::1]:443/p", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080/pay/1", true},
      {"http://localhost/pay", true},
      {"http://[::1]:9/p", true},
      // refused
      {"", false},
      {"https://", false},  // no host
      {"https://:443/p", false},
      {"HTTPS://pay.example.test", false},
      {"http://pay.example.test/", false},
      {"http://12", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://localhost.evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://127.0.0.1:80@evil.example/", false},
      {"https://pay.example.test@evil.example/", false},
      {"https://pay.example.test:/p", false},
      {"https://pay.example.test:44a/p", false},
      {"https://pay.example.test/a b", false},
      {"https://pay.example.test/\n", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(account::is_allowed_pay_url(url), ok) << url;
}

TEST(Orders, BodyIsThePurchaseOrTheRenewalForm) {
  using O = std::optional<std::string>;
  EXPECT_EQ(json::dump(account::new_order_body(O("monthly"), 3, std::nullopt)), R"({"plan_id":"monthly","quantity":3})");
  EXPECT_EQ(json::dump(account::new_order_body(std::nullopt, 2, std::nullopt)), R"({"plan_id":"","quantity":2})");
  // A subscription makes it a renewal of one month, whatever else is given.
  EXPECT_EQ(json::dump(account::new_order_body(O("monthly"), 5, O("sub-9"))), R"({"quantity":1,"subscription_id":"sub-9"})");
}

TEST(Devices, LocalMarkComesFromTheMachinesOfThisComputerOnly) {
  app::State st;
  st.vms.push_back(app::VmEntry{.id = "a", .device_id = "abc123"});
  st.vms.push_back(app::VmEntry{.id = "b", .device_id = ""});
  std::vector<account::CloudDevice> d = {
      {.device_id = "abc123", .local = false},  // the service said false
      {.device_id = "ABC123", .local = false},  // letter case counts
      {.device_id = "ffff", .local = true},     // the service said true
      {.device_id = "", .local = true},         // an empty id never matches
  };
  account::mark_local(d, st);
  EXPECT_TRUE(d[0].local);
  EXPECT_FALSE(d[1].local);
  EXPECT_FALSE(d[2].local);
  EXPECT_FALSE(d[3].local);
}

TEST(Commands, EveryAccountCommandHasABody) {
  // Nothing runs: the store's file is never read or written.
  app::Store store(std::filesystem::temp_directory_path() / "pexil-no-such-dir" / "state.json");
  api::Service service(store);
  test::RecordedLinks links;
  account::Account acct(store, service, links);
  cmd::Registry registry;
  acct.bind(registry);
  for (const char* name : {"login", "register", "logout", "session_info", "account_info", "change_password",
                           "apply_boot_code", "plans", "create_order", "order_status", "reopen_pay_page", "billing",
                           "subscriptions", "cloud_devices", "release_cloud_device"}) {
    const cmd::Body* b = registry.find(name);
    ASSERT_NE(b, nullptr) << name;
    EXPECT_TRUE(b->async) << name;
  }
}
