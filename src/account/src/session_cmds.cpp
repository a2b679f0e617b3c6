// Session and account information, password change and configuration codes.
#include <fmt/format.h>

#include "pexil/account/account.hpp"
#include "pexil/api/bootstrap.hpp"
#include "pexil/api/calls.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/store.hpp"
#include "pexil/api/service.hpp"

namespace pexil::account {

// Works without a login too: a missing session only makes logged_in false and is not an error.
rt::Task<SessionInfo> Account::session_info() {
  // A copy taken before the wait, so the e-mail and the address come from the same state.
  const app::State st = store_.state();
  SessionInfo info;
  info.email = st.email;
  info.server_url = st.server_url;
  info.app_version = api_.settings().client_version;
  auto s = co_await api_.current_session();
  info.logged_in = s.has_value();
  co_return info;
}

rt::Task<Result<api::Me>> Account::account_info() {
  PEXIL_CO_AWAIT(auto s, api_.current_session());
  auto task = api::me(std::move(s));
  co_return co_await std::move(task);
}

rt::Task<Status> Account::change_password(std::string current, std::string fresh) {
  PEXIL_CO_AWAIT(auto s, api_.current_session());
  json::Value body = json::Value::object();
  body["current_password"] = std::move(current);
  body["new_password"] = std::move(fresh);
  std::string method = "POST";
  std::string path = "/api/password/change";
  auto task = api::send(std::move(s), std::move(method), std::move(path), std::move(body));
  PEXIL_CO_AWAIT(std::ignore, std::move(task));
  co_return Status{};
}

namespace {

// Takes its client and address by value, so the coroutine owns them while it is suspended.
rt::Task<bool> healthy(api::HttpClient client, std::string base) {
  auto task = api::bootstrap::probe_health(std::move(client), std::move(base));
  co_return co_await std::move(task);
}

}  // namespace

// Before login: the saved address follows the code only when it was one of the known
// addresses (a server the user typed stays). A state left as it is is not rewritten.
rt::Task<Status> Account::move_saved_server(std::string reachable) {
  const api::Settings& settings = api_.settings();
  auto applies = [&settings](const app::State& st) {
    return !st.server_url.empty() && api::bootstrap::is_listed_endpoint(settings, st.server_url);
  };
  // Checked first to avoid a needless update, then again inside the change, because the state may
  // have moved on in between.
  if (!applies(store_.state())) co_return Status{};
  std::function<Status(app::State&)> change = [applies, reachable](app::State& st) -> Status {
    if (applies(st)) st.server_url = reachable;
    return {};
  };
  PEXIL_CO_AWAIT(std::ignore, store_.update(std::move(change)));
  co_return Status{};
}

rt::Task<Result<BootCodeReply>> Account::apply_boot_code(std::string code) {
  // Applying the code runs through rt::blocking, and the closure owns the code string.
  auto apply = [this, code = std::move(code)] { return api_.apply_code(code, api::bootstrap::kManualOrigin); };
  PEXIL_CO_AWAIT(auto applied, rt::blocking(std::move(apply)));

  BootCodeReply out;
  out.api = applied.payload.api;
  out.newer = applied.newer;
  api::HttpClient client = api::bootstrap::boot_client(api_.settings());
  // Probed one at a time in the code's order. With three addresses and the first one down, the
  // second is taken if it answers and the third is never tried.
  for (const auto& base : out.api) {
    auto probe = healthy(client, base);
    if (co_await std::move(probe)) {
      out.reachable = base;
      break;
    }
  }
  // No address answered: the code stays applied and the command still succeeds, with reachable
  // empty and the saved server unchanged.
  if (!out.reachable) co_return out;

  std::string reachable = *out.reachable;
  {
    // The slot stays locked to the end of this block, so the session seen by the test cannot be
    // swapped by another holder of the lock before the address is saved.
    auto slot = co_await api_.session_slot().lock();
    if (*slot) {
      api::SessionPtr s = *slot;
      co_await api_.save_server_url(std::move(s), reachable);
    } else {
      // Logged out, so only the saved state can change, and a failed update fails the command even
      // though the code has been applied.
      PEXIL_CO_AWAIT(std::ignore, move_saved_server(reachable));
    }
  }
  log::info("boot", fmt::format("配置码已应用，后台地址换到 {}", reachable));
  co_return out;
}

}  // namespace pexil::account
