// Prints the command table as JSON for the page-call check (page_calls.test.js): every
// command with the bodies this build registers, whether it is built, and its arguments.
#include <cstdlib>
#include <iostream>

#include "../support/fake_handle.hpp"
#include "pexil/base/json.hpp"
#include "pexil/lib/root.hpp"
#include "pexil/dispatch/dispatch.hpp"

int main() {
  using pexil::json::Value;
  static pexil::test::FakeHandle app;  // nothing runs: the table is only read
  static pexil::lib::Root root(app);
  Value out = Value::array();
  for (const auto* c : pexil::dispatch::command_table(root.registry())) {
    Value args = Value::array();
    for (const auto& a : c->params)
      args.push_back(Value{{"key", a.key}, {"type", std::string(pexil::cmd::type_name(a.type))}, {"optional", a.optional}});
    out.push_back(Value{{"name", c->name}, {"built", c->built()}, {"args", std::move(args)}});
  }
  std::cout << pexil::json::dump(out) << "\n";
  return EXIT_SUCCESS;
}
