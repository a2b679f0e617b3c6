#pragma once
// The login session and the authorised request loop of the service API.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "pexil/api/http.hpp"
#include "pexil/app/fwd.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::api {

inline constexpr std::string_view kNotLoggedIn = "UNAUTHORIZED|未登录";
inline constexpr std::string_view kLoginExpired = "UNAUTHORIZED|登录已过期，请重新登录";
inline constexpr std::string_view kBadServerAddress = "HTTPS_ONLY|服务器地址必须使用 https://（本机调试可用 http://127.0.0.1）";
// The service name of every credential-store entry of the system.
inline constexpr std::string_view kCredentialService = "PEXIL";
// The credential store takes at most this many UTF-16 code units of secret.
inline constexpr std::size_t kMaxSecretUnits = 1280;

// The login tokens. Stored compactly in the credential entry "session".
struct Tokens {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;  // seconds; 0: not given
  std::int64_t issued_at = 0;    // Unix seconds; 0: not given
  bool operator==(const Tokens&) const = default;
};
Result<Tokens> parse_tokens(std::string_view text);
std::string tokens_to_text(const Tokens& t);

using Instant = std::chrono::steady_clock::time_point;

class Service;

class ApiSession {
 public:
  ApiSession(Service& svc, HttpClient c, std::string base) : service(svc), client(std::move(c)), base_(std::move(base)) {}

  // The client that made it: its settings, the credential claim and the saved address.
  Service& service;
  HttpClient client;
  // Fail-over state: the end of the last fruitless round (owned by the fail-over).
  rt::AsyncMutexOf<std::optional<Instant>> fail_over_lock;
  // Empty: not logged in.
  rt::AsyncMutexOf<std::optional<Tokens>> tokens;
  // Serialises refreshes; the end of the last refresh that failed.
  rt::AsyncMutexOf<std::optional<Instant>> refresh_lock;
  // Which claim on the credential entry "session" this session holds (0: none yet).
  std::atomic<std::uint64_t> generation{0};

  // The base URL in use, without trailing "/" (copied under a reader lock).
  std::string base() const;
  void set_base(std::string b);

 private:
  mutable std::shared_mutex base_mu_;
  std::string base_;
};
using SessionPtr = std::shared_ptr<ApiSession>;

// Sessions are made by Service (service.hpp).
std::string base_url(const ApiSession& s);
// The access token, refreshed first when it is due.
rt::Task<Result<std::string>> access_token(SessionPtr s);
// True when tokens issued at `issued_at` with `expires_in` should be refreshed at `now`.
bool tokens_due(const Tokens& t, std::int64_t now);

Request build_request(const HttpClient& client, std::string_view method, std::string_view base,
                      std::string_view path, std::string_view access_token, const json::Value* body,
                      std::optional<std::string> idempotency_key);

// One request of the authorised loop.
struct Call {
  std::string method = "GET";
  std::string path;  // begins with "/", appended to the base as it is
  std::optional<std::string> body_json;  // compact JSON text of the body
  std::optional<std::string> idempotency_key;
  bool fail_over = true;  // false: a connection failure is never followed by a fail-over
};
Call make_call(std::string method, std::string path, const json::Value* body = nullptr,
               std::optional<std::string> idempotency_key = std::nullopt);

// The loop: at most two attempts, a refresh after a 401 to the first, one resend after a
// fail-over. Gives the final reply with its status unchecked.
rt::Task<Result<Reply>> send_call(SessionPtr s, Call call);
// The loop, then read_json.
rt::Task<Result<json::Value>> send(SessionPtr s, std::string method, std::string path,
                                   std::optional<json::Value> body = std::nullopt,
                                   std::optional<std::string> idempotency_key = std::nullopt);
// check_status, then the whole body as one JSON value.
Result<json::Value> read_json(const Reply& reply);
// check_status, then the body text (a body that could not be read is the failure).
Result<std::string_view> checked_body(const Reply& reply);
// The decoding failure of a reply body, with the reader's message as its cause.
Error decoding_error(Error cause);

// Sends a request built for the session's base; after a connection failure on a listed
// base, fails over and sends it once more to the new base. No tokens are involved.
rt::Task<SendResult> send_with_fail_over(SessionPtr s, std::function<Request(const std::string& base)> build);

// Starts the background refresh of the address list from the session's base.
void spawn_list_refresh(const SessionPtr& s);

// ---- tokens and the credential store ----
std::optional<std::string> read_credential(std::string_view account);
Status write_credential(std::string_view account, std::string_view text);
void delete_credential(std::string_view account);

Result<Tokens> read_tokens(const Reply& reply);

// The claim on the credential entry "session": Service::claim_credential and the rest.
// Credential entry first, then the session. A session that has never claimed the entry
// claims it (a login); a session whose claim has ended fails with "UNAUTHORIZED|未登录",
// writes nothing and forgets its tokens.
rt::Task<Status> store_tokens(SessionPtr s, Tokens t);
// Forgets the session's tokens; deletes the credential entry only while `s` is current.
rt::Task<void> clear_session(SessionPtr s);
Request refresh_request(const HttpClient& client, std::string_view base, std::string_view refresh_token);
// Refreshes the pair unless another caller already replaced `stale_access_token`.
rt::Task<Status> refresh_tokens(SessionPtr s, std::string stale_access_token);

}  // namespace pexil::api
