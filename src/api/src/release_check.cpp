// The service client's release check: the strict base64 and the Ed25519 signature that a
// release's manifest and a configuration code carry.
#include "pexil/api/release_check.hpp"

#include <sodium.h>

#include <cstdint>

#include "pexil/base/text.hpp"

namespace pexil::api {

namespace {

int b64_value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (url) {
    if (c == '-') return 62;
    if (c == '_') return 63;
  } else {
    if (c == '+') return 62;
    if (c == '/') return 63;
  }
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view in, bool url) {
  if (!url) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    in.remove_suffix(pad);
  }
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = b64_value(c, url);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

bool verify_ed25519(std::string_view sig, std::string_view message, const std::vector<std::string>& keys) {
  if (sig.size() != crypto_sign_BYTES) return false;
  static const int ready = sodium_init();
  if (ready < 0) return false;
  for (const auto& k : keys) {
    auto pk = decode_base64(text::trim_unicode(k), false);
    if (!pk || pk->size() != crypto_sign_PUBLICKEYBYTES) continue;
    // libsodium's verification is the strict one: canonical S, R and the key not of
    // small order, canonical key encoding, then the RFC 8032 equation.
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                    reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    reinterpret_cast<const unsigned char*>(pk->data())) == 0)
      return true;
  }
  return false;
}

}  // namespace pexil::api
