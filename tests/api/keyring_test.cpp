// The session tokens through the real credential store: libsecret talking to a private
// gnome-keyring-daemon (started by with_keyring.sh under dbus-run-session).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "pexil/api/service.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/credentials.hpp"

using namespace pexil;

namespace {
std::string secret_tool(std::vector<std::string> args) {
  proc::Spec run_spec;
  run_spec.program = "secret-tool";
  run_spec.args = std::move(args);
  auto out = proc::run(run_spec);
  return out && out->success() ? std::string(text::trim(out->out)) : std::string("(none)");
}
}  // namespace

TEST(Keyring, SessionTokensAreStoredAndRestoredThroughTheSecretService) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through with_keyring.sh";
  char tmpl[] = "/tmp/pexil-keyring-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("PEXIL_DATA_DIR", dir.c_str(), 1);
  app::Store machine_store(app::state_path());
  api::Service service(machine_store);

  auto s = service.session_client("http://127.0.0.1:9");
  ASSERT_TRUE(s);
  api::Tokens t{"access-α", "refresh-β", 3600, 0};
  auto st = rt::block_on(api::store_tokens(*s, t));
  ASSERT_TRUE(st) << st.error().chain();

  auto stored = api::read_credential("session");
  ASSERT_TRUE(stored);
  auto back = api::parse_tokens(*stored);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->access_token, "access-α");
  EXPECT_GT(back->issued_at, 0);
  // Another client of the same store sees the entry under the service and account names.
  EXPECT_EQ(secret_tool({"lookup", "service", "PEXIL", "account", "session"}), *stored);

  // A new start restores the session from state.json and the store.
  app::State state;
  state.server_url = "http://127.0.0.1:9";
  state.email = "a@example.test";
  ASSERT_TRUE(rt::block_on(machine_store.update([&state](app::State& cur) -> Status {
    cur = state;
    return {};
  })));
  app::AppState app;
  auto restored = rt::block_on(service.current_session());
  ASSERT_TRUE(restored) << restored.error().chain();
  auto tok = rt::block_on(api::access_token(*restored));
  ASSERT_TRUE(tok);
  EXPECT_EQ(*tok, "access-α");

  // Replacing and deleting.
  ASSERT_TRUE(api::write_credential("credential:a@example.test:0a1b2c3d", "cred"));
  EXPECT_EQ(api::read_credential("credential:a@example.test:0a1b2c3d"), "cred");
  rt::block_on(api::clear_session(*restored));
  EXPECT_FALSE(api::read_credential("session"));
  EXPECT_EQ(api::read_credential("credential:a@example.test:0a1b2c3d"), "cred");
  api::delete_credential("credential:a@example.test:0a1b2c3d");
  api::delete_credential("credential:a@example.test:0a1b2c3d");  // a missing entry is no failure
  EXPECT_FALSE(api::read_credential("credential:a@example.test:0a1b2c3d"));
  // The store's size limit holds here as it does on the other platform.
  auto big = api::write_credential("session", std::string(1281, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "KEYRING|写入系统凭据库失败");
  EXPECT_TRUE(api::write_credential("session", std::string(1280, 'x')));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Run without a session bus (a server, a container): the failure says what is missing.
TEST(NoKeyring, WritingSaysThatThereIsNoDesktopSessionOrKeyring) {
  ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run without a session bus";
  auto st = api::write_credential("session", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "KEYRING|写入系统凭据库失败");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_TRUE(st.error().cause()->text().starts_with("没有可用的系统密钥环：当前没有桌面会话"))
      << st.error().chain();
  // The library's own words stay behind it for a report.
  ASSERT_NE(st.error().cause()->cause(), nullptr);
  EXPECT_TRUE(st.error().cause()->cause()->text().starts_with("Secret Service store failed")) << st.error().chain();
}
