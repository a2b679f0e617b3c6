// A command call from the page as the headless host receives it ({"cmd": name, "args":
// {...}}), through the dispatcher's argument reader. A name that is not a command still
// checks its arguments against one entry of the table, so every argument shape is reached.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "../tests/support/fake_handle.hpp"
#include "pexil/base/json.hpp"
#include "pexil/lib/root.hpp"
#include "pexil/dispatch/dispatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexil;
  // The application is built once, on a data folder of its own (removed at exit); nothing
  // runs, only the argument lists of its commands are read.
  struct Folder {
    std::string path = (std::filesystem::temp_directory_path() / "pexil-fuzz-XXXXXX").string();
    Folder() {
      if (!::mkdtemp(path.data())) __builtin_trap();
      ::setenv("PEXIL_DATA_DIR", path.c_str(), 1);
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Folder folder;
  static test::FakeHandle app;
  static const lib::Root root(app);
  static const auto table = dispatch::command_table(root.registry());
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = json::parse(text);
  if (!body || !body->is_object()) return 0;
  const dispatch::Command* entry = nullptr;
  std::string name;
  if (auto it = body->find("cmd"); it != body->end() && it->is_string()) {
    name = it->get<std::string>();
    entry = dispatch::find_command(root.registry(), name);
  }
  if (!entry) entry = table[name.size() % table.size()];
  json::Value args = json::Value::object();
  if (auto it = body->find("args"); it != body->end() && !it->is_null()) args = *it;
  (void)dispatch::read_args(*entry, &args);
  (void)dispatch::read_args(*entry, nullptr);
  return 0;
}
