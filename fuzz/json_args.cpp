// A command call from the page as the headless host receives it ({"cmd": name, "args":
// {...}}), through the dispatcher's argument reader. A name that is not a command still
// checks its arguments against one entry of the table, so every argument shape is reached.
#include <cstdint>
#include <string>
#include <string_view>

#include "../tests/support/fake_handle.hpp"
#include "pexil/base/json.hpp"
#include "pexil/lib/lib.hpp"
#include "pexil/ui/dispatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexil;
  // The bodies are registered once; nothing runs, only their argument lists are read.
  static const auto table = [] {
    static test::FakeHandle app;
    lib::register_all_commands(app);
    return ui::command_table();
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = json::parse(text);
  if (!body || !body->is_object()) return 0;
  const ui::Command* entry = nullptr;
  std::string name;
  if (auto it = body->find("cmd"); it != body->end() && it->is_string()) {
    name = it->get<std::string>();
    entry = ui::find_command(name);
  }
  if (!entry) entry = table[name.size() % table.size()];
  json::Value args = json::Value::object();
  if (auto it = body->find("args"); it != body->end() && !it->is_null()) args = *it;
  (void)ui::read_args(*entry, &args);
  (void)ui::read_args(*entry, nullptr);
  return 0;
}
