#include "pexil/app/store.hpp"

#include <fmt/format.h>

#include "pexil/base/log.hpp"
#include "pexil/base/fs.hpp"

namespace pexil::app {

State read_state_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return State{};
  auto txt = fs::read_file(file);
  Result<State> st = txt ? parse_state(*txt) : Result<State>(std::unexpected(txt.error()));
  if (st) return *st;
  // Keep the unreadable file: its machine records must not be lost to the next write.
  auto moved = fs::set_aside(file, "bad");
  log::warn("app", fmt::format("状态文件无法读取，已另存为 {}：{}",
                                  moved ? moved->filename().string() : std::string("(移动失败)"),
                                  st.error().text()));
  return State{};
}

Status write_state_file(const std::filesystem::path& file, const State& s) {
  if (auto made = fs::make_private_dir(file.parent_path()); !made) return std::unexpected(made.error());
  auto w = fs::write_atomic(file, state_to_text(s));
  if (!w) return std::unexpected(Error("STATE_WRITE|写入状态文件失败", w.error()));
  return {};
}

Store::Store(std::filesystem::path file) : file_(std::move(file)), state_(read_state_file(file_)) {}

State Store::state() const {
  std::lock_guard<std::mutex> l(mu_);
  return state_;
}

Result<State> Store::apply(const std::function<Status(State&, log::Pending&)>& fn) {
  rt::expect_off_runtime("Store::update");
  std::lock_guard<std::mutex> w(write_mu_);
  State next = state();
  log::Pending told;
  PEXIL_TRY(fn(next, told));
  PEXIL_TRY(write_state_file(file_, next));
  {
    std::lock_guard<std::mutex> l(mu_);
    state_ = next;
  }
  // Whoever reads a line finds the change in the file and in memory; the next update waits,
  // so the lines keep the order of the changes.
  told.write();
  return next;
}

rt::Task<Result<State>> Store::update(std::function<Status(State&)> fn) {
  std::function<Status(State&, log::Pending&)> plain = [fn = std::move(fn)](State& s, log::Pending&) { return fn(s); };
  auto told = update(std::move(plain));
  co_return co_await std::move(told);
}

rt::Task<Result<State>> Store::update(std::function<Status(State&, log::Pending&)> fn) {
  auto job = [this, fn = std::move(fn)] { return apply(fn); };
  co_return co_await rt::blocking(std::move(job));
}

}  // namespace pexil::app
