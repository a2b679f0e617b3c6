/*
 * Hashes files, looks up machines, and makes identifiers and the SSH password. Ids come from
 * random bytes written as lowercase hex, while the password is computed, so the same credential
 * gives the same password again. hash_file_job and read_install_id do file work on the calling
 * thread; a task uses sha256_file, which runs the hash on the blocking pool.
 */
#include "pexil/app/util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "pexil/base/crypto.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"

namespace pexil::app {

Result<std::string> hash_file_job(const std::filesystem::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(Error(proc::os_error_text(errno)));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  crypto::Sha256 h;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return std::unexpected(Error(proc::os_error_text(errno)));
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
  }
  fd.reset();
  auto d = h.finish();
  return text::hex_lower(d.data(), d.size());
}

rt::Task<Result<std::string>> sha256_file(std::filesystem::path p) {
  auto job = [p = std::move(p)] { return hash_file_job(p); };
  co_return co_await rt::blocking(std::move(job));
}


// Gives the first match or null. The pointer goes into the vector, so adding or removing machines
// can invalidate it.
const VmEntry* find_vm(const std::vector<VmEntry>& vms, std::string_view id) {
  for (const auto& v : vms)
    if (v.id == id) return &v;
  return nullptr;
}

VmEntry* find_vm(std::vector<VmEntry>& vms, std::string_view id) {
  for (auto& v : vms)
    if (v.id == id) return &v;
  return nullptr;
}

std::string read_install_id() {
  static std::mutex mu;
  static std::string process_id;  // used while the id cannot be stored
  auto path = diag_dir() / "install";
  if (auto txt = fs::read_file(path)) {
    auto t = text::trim_unicode(*txt);
    // Surrounding whitespace is tolerated, but a wrong length or an uppercase digit counts as
    // broken and leads to a new id.
    bool ok = t.size() == 32;
    for (char c : t) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (ok) return std::string(t);
  }
  std::lock_guard<std::mutex> l(mu);
  unsigned char raw[16];
  crypto::random_bytes(raw, sizeof raw);
  std::string id = text::hex_lower(raw, sizeof raw);
  if (fs::create_dirs(diag_dir()) && fs::write_atomic(path, id)) {
    process_id.clear();
    return id;
  }
  // Not storable: keep one id for the life of the process rather than a new one per call.
  if (process_id.empty()) process_id = id;
  return process_id;
}

std::string vm_ssh_password(std::string_view credential) {
  static constexpr std::string_view kLabel = "pexil-vmuser-pw1";             // 16 bytes
  static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";  // 31: no i, l, o, 0, 1
  static_assert(kLabel.size() == 16 && kAlphabet.size() == 31);
  std::string input(kLabel);
  input += credential;
  auto d = crypto::sha256(input);
  std::string out;
  // Maps each of the first 16 digest bytes to a character by its remainder: 100 % 31 is 7, which
  // gives 'h'. A change to the label or the alphabet changes the password of every existing
  // machine.
  for (int k = 0; k < 16; ++k) out.push_back(kAlphabet[d[static_cast<std::size_t>(k)] % 31]);
  return out;
}


std::string new_uuid() {
  unsigned char b[16];
  crypto::random_bytes(b, sizeof b);
  // Sets the version and variant bits that is_uuid_v4 looks for: 0xAB becomes 0x4B, so the third
  // group starts with 4, and 0xFF in b[8] becomes 0xBF, so the fourth starts with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex = text::hex_lower(b, sizeof b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Does not check for repeats; comparing with the existing machines is up to the caller.
std::string new_vm_id() {
  unsigned char b[4];
  crypto::random_bytes(b, sizeof b);
  return text::hex_lower(b, sizeof b);
}

bool is_uuid_v4(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t k = 0; k < 36; ++k) {
    bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash ? s[k] != '-' : !text::is_hex_digit(s[k])) return false;
  }
  // Position 19 opens the fourth group and 14 the third, counting the dashes. Uppercase is
  // accepted, though new_uuid writes lowercase.
  char v = s[19];
  return s[14] == '4' && (v == '8' || v == '9' || v == 'a' || v == 'b' || v == 'A' || v == 'B');
}

}  // namespace pexil::app
