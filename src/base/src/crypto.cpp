/*
 * Fills buffers with random bytes from the kernel and computes SHA-256 through OpenSSL, piecewise
 * or in one call. Both ways of hashing use the same digest object, which is looked up once per
 * process.
 */
#include "pexil/base/crypto.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include <openssl/evp.h>

#include "pexil/base/text.hpp"

namespace pexil::crypto {

void random_bytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from where it got to.
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

namespace {
// Fetched once: an implicit fetch on every init costs more than hashing a small buffer.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Falls back to the built-in method when the fetch failed.
  return md ? md : EVP_sha256();
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(const void* data, std::size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n); }
// Ends the digest: the context takes no further update without a new init, which only the
// constructor does.
std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr);
  return out;
}

std::string sha256_hex(std::string_view data) {
  auto d = sha256(data);
  return text::hex_lower(d.data(), d.size());
}

}  // namespace pexil::crypto
