// Configuration codes: the decoder and verifier on pasted text, and, so that the search
// gets past the signature, on codes this target makes itself: the input as the payload
// text, deflated, signed with the test key (the one sim/service/make_code.py uses) and
// masked, then decoded with that key trusted.
#include <sodium.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/api/bootstrap.hpp"
#include "pexil/base/crypto.hpp"

namespace {

struct TestKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  std::vector<std::string> trusted;
};

std::string b64_std(const unsigned char* p, std::size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

const TestKey& test_key() {
  static const TestKey k = [] {
    TestKey t;
    if (sodium_init() < 0) abort();
    auto seed = pexil::crypto::sha256("pexil test configuration key");
    crypto_sign_seed_keypair(t.pk.data(), t.sk.data(), seed.data());
    t.trusted = {b64_std(t.pk.data(), t.pk.size())};
    return t;
  }();
  return k;
}

// One stream, reset for each input: a fresh one costs more than the rest of the input.
std::string deflate_raw(std::string_view in) {
  static z_stream z = [] {
    z_stream s{};
    if (deflateInit2(&s, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) abort();
    return s;
  }();
  if (deflateReset(&z) != Z_OK) abort();
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) abort();
  out.resize(z.total_out);
  return out;
}

// The keystream of the code format, as make_code.py writes it.
void mask(std::string& body, std::string_view nonce) {
  auto key = pexil::crypto::sha256("pexil.bootstrap.keystream.label.v1");
  for (std::size_t off = 0, i = 0; off < body.size(); off += 32, ++i) {
    std::string msg(reinterpret_cast<const char*>(key.data()), key.size());
    msg.append(nonce);
    for (int shift = 24; shift >= 0; shift -= 8) msg.push_back(static_cast<char>((i >> shift) & 0xff));
    auto block = pexil::crypto::sha256(msg);
    for (std::size_t k = 0; k < 32 && off + k < body.size(); ++k) body[off + k] ^= static_cast<char>(block[k]);
  }
}

std::string make_code(std::string_view payload) {
  const auto& k = test_key();
  std::string signed_text = "pexil.code.v1:" + std::string(payload);
  std::string body(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(body.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), k.sk.data());
  body += deflate_raw(payload);
  const std::string nonce(16, '\x5a');
  mask(body, nonce);
  return std::string(pexil::api::bootstrap::kCodePrefix) + pexil::api::bootstrap::base64url_encode(nonce + body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexil;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto& trusted = test_key().trusted;
  if (auto code = api::bootstrap::extract_code(text)) {
    (void)api::bootstrap::decode_code(text, trusted);
    return 0;
  }
  // Made codes carry at most what the decoder inflates.
  if (size > api::bootstrap::kMaxInflated) return 0;
  auto code = make_code(text);
  if (code.size() > api::bootstrap::kMaxCodeChars) return 0;
  if (auto p = api::bootstrap::decode_code(code, trusted)) {
    // Whatever is accepted holds only addresses and sources that pass the rules.
    for (const auto& a : p->api)
      if (!api::bootstrap::passes_address_rule(a)) abort();
    for (const auto& s : p->src)
      if (!api::bootstrap::passes_source_rule(s)) abort();
    if (p->api.empty() || p->v != 1 || p->seq <= 0) abort();
  }
  return 0;
}
