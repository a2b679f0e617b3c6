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
  auto s = co_await api::current_session(app);
  if (!s) co_return std::unexpected(std::move(s).error());
  auto task = api::me(std::move(*s));
  co_return co_await std::move(task);
}

rt::Task<Status> change_password(AppState& app, std::string current, std::string fresh) {
  auto s = co_await api::current_session(app);
  if (!s) co_return std::unexpected(std::move(s).error());
  json::Value body = json::Value::object();
  body["current_password"] = std::move(current);
  body["new_password"] = std::move(fresh);
  std::string method = "POST";
  std::string path = "/api/password/change";
  auto task = api::send(std::move(*s), std::move(method), std::move(path), std::move(body));
  auto r = co_await std::move(task);
  if (!r) co_return std::unexpected(std::move(r).error());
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
  auto applied = co_await rt::blocking(std::move(apply));
  if (!applied) co_return std::unexpected(std::move(applied).error());

  BootCodeReply out;
  out.api = applied->payload.api;
  out.newer = applied->newer;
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
      auto moved = co_await rt::blocking(std::move(move));
      if (!moved) co_return std::unexpected(std::move(moved).error());
    }
  }
  logbuf::info("boot", fmt::format("配置码已应用，后台地址换到 {}", reachable));
  co_return out;
}

}  // namespace pexil::account
