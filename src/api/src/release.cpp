/*
 * Keeps one process-wide verifier: verify_release calls a copy of it, so the check runs without
 * the lock, and an empty one fails with NOT_BUILT.
 */
#include "pexil/api/release.hpp"

#include "pexil/base/runtime.hpp"

namespace pexil::api {

namespace {
rt::Guarded<ReleaseVerifier>& verifier() {
  static rt::Guarded<ReleaseVerifier> v;
  return v;
}
}  // namespace

void set_release_verifier(ReleaseVerifier v) { *verifier().lock() = std::move(v); }

Status verify_release(std::string_view kind, const Asset& a) {
  auto v = verifier().copy();
  if (!v) return fail_coded("NOT_BUILT", "autoupdate::verify_release_signature");
  return v(kind, a);
}

}  // namespace pexil::api
