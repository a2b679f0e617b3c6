#pragma once
// What every subsystem stands on, for one test's data folder (PEXIL_DATA_DIR, set before it
// is made): the machine store and the API service, handed to the subsystem under test.
#include <memory>
#include <utility>

#include "pexil/api/service.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/store.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::test {

class Backbone {
 public:
  explicit Backbone(api::Settings settings = api::build_settings())
      : store(app::state_path()), api(store, std::move(settings)) {}
  Backbone(const Backbone&) = delete;
  Backbone& operator=(const Backbone&) = delete;

  app::Store store;
  api::Service api;
};

// The whole state put into the store, as a test's set-up writes it.
inline Status put_state(app::Store& store, app::State s) {
  auto r = rt::block_on(store.update([s = std::move(s)](app::State& cur) -> Status {
    cur = s;
    return {};
  }));
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

// One change of the state, run to its end.
inline Result<app::State> change_state(app::Store& store, std::function<Status(app::State&)> fn) {
  return rt::block_on(store.update(std::move(fn)));
}

}  // namespace pexil::test
