/*
 * Sends authorised calls for a logged-in session and keeps its token pair current, in memory and
 * in the system credential store. send builds a Call, send_call gets a token, sends the request
 * and retries once after a 401, and read_json turns the Reply into a value or an error. Refreshes
 * of a session run one at a time under refresh_lock, which is taken before the tokens lock; the
 * tokens lock is released before any network or credential-store wait. The credential functions
 * must run off the runtime's threads, hence rt::blocking.
 */
#include "pexil/api/session.hpp"

#include <mutex>

#include "pexil/api/bootstrap.hpp"
#include "pexil/api/service.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/api/status.hpp"
#include "pexil/api/url.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/credentials.hpp"

// One shape serves both the service's reply and the text saved in the credential store, so a
// changed key would make saved logins unreadable. A missing token is a parse error; the two times
// may be absent.
PEXIL_JSON_RECORD(pexil::api::Tokens, "Tokens",
                  required("access_token", &pexil::api::Tokens::access_token),
                  required("refresh_token", &pexil::api::Tokens::refresh_token),
                  optional("expires_in", &pexil::api::Tokens::expires_in),
                  optional("issued_at", &pexil::api::Tokens::issued_at));

namespace pexil::api {

using namespace std::chrono_literals;

namespace {

std::int64_t now_unix() {
  auto t = unix_seconds();
  return t < 0 ? 0 : t;
}

}  // namespace

Result<Tokens> parse_tokens(std::string_view text) { return json::read<Tokens>(text); }
std::string tokens_to_text(const Tokens& t) { return json::dump(json::to_value(t)); }

std::string ApiSession::base() const {
  std::shared_lock<std::shared_mutex> l(base_mu_);
  return base_;
}

void ApiSession::set_base(std::string b) {
  std::unique_lock<std::shared_mutex> l(base_mu_);
  base_ = std::move(b);
}

std::string base_url(const ApiSession& s) { return s.base(); }

// Due from 60 seconds before expiry: issued at 1000 with a lifetime of 3600, the pair is due from
// 4540. With an unknown issue time or lifetime it is never due, and the token is used until the
// service answers 401.
bool tokens_due(const Tokens& t, std::int64_t now) {
  if (t.issued_at <= 0 || t.expires_in == 0) return false;
  // Above this the cast below would turn negative and make the token look long expired.
  if (t.expires_in > static_cast<std::uint64_t>(INT64_MAX)) return false;
  std::int64_t due = 0;
  // A lifetime so long that the sum leaves 64 bits is never due.
  if (__builtin_add_overflow(t.issued_at, static_cast<std::int64_t>(t.expires_in), &due)) return false;
  return now >= due - 60;
}

rt::Task<Result<std::string>> access_token(SessionPtr s) {
  std::string token;
  bool due = false;
  {
    auto g = co_await s->tokens.lock();
    if (!*g) co_return fail(std::string(kNotLoggedIn));
    token = (*g)->access_token;
    due = tokens_due(**g, now_unix());
  }
  if (!due) co_return token;
  auto r = co_await refresh_tokens(s, token);
  if (!r) {
    if (r.error().code() == "UNAUTHORIZED") co_return std::unexpected(std::move(r).error());
    co_return token;  // the service decides about the old token
  }
  // Read again: a refresh, ours or another caller's, may have replaced the pair, and a logout may
  // have emptied it.
  auto g = co_await s->tokens.lock();
  if (!*g) co_return fail(std::string(kNotLoggedIn));
  co_return (*g)->access_token;
}

Request build_request(const HttpClient&, std::string_view method, std::string_view base, std::string_view path,
                      std::string_view token, const json::Value* body, std::optional<std::string> idempotency_key) {
  Request r;
  r.method = std::string(method);
  r.url = std::string(base) + std::string(path);
  r.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  if (body) {
    r.body = json::dump(*body);
    r.headers.push_back({"Content-Type", "application/json"});
  }
  if (idempotency_key) r.headers.push_back({"Idempotency-Key", *idempotency_key});
  return r;
}

// Serialises the body at once, so the caller's value need not outlive this call and a retry sends
// the same bytes and idempotency key.
Call make_call(std::string method, std::string path, const json::Value* body,
               std::optional<std::string> idempotency_key) {
  Call c;
  c.method = std::move(method);
  c.path = std::move(path);
  if (body) c.body_json = json::dump(*body);
  c.idempotency_key = std::move(idempotency_key);
  return c;
}

namespace {

Request call_request(const Call& c, const std::string& base, const std::string& token) {
  Request r;
  r.method = c.method;
  r.url = base + c.path;
  r.headers.push_back({"Authorization", "Bearer " + token});
  if (c.body_json) {
    r.body = *c.body_json;
    r.headers.push_back({"Content-Type", "application/json"});
  }
  if (c.idempotency_key) r.headers.push_back({"Idempotency-Key", *c.idempotency_key});
  return r;
}

rt::Task<bool> listed(const Service& service, std::string base) {
  auto job = [&service, base = std::move(base)] { return bootstrap::is_listed_endpoint(service.settings(), base); };
  co_return co_await rt::blocking(std::move(job));
}

}  // namespace

// build may run twice, once per base, so it must not consume what it captures. Only a connect
// failure leads to another address: any reply, even a 500, and a timeout after connecting return
// at once, since the service may already have acted on the request. If the base is not listed or
// no alternative is found, the first error is returned.
rt::Task<SendResult> send_with_fail_over(SessionPtr s, std::function<Request(const std::string& base)> build) {
  std::string base = s->base();
  auto r = co_await s->client.send(build(base));
  if (r || !r.error().connect) co_return r;
  bool is_listed = co_await listed(s->service, base);
  if (!is_listed) co_return r;
  auto alt = co_await bootstrap::fail_over(s, base);
  if (!alt) co_return r;
  co_return co_await s->client.send(build(*alt));
}

rt::Task<Result<Reply>> send_call(SessionPtr s, Call call) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string token;
    if (attempt == 0) {
      PEXIL_CO_AWAIT(auto t, access_token(s));
      token = std::move(t);
    } else {
      // The second attempt takes the stored token directly; access_token could start another
      // refresh.
      auto g = co_await s->tokens.lock();
      if (!*g) co_return fail(std::string(kNotLoggedIn));
      token = (*g)->access_token;
    }
    SendResult r;
    if (call.fail_over) {
      std::function<Request(const std::string&)> build = [&call, &token](const std::string& base) {
        return call_request(call, base, token);
      };
      r = co_await send_with_fail_over(s, std::move(build));
    } else {
      r = co_await s->client.send(call_request(call, s->base(), token));
    }
    if (!r) co_return std::unexpected(std::move(r).error().error);
    if (r->status == 401 && attempt == 0) {
      // Passing the refused token lets refresh_tokens see whether another call has already
      // replaced it. If the refresh fails, its error ends the call in place of the 401; a 401 on
      // the second attempt is returned as an ordinary Reply.
      PEXIL_CO_AWAIT(std::ignore, refresh_tokens(s, token));
      continue;
    }
    co_return std::move(*r);
  }
  co_return fail(std::string(kNotLoggedIn));  // not reached: attempt 1 always returns
}

Error decoding_error(Error cause) { return Error("error decoding response body", std::move(cause)); }

// The view points into reply.body, so reply must outlive it. The status is checked first, so an
// error status wins over a broken body.
Result<std::string_view> checked_body(const Reply& reply) {
  PEXIL_TRY(check_status(reply));
  if (reply.body_error) return std::unexpected(*reply.body_error);
  return std::string_view(reply.body);
}

Result<json::Value> read_json(const Reply& reply) {
  auto body = PEXIL_TRY(checked_body(reply));
  auto v = json::parse(body);
  if (!v) return std::unexpected(decoding_error(std::move(v).error()));
  return v;
}

rt::Task<Result<json::Value>> send(SessionPtr s, std::string method, std::string path, std::optional<json::Value> body,
                                   std::optional<std::string> idempotency_key) {
  Call c = make_call(std::move(method), std::move(path), body ? &*body : nullptr, std::move(idempotency_key));
  PEXIL_CO_AWAIT(auto r, send_call(std::move(s), std::move(c)));
  co_return read_json(r);
}

void spawn_list_refresh(const SessionPtr& s) { rt::spawn(bootstrap::refresh_list_task(s->service, s->base())); }

// ---- credentials ----

namespace {
// Counts the length in UTF-16: "a" followed by U+1F600 is 5 bytes of UTF-8 but 3 units. A byte
// that does not decode counts as one unit.
std::size_t utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = text::decode_utf8(s, i, cp);
    if (n == 0) {
      ++units;
      ++i;
      continue;
    }
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return units;
}
}  // namespace

std::optional<std::string> read_credential(std::string_view account) {
  rt::expect_off_runtime("read_credential");
  auto r = platform::credential_store().read(kCredentialService, account);
  if (!r) return std::nullopt;
  return *r;
}

Status write_credential(std::string_view account, std::string_view text) {
  rt::expect_off_runtime("write_credential");
  // The store takes at most 2,560 bytes of UTF-16 secret; keep that limit everywhere.
  if (auto units = utf16_units(text); units > kMaxSecretUnits)
    return fail(Error("KEYRING|写入系统凭据库失败", Error("the secret has " + std::to_string(units) +
                                                    " UTF-16 code units, the store takes at most 1280")));
  auto st = platform::credential_store().write(kCredentialService, account, text);
  if (!st) return fail(Error("KEYRING|写入系统凭据库失败", std::move(st).error()));
  return {};
}

void delete_credential(std::string_view account) {
  rt::expect_off_runtime("delete_credential");
  (void)platform::credential_store().remove(kCredentialService, account);
}

Result<Tokens> read_tokens(const Reply& reply) {
  auto body = PEXIL_TRY(checked_body(reply));
  auto t = parse_tokens(body);
  if (!t) return std::unexpected(decoding_error(std::move(t).error()));
  return t;
}

namespace {

void stamp(Tokens& t) {
  if (t.issued_at == 0) t.issued_at = now_unix();
}

}  // namespace

// Writes the store before memory. A false from write_claimed means that a logout or newer login
// took the credential, so the pair is dropped here too; a write error returns early and leaves
// s->tokens as it was, for the caller to decide.
rt::Task<Status> store_tokens(SessionPtr s, Tokens t) {
  stamp(t);
  std::string text = tokens_to_text(t);
  auto write = [s, text]() -> Result<bool> { return s->service.write_claimed(*s, text); };
  PEXIL_CO_AWAIT(const bool stored, rt::blocking(std::move(write)));
  auto g = co_await s->tokens.lock();
  if (!stored) {
    g->reset();
    co_return fail(std::string(kNotLoggedIn));
  }
  *g = std::move(t);
  co_return Status{};
}

// forget_claimed deletes the saved entry only while this session still holds the claim, so
// clearing an old session cannot remove a newer login.
rt::Task<void> clear_session(SessionPtr s) {
  auto forget = [s] { s->service.forget_claimed(*s); };
  co_await rt::blocking(std::move(forget));
  auto g = co_await s->tokens.lock();
  g->reset();
}

Request refresh_request(const HttpClient&, std::string_view base, std::string_view refresh_token) {
  Request r;
  r.method = "POST";
  r.url = std::string(base) + "/api/refresh";
  json::Value body = json::Value::object();
  body["refresh_token"] = std::string(refresh_token);
  r.body = json::dump(body);
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

// Holding refresh_lock to the end makes concurrent callers queue. If two calls were refused with
// token A, the first stores B, and the second sees that B differs from stale and returns success
// without a request of its own.
rt::Task<Status> refresh_tokens(SessionPtr s, std::string stale) {
  auto last_failed = co_await s->refresh_lock.lock();
  if (*last_failed) {
    auto since = clock().now() - **last_failed;
    // After a failure recorded 5 seconds ago this waits 7 more, with the lock held, so queued
    // callers cannot send earlier either.
    if (since < 12s) co_await sleep_for(12s - since);
  }
  std::string refresh_token;
  {
    auto g = co_await s->tokens.lock();
    if (!*g) co_return fail(std::string(kNotLoggedIn));
    if ((*g)->access_token != stale) co_return Status{};  // someone else refreshed meanwhile
    refresh_token = (*g)->refresh_token;
  }
  std::function<Request(const std::string&)> build = [&s, &refresh_token](const std::string& base) {
    return refresh_request(s->client, base, refresh_token);
  };
  auto sent = co_await send_with_fail_over(s, std::move(build));
  Result<Tokens> got = sent ? read_tokens(*sent) : Result<Tokens>(std::unexpected(sent.error().error));
  if (got) {
    last_failed->reset();
    Tokens fresh = std::move(*got);
    // Stamped here as well, since store_tokens stamps only its own copy and the fallback below
    // keeps this one.
    stamp(fresh);
    auto st = co_await store_tokens(s, fresh);
    if (!st && st.error().code() == "UNAUTHORIZED") co_return st;  // the user logged out meanwhile
    if (!st) {
      // The service has already retired the old pair: keep the new one for this run, then say so.
      {
        auto g = co_await s->tokens.lock();
        *g = std::move(fresh);
      }
      log::warn("auth", "新的登录凭据没能写入系统凭据库，本次运行继续使用：" + st.error().chain());
    }
    co_return Status{};
  }
  Error e = std::move(got).error();
  // With these codes the login is treated as over, so saved and in-memory tokens both go; other
  // errors keep them for a later try.
  if (e.code() == "INVALID_REFRESH_TOKEN" || e.code() == "UNAUTHORIZED") {
    last_failed->reset();
    co_await clear_session(s);
    co_return fail(std::string(kLoginExpired));
  }
  // Other failures, such as no connection, start the 12-second pause; these two codes leave the
  // mark as it was.
  if (!(e.code() == "TOO_MANY_REQUESTS" || e.code() == "SERVER_ERROR")) *last_failed = clock().now();
  co_return std::unexpected(std::move(e));
}

}  // namespace pexil::api
