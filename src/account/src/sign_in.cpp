// Login, registration and logout.
#include <fmt/format.h>

#include "pexil/account/account.hpp"
#include "pexil/api/status.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/store.hpp"
#include "pexil/api/service.hpp"

namespace pexil::account {

using namespace std::chrono_literals;

// Signs accounts in and out, keeping the credential entry, the email and server in state.json, and
// the session slot in step. Login and registration share sign_in, and routes resume only after it
// succeeds. Another account is refused while machines exist under the saved email; sign_in tests
// this before any request and again inside the state update. The comparison is exact, so the email
// must already be normalized. Logout tells the service first, then drops the local session and
// stops routes and proxy.
std::optional<std::string> account_switch_refusal(const app::State& st, std::string_view normalized_email) {
  if (st.vms.empty() || st.email.empty() || st.email == normalized_email) return std::nullopt;
  return fmt::format("OTHER_ACCOUNT|本机已有属于 {} 的虚拟机，请先删除它们后再切换账号", st.email);
}

// A failed sign_in returns here at once, leaving the routes as they were.
rt::Task<Status> Account::sign_in_and_resume(std::string server, std::string email,
                                             std::string password, bool registration) {
  auto task = sign_in(std::move(server), std::move(email), std::move(password), registration);
  PEXIL_CO_AWAIT(std::ignore, std::move(task));
  auto resume = links_.resume_routes();
  co_await std::move(resume);
  co_return Status{};
}

rt::Task<Status> Account::login(std::string server, std::string email, std::string password) {
  return sign_in_and_resume(std::move(server), std::move(email), std::move(password), false);
}

// Differs from login only in the flag, which makes sign_in post the registration before the same
// login.
rt::Task<Status> Account::register_account(std::string server, std::string email,
                                           std::string password) {
  return sign_in_and_resume(std::move(server), std::move(email), std::move(password), true);
}

rt::Task<void> Account::logout() {
  auto got = co_await api_.current_session();
  if (got) {
    // A copy, so got still holds the session for clear_session further down.
    api::SessionPtr s = *got;
    // The token is copied out under the lock, which is released before the request; other users of
    // the tokens need not wait for the network.
    std::string token;
    {
      auto g = co_await s->tokens.lock();
      if (*g) token = (*g)->access_token;
    }
    if (!token.empty()) {
      // Best effort: whatever the service answers, this computer signs out.
      api::Request req = logout_request(api::base_url(*s), token);
      auto sent = s->client.send(std::move(req));
      (void)co_await std::move(sent);
    }
  }
  // No session is current from here on: a refresh still in flight cannot write its tokens
  // back, nor can a refused one delete a later login's entry.
  auto forget = [this] { api_.end_claims(); };
  co_await rt::blocking(std::move(forget));
  // From here the steps no longer depend on the service's answer. Without a session only this
  // clearing is skipped; the slot, routes and proxy are still dealt with.
  if (got) {
    auto clear = api::clear_session(*got);
    co_await std::move(clear);
  }
  {
    auto slot = co_await api_.session_slot().lock();
    slot->reset();
  }
  auto routes = links_.stop_routes();
  co_await std::move(routes);
  auto proxy = links_.stop_host_proxy();
  co_await std::move(proxy);
  log::info("auth", "已退出登录，所有入口转发器和内核已停止（运行中的虚拟机已断网）");
}

namespace {

// The address is plain concatenation and the paths begin with "/", so base must not end in one:
// "B/" would give "B//api/login".
api::Request credentials_post(std::string_view base, std::string_view path, std::string_view email,
                         std::string_view password) {
  api::Request r;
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
rt::Task<Result<api::Reply>> post_credentials(api::SessionPtr s, bool registration, std::string email,
                                              std::string password) {
  // The builder runs once per address tried, so a fail-over gets a request for the new base. It
  // refers to email and password in this coroutine's frame, which stays alive until the send has
  // finished.
  std::function<api::Request(const std::string&)> build = [registration, &email, &password](const std::string& base) {
    return registration ? register_request(base, email, password) : login_request(base, email, password);
  };
  auto task = api::send_with_fail_over(s, std::move(build));
  auto sent = co_await std::move(task);
  // Only the inner error travels on. A refusal by status counts as a reply here, so the caller
  // must check it.
  if (!sent) co_return std::unexpected(std::move(sent).error().error);
  co_return std::move(*sent);
}

// Called only from sign_in's blocking step, before the entry is claimed.
std::optional<std::string> read_saved_tokens() { return api::read_credential("session"); }

}  // namespace

api::Request register_request(std::string_view base, std::string_view email, std::string_view password) {
  return credentials_post(base, "/api/register", email, password);
}

api::Request login_request(std::string_view base, std::string_view email, std::string_view password) {
  return credentials_post(base, "/api/login", email, password);
}

api::Request logout_request(std::string_view base, std::string_view access_token) {
  api::Request r;
  r.method = "POST";
  r.url = std::string(base) + "/api/logout";
  r.headers.push_back({"Authorization", "Bearer " + std::string(access_token)});
  // Replaces the client's own limit, so a silent service holds up logout for about five seconds at
  // most.
  r.timeout = std::chrono::milliseconds(5000);
  return r;
}

// On success the tokens are stored, state.json names the account and the slot holds the new
// session. A failure after the claim passes through undo_claim before the error is returned.
rt::Task<Status> Account::sign_in(std::string server, std::string email, std::string password,
                                  bool registration) {
  std::string norm = normalize_email(email);
  if (auto refusal = account_switch_refusal(store_.state(), norm)) co_return fail(std::move(*refusal));

  auto made = api_.session_client(server);
  if (!made) co_return std::unexpected(std::move(made).error());
  api::SessionPtr s = std::move(*made);

  if (registration) {
    auto task = post_credentials(s, true, norm, password);
    PEXIL_CO_AWAIT(auto reply, std::move(task));
    // Only the status of the registration reply matters; the tokens come from the login that
    // follows.
    auto checked = api::check_status(reply);
    if (!checked) co_return checked;
  }
  auto task = post_credentials(s, false, norm, password);
  PEXIL_CO_AWAIT(auto reply, std::move(task));
  auto tokens = api::read_tokens(reply);
  if (!tokens) co_return std::unexpected(std::move(tokens).error());

  // The credential entry and state.json change together: the tokens are kept only once
  // state.json names the server they belong to, else the entry goes back to what it was.
  // This login's session becomes the current one before its tokens are stored, so a
  // refresh of the previous session still in flight writes or deletes nothing.
  auto read_prev = [this, &s] {
    auto text = read_saved_tokens();
    auto generation = api_.claim_credential(*s);
    return std::make_pair(std::move(text), generation);
  };
  auto before = co_await rt::blocking(std::move(read_prev));
  const std::optional<std::string> previous = std::move(before.first);
  const std::uint64_t previous_generation = before.second;
  auto store = api::store_tokens(s, std::move(*tokens));
  auto stored = co_await std::move(store);
  if (!stored) {
    auto undo = [this, &s, previous, previous_generation] { api_.undo_claim(*s, previous_generation, previous); };
    co_await rt::blocking(std::move(undo));
    co_return stored;
  }
  // Taken from the session rather than from server, because a fail-over during the login may have
  // moved it to another address.
  std::string base = api::base_url(*s);
  std::function<Status(app::State&)> write = [base, norm](app::State& cur) -> Status {
    // The state may have changed during the awaits above, for example by a machine created under
    // the old email. A refusal here fails the update and leads to the undo below.
    if (auto refusal = account_switch_refusal(cur, norm)) return fail(std::move(*refusal));
    cur.server_url = base;
    cur.email = norm;
    return {};
  };
  auto saved = co_await store_.update(std::move(write));
  if (!saved) {
    auto undo = [this, &s, previous, previous_generation] { api_.undo_claim(*s, previous_generation, previous); };
    co_await rt::blocking(std::move(undo));
    {
      // The session object may be shared, so its tokens in memory are dropped as well as the
      // stored entry.
      auto g = co_await s->tokens.lock();
      g->reset();
    }
    co_return std::unexpected(std::move(saved).error());
  }

  api::spawn_list_refresh(s);
  {
    // Filled only after state.json was saved, so the failure paths above leave the slot's content
    // as it was.
    auto slot = co_await api_.session_slot().lock();
    *slot = s;
  }
  log::info("auth", "已登录");
  co_return Status{};
}

}  // namespace pexil::account
