// Session and account information, password change and configuration codes.
#include <fmt/format.h>

#include "pexil/account/account.hpp"
#include "pexil/api/bootstrap.hpp"
#include "pexil/api/calls.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/app/state.hpp"

namespace pexil::account {

rt::Task<SessionInfo> session_info(AppState& app) {
  auto load = [] { return commands::load_state(); };
  State st = co_await rt::blocking(std::move(load));
  SessionInfo info;
  info.email = st.email;
  info.server_url = st.server_url;
  info.app_version = api::settings()->client_version;
  auto s = co_await api::current_session(app);
  info.logged_in = s.has_value();
  co_return info;
}

rt::Task<Result<api::Me>> account_info(AppState& app) {
  PEXIL_CO_AWAIT(auto s, api::current_session(app));
  auto task = api::me(std::move(s));
  co_return co_await std::move(task);
}

rt::Task<Status> change_password(AppState& app, std::string current, std::string fresh) {
  PEXIL_CO_AWAIT(auto s, api::current_session(app));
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

rt::Task<bool> healthy(api::HttpClient client, std::string base) {
  auto task = bootstrap::probe_health(std::move(client), std::move(base));
  co_return co_await std::move(task);
}

// Before login: the saved address follows the code only when it was one of the known
// addresses (a server the user typed stays). A file left as it is is not rewritten.
Status move_saved_server(const std::string& reachable) {
  auto applies = [](const State& st) {
    return !st.server_url.empty() && bootstrap::is_listed_endpoint(st.server_url);
  };
  if (!applies(commands::load_state())) return {};
  auto r = commands::update_state([&](State& st) -> Status {
    if (applies(st)) st.server_url = reachable;
    return {};
  });
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

}  // namespace

rt::Task<Result<BootCodeReply>> apply_boot_code(AppState& app, std::string code) {
  auto apply = [code = std::move(code)] { return bootstrap::apply_code(code, bootstrap::kManualOrigin); };
  PEXIL_CO_AWAIT(auto applied, rt::blocking(std::move(apply)));

  BootCodeReply out;
  out.api = applied.payload.api;
  out.newer = applied.newer;
  api::HttpClient client = bootstrap::boot_client();
  for (const auto& base : out.api) {
    auto probe = healthy(client, base);
    if (co_await std::move(probe)) {
      out.reachable = base;
      break;
    }
  }
  if (!out.reachable) co_return out;

  std::string reachable = *out.reachable;
  {
    auto slot = co_await app.session.lock();
    if (*slot) {
      api::SessionPtr s = *slot;
      auto save = [s, reachable] { bootstrap::save_server_url(s, reachable); };
      co_await rt::blocking(std::move(save));
    } else {
      auto move = [reachable] { return move_saved_server(reachable); };
      PEXIL_CO_AWAIT(std::ignore, rt::blocking(std::move(move)));
    }
  }
  logbuf::info("boot", fmt::format("配置码已应用，后台地址换到 {}", reachable));
  co_return out;
}

}  // namespace pexil::account
