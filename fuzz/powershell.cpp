// PowerShell replies: standard output as the runner hands it on (UTF-8 with invalid bytes
// replaced, trimmed), the host probe's SysInfo with the checks and resource limits made
// from it, and the installer's result lines.
#include <cstdint>
#include <string>
#include <string_view>

#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"
#include "pexil/virtualbox/install.hpp"
#include "pexil/virtualbox/precheck.hpp"
#include "pexil/virtualbox/resources.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexil;
  namespace precheck = virtualbox::precheck;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string utf8 = text::to_utf8_lossy(raw);
  const std::string out(text::trim_unicode(utf8));
  if (auto s = precheck::parse_sysinfo(out)) {
    auto report = precheck::evaluate(*s, std::nullopt);
    (void)json::dump(precheck::to_json(report));
    (void)precheck::evaluate(*s, std::string("7.1.4"));
    (void)virtualbox::resource_limits(*s);
  }
  (void)virtualbox::result_value(out, "vbox=");
  return 0;
}
