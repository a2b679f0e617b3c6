// Service reply bodies through the strict record reader: every record kind the client
// reads from the service, each tried on the same body, and the generic reader behind the
// untyped calls. Stored login tokens must read back as written.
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexil;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto v = json::parse(text)) {
    auto again = json::parse(json::dump(*v));
    if (!again || *again != *v) std::abort();
    (void)json::pretty(*v);
  }
  if (auto t = api::parse_tokens(text)) {
    auto again = api::parse_tokens(api::tokens_to_text(*t));
    if (!again || *again != *t) std::abort();
  }
  (void)api::read_device_reply(text);
  (void)api::Billing::deserialize(text);
  read_as<api::Me>(text);
  read_as<api::AnnouncementList>(text);
  read_as<account::Plans>(text);
  read_as<account::Order>(text);
  read_as<account::Subs>(text);
  read_as<account::CloudDevices>(text);
  read_as<account::SessionInfo>(text);
  read_as<account::BootCodeReply>(text);
  return 0;
}
