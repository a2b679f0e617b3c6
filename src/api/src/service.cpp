#include "pexil/api/service.hpp"

#include <fmt/format.h>

#include "pexil/api/bootstrap.hpp"
#include "pexil/api/url.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/store.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"

namespace pexil::api {

using namespace std::chrono_literals;

namespace {

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::optional<Tokens> read_saved_tokens() {
  auto text = read_credential("session");
  if (!text) return std::nullopt;
  auto t = parse_tokens(*text);
  if (!t) return std::nullopt;
  return std::move(*t);
}

}  // namespace

Service::Service(app::Store& store, Settings settings) : store_(store), settings_(std::move(settings)) {}

Result<HttpClient> Service::session_http_client() const {
  ClientConfig cfg;
  cfg.default_headers.push_back({"X-Pexil-Client", settings_.client_version});
  cfg.connect_timeout = 8s;
  cfg.total_timeout = 30s;
  cfg.ca_file = settings_.ca_file;
  return make_client(std::move(cfg));
}

Result<SessionPtr> Service::session_client(std::string_view server) {
  std::string u = without_trailing_slashes(text::trim_unicode(server));
  if (!(u.starts_with("https://") || is_local_http_url(u))) return fail(std::string(kBadServerAddress));
  auto client = PEXIL_TRY(session_http_client());
  return std::make_shared<ApiSession>(*this, std::move(client), std::move(u));
}

rt::Task<Result<SessionPtr>> Service::current_session() {
  auto slot = co_await session_.lock();
  if (*slot) co_return *slot;
  const auto seen = credential_generation();
  const std::string server_url = store_.state().server_url;
  if (server_url.empty()) co_return fail(std::string(kNotLoggedIn));
  auto made = session_client(server_url);
  if (!made) co_return std::unexpected(std::move(made).error());
  SessionPtr s = std::move(*made);
  // The credential store may wait on another process: off the runtime's threads.
  auto read = [] { return read_saved_tokens(); };
  std::optional<Tokens> tokens = co_await rt::blocking(std::move(read));
  if (!tokens) co_return fail(std::string(kNotLoggedIn));
  // A login or logout that came while the entry was read makes what was read stale.
  if (!claim_credential_if(*s, seen)) co_return fail(std::string(kNotLoggedIn));
  {
    auto t = co_await s->tokens.lock();
    *t = std::move(tokens);
  }
  *slot = s;
  spawn_list_refresh(s);
  co_return s;
}

// ---- the claim on the credential entry: the lock covers each check with its write or
// delete, so a logout cannot slip between them ----

std::uint64_t Service::claim_locked(ApiSession& s) {
  const auto before = claim_;
  claim_ = ++claims_made_;
  s.generation.store(claim_);
  return before;
}

std::uint64_t Service::claim_credential(ApiSession& s) {
  std::lock_guard<std::mutex> l(claim_mu_);
  return claim_locked(s);
}

bool Service::claim_credential_if(ApiSession& s, std::uint64_t seen) {
  std::lock_guard<std::mutex> l(claim_mu_);
  if (claim_ != seen) return false;
  claim_locked(s);
  return true;
}

std::uint64_t Service::credential_generation() {
  std::lock_guard<std::mutex> l(claim_mu_);
  return claim_;
}

void Service::undo_claim(const ApiSession& s, std::uint64_t previous_generation,
                         const std::optional<std::string>& previous_text) {
  std::lock_guard<std::mutex> l(claim_mu_);
  if (claim_ != s.generation.load()) return;  // a newer login or a logout came meanwhile
  if (previous_text) (void)write_credential("session", *previous_text);
  else delete_credential("session");
  claim_ = previous_generation;
}

void Service::end_claims() {
  std::lock_guard<std::mutex> l(claim_mu_);
  claim_ = ++claims_made_;  // a generation no session holds
  delete_credential("session");
}

Result<bool> Service::write_claimed(ApiSession& s, const std::string& text) {
  std::lock_guard<std::mutex> l(claim_mu_);
  std::optional<std::uint64_t> fresh_claim;
  if (s.generation.load() == 0) fresh_claim = claim_locked(s);
  else if (s.generation.load() != claim_) return false;  // logged out or replaced meanwhile
  auto written = write_credential("session", text);
  if (!written && fresh_claim) {
    claim_ = *fresh_claim;  // nothing was stored: the earlier claim stands
    s.generation.store(0);
  }
  PEXIL_TRY(std::move(written));
  return true;
}

void Service::forget_claimed(const ApiSession& s) {
  std::lock_guard<std::mutex> l(claim_mu_);
  if (s.generation.load() == claim_) delete_credential("session");
}

// ---- configuration codes and the saved address ----

Result<bootstrap::Applied> Service::apply_code(std::string_view text, std::string_view source) {
  std::lock_guard<std::mutex> lock(boot_cache_mu_);
  return bootstrap::apply_code_locked(settings_, text, source);
}

rt::Task<void> Service::save_server_url(SessionPtr s, std::string base) {
  s->set_base(without_trailing_slashes(base));
  // Only an address that is already saved is replaced; refusing leaves the file untouched.
  std::function<Status(app::State&)> change = [base](app::State& st) -> Status {
    if (st.server_url.empty() || st.server_url == base) return fail("unchanged");
    st.server_url = base;
    return {};
  };
  auto saved = co_await store_.update(std::move(change));
  (void)saved;
}

}  // namespace pexil::api
