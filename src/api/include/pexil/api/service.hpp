#pragma once
// The service API client's object: the deployment settings, the saved service address (in
// the machine store), the sign-in session, the claim on the credential entry "session" and
// the lock of the boot cache. The composition root makes the one Service of the application and hands it to every
// subsystem that talks to the service; each session it makes keeps a reference to it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pexil/api/http.hpp"
#include "pexil/api/session.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/app/fwd.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::api::bootstrap {
struct Applied;
}

namespace pexil::api {

class Service {
 public:
  explicit Service(app::Store& store, Settings settings = build_settings());
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const Settings& settings() const { return settings_; }
  app::Store& store() const { return store_; }

  // The session HTTP client: X-Pexil-Client, 8 s to connect, 30 s per request.
  Result<HttpClient> session_http_client() const;
  // A session without tokens for a server address typed or saved: trimmed, trailing "/"
  // removed, https or a local plain-http address.
  Result<SessionPtr> session_client(std::string_view server);
  // The current sign-in session, restored from the saved address and the credential entry
  // "session" when none is held. The slot is held across a whole restoration, so concurrent
  // first calls restore once.
  rt::Task<Result<SessionPtr>> current_session();
  // The slot itself: a login puts its session there, a logout empties it, and a reader that
  // must not restore one looks into it.
  rt::AsyncMutexOf<SessionPtr>& session_slot() { return session_; }

  // The credential entry "session" belongs to the application's current session: the one
  // that a login or the restoration at start made current, until a logout or a newer login.
  // A session that is no longer current (a refresh still in flight from before a logout or
  // an account switch) neither writes nor deletes the entry. Each claim has a generation
  // number; the check and the write or delete happen under one lock.
  //
  // Makes `s` the current session; returns the generation it replaced.
  std::uint64_t claim_credential(ApiSession& s);
  // Makes `s` current only if no other claim happened since `seen` was read.
  bool claim_credential_if(ApiSession& s, std::uint64_t seen);
  std::uint64_t credential_generation();
  // A failed login: the entry goes back to `previous_text` and, unless another claim came
  // meanwhile, the claim back to `previous_generation`.
  void undo_claim(const ApiSession& s, std::uint64_t previous_generation,
                  const std::optional<std::string>& previous_text);
  // Logout: no session is current any more and the entry is deleted.
  void end_claims();
  // The entry written for `s`: a session that has never claimed it claims it (a login); one
  // whose claim has ended writes nothing (false). Blocking (the credential store).
  Result<bool> write_claimed(ApiSession& s, const std::string& text);
  // The entry deleted, while `s` is current. Blocking.
  void forget_claimed(const ApiSession& s);

  // Verifies a configuration code with the trusted keys; stores a newer one in boot.json.
  // One at a time. Blocking.
  Result<bootstrap::Applied> apply_code(std::string_view text, std::string_view source);
  // The session's base becomes `base` (trailing "/" cut); a saved server_url that differs is
  // replaced by `base` as passed. A failure to save is ignored.
  rt::Task<void> save_server_url(SessionPtr s, std::string base);

 private:
  std::uint64_t claim_locked(ApiSession& s);

  app::Store& store_;
  const Settings settings_;
  rt::AsyncMutexOf<SessionPtr> session_;
  // The current claim on the credential entry and the claims made so far.
  std::mutex claim_mu_;
  std::uint64_t claim_ = 0;
  std::uint64_t claims_made_ = 0;
  std::mutex boot_cache_mu_;
};

}  // namespace pexil::api
