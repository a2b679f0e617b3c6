#pragma once
// The system's credential store: secrets addressed by a service name and an account name.
// On this platform it is the Secret Service (libsecret); tests swap in an in-memory store.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pexil/base/error.hpp"

namespace pexil::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // None when there is no such entry; an error when the store cannot be asked.
  virtual Result<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
  // Creates or replaces the entry.
  virtual Status write(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // A missing entry is no error.
  virtual Status remove(std::string_view service, std::string_view account) = 0;
};

// The store in use: the Secret Service store unless a test replaced it.
CredentialStore& credential_store();
// nullptr restores the Secret Service store. The caller keeps ownership.
void set_credential_store(CredentialStore* store);

std::unique_ptr<CredentialStore> make_secret_service_store();

// For tests: entries in memory, with switches that make the store fail.
class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
  Status write(std::string_view service, std::string_view account, std::string_view secret) override;
  Status remove(std::string_view service, std::string_view account) override;

  void fail_reads(bool on);
  void fail_writes(bool on);
  std::size_t reads() const;
  std::size_t writes() const;
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  bool fail_reads_ = false;
  bool fail_writes_ = false;
  std::size_t reads_ = 0;
  std::size_t writes_ = 0;
};

}  // namespace pexil::platform
