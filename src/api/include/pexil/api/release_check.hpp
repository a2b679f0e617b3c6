#pragma once
// The service client's release check: the interface of the release-signature check, and the
// strict base64 and Ed25519 verification under it. The check itself is the self-update
// subsystem's (update::SignatureCheck); the composition root hands it to the image and
// VirtualBox downloads, so they reach it without depending on that subsystem.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"

namespace pexil::api {

struct Asset;

class ReleaseCheck {
 public:
  virtual ~ReleaseCheck() = default;
  // kind: "image", "virtualbox" or "client". A refusal fails the download before it starts.
  virtual Status verify(std::string_view kind, const Asset& a) const = 0;
};

// Standard base64 (canonical "=" padding) or base64url (no padding); unused trailing bits
// must be zero. None on any deviation.
std::optional<std::string> decode_base64(std::string_view in, bool url = false);
// Strict Ed25519 (RFC 8032 with canonical S, R and key, no small-order key) of a 64-byte
// signature over `message` with any of the keys (standard base64 of 32 bytes).
bool verify_ed25519(std::string_view signature, std::string_view message, const std::vector<std::string>& keys);

}  // namespace pexil::api
