/*
 * Keeps one random UUID per account and machine in the credential store and builds the labels a
 * device is shown under.
 */
#include "pexil/vm/credential.hpp"

#include <fmt/format.h>

#include "pexil/api/session.hpp"
#include "pexil/app/util.hpp"
#include "pexil/platform/hostfacts.hpp"
#include "pexil/vm/guest.hpp"

namespace pexil::vm {

std::string credential_entry(std::string_view email, std::string_view vm_id) {
  return fmt::format("credential:{}:{}", email, vm_id);
}

Result<std::string> device_credential(std::string_view email, std::string_view vm_id, bool renew) {
  const auto entry = credential_entry(email, vm_id);
  if (!renew) {
    // A stored value that is no version 4 UUID is replaced just like a missing one.
    if (auto stored = api::read_credential(entry); stored && app::is_uuid_v4(*stored)) return *stored;
  }
  std::string fresh = app::new_uuid();
  // The new secret is cut out of the error before it can reach a log.
  if (auto st = api::write_credential(entry, fresh); !st) return fail(redact_secret(st.error(), fresh));
  return fresh;
}

std::string os_label() { return platform::os_label(); }

std::string device_name(std::string_view machine_name) { return fmt::format("{} / {}", os_label(), machine_name); }

}  // namespace pexil::vm
