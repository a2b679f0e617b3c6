/*
 * Decides whether an offered client is newer than the running one, and checks the Ed25519
 * signature over a release's description. The signed text is rebuilt from the asset's own fields,
 * so a change to its version, build, architecture, digest or size makes the signature fail. The
 * outcome is logged and returned unchanged to the caller.
 */
#include <fmt/format.h>

#include "pexil/api/release.hpp"
#include "pexil/api/service.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/text.hpp"
#include "pexil/update/autoupdate.hpp"

namespace pexil::update {

std::optional<NewerClient> newer_client(const std::optional<api::Asset>& client) {
  if (!client || !is_newer_than_running(client->version)) return std::nullopt;
  return NewerClient{*client, UpdateOffer{client->version, client->notes, client->size, std::string(kRunningVersion)}};
}

// Must match what was signed byte for byte, including field order and the final newline. A digest
// written "AB12" enters the text as "ab12".
std::string signed_release_text(std::string_view kind, const api::Asset& a) {
  // Only A-Z are folded: a digest with other letters must not come to match.
  std::string sha = a.sha256;
  for (char& c : sha)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return fmt::format("{}\nkind={}\nversion={}\nbuild={}\narch={}\nsha256={}\nsize={}\n", kReleaseLabel, kind,
                     a.version, a.build, a.arch, sha, a.size);
}

namespace {

Status check(std::string_view kind, const api::Asset& a, const std::vector<std::string>& trusted_keys) {
  // A signature that is absent and one that is only white space both end up empty here and get the
  // same error.
  const auto sig_text = a.signature ? text::trim_unicode(*a.signature) : std::string_view();
  if (sig_text.empty()) return fail_coded("SIGNATURE", kNoSignature);
  auto sig = api::decode_base64(sig_text);
  // An Ed25519 signature is exactly 64 bytes long.
  if (!sig || sig->size() != 64) return fail_coded("SIGNATURE", kBadSignature);
  if (!api::verify_ed25519(*sig, signed_release_text(kind, a), trusted_keys))
    return fail_coded("SIGNATURE", kBadSignature);
  return {};
}

}  // namespace

Status verify_release_signature(std::string_view kind, const api::Asset& a,
                                const std::vector<std::string>& trusted_keys) {
  auto r = check(kind, a, trusted_keys);
  if (r) log::info("release", fmt::format("{} {} 发布签名有效", kind, a.version));
  else log::error("release", fmt::format("{} {}：{}", kind, a.version, r.error().text()));
  return r;
}

Status SignatureCheck::verify(std::string_view kind, const api::Asset& a) const {
  return verify_release_signature(kind, a, api_.settings().trusted_keys);
}

}  // namespace pexil::update
