/*
 * Hands the program its credential store, and implements an in-memory store that can take its
 * place. A store set as the override is returned ahead of the Secret Service one, which is built
 * on the first call that finds no override. The in-memory store guards its entries, counters and
 * failure switches with one mutex.
 */
#include "pexil/platform/credentials.hpp"

#include <atomic>

namespace pexil::platform {

namespace {
std::atomic<CredentialStore*> g_override{nullptr};
}

CredentialStore& credential_store() {
  // Acquire pairs with the release in set_credential_store, so a thread that sees the pointer also
  // sees what was written to the store before it was set.
  if (auto* s = g_override.load(std::memory_order_acquire)) return *s;
  static const std::unique_ptr<CredentialStore> real = make_secret_service_store();
  return *real;
}

// Ownership stays with the caller, so the store must outlive its use through credential_store().
// Null brings the real store back.
void set_credential_store(CredentialStore* store) { g_override.store(store, std::memory_order_release); }

Result<std::optional<std::string>> MemoryCredentialStore::read(std::string_view service, std::string_view account) {
  std::lock_guard<std::mutex> l(mu_);
  // Counted before the failure check, so a refused read counts too.
  ++reads_;
  if (fail_reads_) return fail("the credential store is locked");
  auto it = entries_.find({std::string(service), std::string(account)});
  // A missing entry is a success with an empty optional, not an error.
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

Status MemoryCredentialStore::write(std::string_view service, std::string_view account, std::string_view secret) {
  std::lock_guard<std::mutex> l(mu_);
  ++writes_;
  if (fail_writes_) return fail("the credential store refused the write");
  entries_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

Status MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard<std::mutex> l(mu_);
  entries_.erase({std::string(service), std::string(account)});
  return {};
}

void MemoryCredentialStore::fail_reads(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  fail_reads_ = on;
}
void MemoryCredentialStore::fail_writes(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  fail_writes_ = on;
}
std::size_t MemoryCredentialStore::reads() const {
  std::lock_guard<std::mutex> l(mu_);
  return reads_;
}
std::size_t MemoryCredentialStore::writes() const {
  std::lock_guard<std::mutex> l(mu_);
  return writes_;
}
// Ignores the failure switch and leaves the read counter alone.
std::optional<std::string> MemoryCredentialStore::peek(std::string_view service, std::string_view account) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}
void MemoryCredentialStore::clear() {
  std::lock_guard<std::mutex> l(mu_);
  entries_.clear();
}

}  // namespace pexil::platform
