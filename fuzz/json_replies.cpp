// Service reply bodies through the strict record reader: every record kind the client
// reads from the service, and the generic reader behind the untyped calls.
// Stored login tokens must read back as written.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pexil/account/records.hpp"
#include "pexil/api/records.hpp"
#include "pexil/api/session.hpp"
#include "pexil/base/json.hpp"

namespace {

template <class T>
void read_as(std::string_view text) {
  (void)pexil::json::read<T>(text);
}

}  // namespace

// The first byte picks the reader (its value modulo 12: '0'..'9', ':' and ';' in the seeds),
// the rest is the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexil;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      if (auto v = json::parse(text)) {
        auto again = json::parse(json::dump(*v));
        if (!again || *again != *v) std::abort();
        (void)json::pretty(*v);
      }
      break;
    case 1:
      if (auto t = api::parse_tokens(text)) {
        auto again = api::parse_tokens(api::tokens_to_text(*t));
        if (!again || *again != *t) std::abort();
      }
      break;
    case 2: (void)api::read_device_reply(text); break;
    case 3: (void)api::Billing::deserialize(text); break;
    case 4: read_as<api::Me>(text); break;
    case 5: read_as<api::AnnouncementList>(text); break;
    case 6: read_as<account::Plans>(text); break;
    case 7: read_as<account::Order>(text); break;
    case 8: read_as<account::Subs>(text); break;
    case 9: read_as<account::CloudDevices>(text); break;
    case 10: read_as<account::SessionInfo>(text); break;
    default: read_as<account::BootCodeReply>(text); break;
  }
  return 0;
}
