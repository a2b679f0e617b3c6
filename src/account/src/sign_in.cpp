// Login, registration and logout.
#include <fmt/format.h>

#include "pexil/account/account.hpp"
#include "pexil/api/status.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/app/state.hpp"

namespace pexil::account {

using namespace std::chrono_literals;

std::optional<std::string> account_switch_refusal(const State& st, std::string_view normalized_email) {
  if (st.vms.empty() || st.email.empty() || st.email == normalized_email) return std::nullopt;
  return fmt::format("本机已有属于 {} 的虚拟机，请先删除它们后再切换账号", st.email);
}

namespace {

rt::Task<void> after_sign_in(AppState& app) {
  auto task = links().resume_routes(app);
  co_await std::move(task);
}

rt::Task<Status> sign_in_and_resume(AppState& app, std::string server, std::string email, std::string password,
                                    bool registration) {
  auto task = api::sign_in(app, std::move(server), std::move(email), std::move(password), registration);
  PEXIL_CO_AWAIT(std::ignore, std::move(task));
  co_await after_sign_in(app);
  co_return Status{};
}

}  // namespace

rt::Task<Status> login(AppState& app, std::string server, std::string email, std::string password) {
  return sign_in_and_resume(app, std::move(server), std::move(email), std::move(password), false);
}

rt::Task<Status> register_account(AppState& app, std::string server, std::string email, std::string password) {
  return sign_in_and_resume(app, std::move(server), std::move(email), std::move(password), true);
}

rt::Task<void> logout(AppState& app) {
  auto got = co_await api::current_session(app);
  if (got) {
    api::SessionPtr s = *got;
    std::string token;
    {
      auto g = co_await s->tokens.lock();
      if (*g) token = (*g)->access_token;
    }
    if (!token.empty()) {
      // Best effort: whatever the service answers, this computer signs out.
      api::Request req = api::logout_request(api::base_url(*s), token);
      auto sent = s->client.send(std::move(req));
      (void)co_await std::move(sent);
    }
  }
  // No session is current from here on: a refresh still in flight cannot write its tokens
  // back, nor can a refused one delete a later login's entry.
  auto forget = [] { api::end_claims(); };
  co_await rt::blocking(std::move(forget));
  if (got) {
    auto clear = api::clear_session(*got);
    co_await std::move(clear);
  }
  {
    auto slot = co_await app.session.lock();
    slot->reset();
  }
  Links& l = links();
  auto routes = l.stop_routes(app);
  co_await std::move(routes);
  auto proxy = l.stop_host_proxy(app);
  co_await std::move(proxy);
  logbuf::info("auth", "已退出登录，所有入口转发器和内核已停止（运行中的虚拟机已断网）");
}

}  // namespace pexil::account

namespace pexil::api {

using namespace std::chrono_literals;

namespace {

Request credentials_post(std::string_view base, std::string_view path, std::string_view email,
                         std::string_view password) {
  Request r;
  r.method = "POST";
  r.url = std::string(base) + std::string(path);
  json::Value body = json::Value::object();
  body["email"] = std::string(email);
  body["password"] = std::string(password);
  r.body = json::dump(body);
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

// The one send with at most one fail-over; a reply of any status ends it.
rt::Task<Result<Reply>> post_credentials(SessionPtr s, bool registration, std::string email, std::string password) {
  std::function<Request(const std::string&)> build = [&s, registration, &email, &password](const std::string& base) {
    return registration ? register_request(s->client, base, email, password)
                        : login_request(s->client, base, email, password);
  };
  auto task = send_with_fail_over(s, std::move(build));
  auto sent = co_await std::move(task);
  if (!sent) co_return std::unexpected(std::move(sent).error().error);
  co_return std::move(*sent);
}

std::optional<std::string> read_saved_tokens() { return read_credential("session"); }

}  // namespace

Request register_request(const HttpClient&, std::string_view base, std::string_view email, std::string_view password) {
  return credentials_post(base, "/api/register", email, password);
}

Request login_request(const HttpClient&, std::string_view base, std::string_view email, std::string_view password) {
  return credentials_post(base, "/api/login", email, password);
}

Request logout_request(std::string_view base, std::string_view access_token) {
  Request r;
  r.method = "POST";
  r.url = std::string(base) + "/api/logout";
  r.headers.push_back({"Authorization", "Bearer " + std::string(access_token)});
  r.timeout = std::chrono::milliseconds(5000);
  return r;
}

rt::Task<Status> sign_in(AppState& app, std::string server, std::string email, std::string password,
                         bool registration) {
  std::string norm = account::normalize_email(email);
  auto load = [] { return commands::load_state(); };
  State st = co_await rt::blocking(std::move(load));
  if (auto refusal = account::account_switch_refusal(st, norm)) co_return fail(std::move(*refusal));

  auto made = session_client(server);
  if (!made) co_return std::unexpected(std::move(made).error());
  SessionPtr s = std::move(*made);

  if (registration) {
    auto task = post_credentials(s, true, norm, password);
    PEXIL_CO_AWAIT(auto reply, std::move(task));
    auto checked = check_status(reply);
    if (!checked) co_return checked;
  }
  auto task = post_credentials(s, false, norm, password);
  PEXIL_CO_AWAIT(auto reply, std::move(task));
  auto tokens = read_tokens(reply);
  if (!tokens) co_return std::unexpected(std::move(tokens).error());

  // The credential entry and state.json change together: the tokens are kept only once
  // state.json names the server they belong to, else the entry goes back to what it was.
  // This login's session becomes the current one before its tokens are stored, so a
  // refresh of the previous session still in flight writes or deletes nothing.
  auto read_prev = [&s] {
    auto text = read_saved_tokens();
    auto generation = claim_credential(*s);
    return std::make_pair(std::move(text), generation);
  };
  auto before = co_await rt::blocking(std::move(read_prev));
  const std::optional<std::string> previous = std::move(before.first);
  const std::uint64_t previous_generation = before.second;
  auto store = store_tokens(s, std::move(*tokens));
  auto stored = co_await std::move(store);
  if (!stored) {
    auto undo = [&s, previous, previous_generation] { undo_claim(*s, previous_generation, previous); };
    co_await rt::blocking(std::move(undo));
    co_return stored;
  }
  std::string base = base_url(*s);
  auto write = [base, norm] {
    return commands::update_state([&](State& cur) -> Status {
      if (auto refusal = account::account_switch_refusal(cur, norm)) return fail(std::move(*refusal));
      cur.server_url = base;
      cur.email = norm;
      return {};
    });
  };
  auto saved = co_await rt::blocking(std::move(write));
  if (!saved) {
    auto undo = [&s, previous, previous_generation] { undo_claim(*s, previous_generation, previous); };
    co_await rt::blocking(std::move(undo));
    {
      auto g = co_await s->tokens.lock();
      g->reset();
    }
    co_return std::unexpected(std::move(saved).error());
  }

  spawn_list_refresh(s);
  {
    auto slot = co_await app.session.lock();
    *slot = s;
  }
  logbuf::info("auth", "已登录");
  co_return Status{};
}

}  // namespace pexil::api
