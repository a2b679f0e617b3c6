// Quitting while background tasks run: the runtime ends its work before the shell destroys
// the handle and the state those tasks use. Its own executable: it stops the process-wide
// runtime. Run under AddressSanitizer, a task reaching them afterwards is reported.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "../support/fake_handle.hpp"
#include "../support/temp_dir.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/lib/lib.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil {
namespace {

std::atomic<bool> g_gone{false};
std::atomic<int> g_used_after{0};

// Counts calls that arrive after the shell has destroyed it.
class ExitingHandle : public test::FakeHandle {
 public:
  ~ExitingHandle() override { g_gone = true; }
  void emit(std::string_view event, const json::Value& payload) override {
    if (g_gone) ++g_used_after;
    else FakeHandle::emit(event, payload);
  }
};

// Uses the handle and the state over and over, on the runtime and in the blocking pool.
rt::Task<void> busy(app::AppHandle* app, app::AppState* state, std::atomic<int>* rounds) {
  for (;;) {
    auto touch = [state] {
      state->current_step.lock()->assign("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    co_await rt::blocking(std::move(touch));
    auto lock = co_await state->op_lock.lock();
    app->emit("tick", json::Value(nullptr));
    log::info("app", "tick");
    ++*rounds;
  }
}

TEST(Exit, QuittingWhileTasksRunEndsThemBeforeTheHandleAndStateGo) {
  test::DataDir dir;
  auto state = std::make_unique<app::AppState>();
  auto app = std::make_unique<ExitingHandle>();
  log::set_sink(app::log_events(*app));
  rt::start();
  std::atomic<int> rounds{0};
  for (int k = 0; k < 16; ++k) rt::spawn(busy(app.get(), state.get(), &rounds));
  rt::spawn(lib::poll_tick_task(app.get()));  // waits on its timer
  // Quit once every task is well under way.
  while (rounds.load() < 200) std::this_thread::yield();

  // What the shells do after their event loop: a job that did not end would end the
  // process here with this code, which fails the test.
  lib::end_background_work(97);
  state.reset();
  app.reset();
  log::info("app", "after the handle is gone");  // stays in the file, reaches no page
  EXPECT_EQ(g_used_after.load(), 0);
  const int at_stop = rounds.load();
  // Nothing of the runtime runs any more: a start after the stop brings nothing back.
  rt::start();
  EXPECT_EQ(rounds.load(), at_stop);
}

}  // namespace
}  // namespace pexil
