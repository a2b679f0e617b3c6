#pragma once
// The machine store: the client state (state.json) read once into memory and changed only
// through one serialised, write-through update. The composition root makes the one Store
// of the process and hands it to each subsystem that reads or changes the state; a test
// makes its own on a data folder of its own.
//
//   State st = store.state();                     // memory: cheap, on any thread
//   auto r = co_await store.update([&](State& s) -> Status { s.selected = id; return {}; });
//
// An update changes a copy; the copy is written to the file atomically (temporary file,
// flushed, renamed) and only then becomes the state the store hands out, so what the
// process reads is always what the file holds. Updates run one after the other; a function
// that refuses (returns an error) writes nothing.
//
// A line that tells of the change is handed to the update, not written from inside it: the
// update writes it once the change has landed, and drops it when nothing was written.
//
//   co_await store.update([&](State& s, log::Pending& told) -> Status {
//     s.selected = id;
//     told.info("vm", "…");
//     return {};
//   });
#include <filesystem>
#include <functional>
#include <mutex>

#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::app {

// The file work behind the store.
// Never fails: a missing file reads as the empty State; a file that exists but cannot be
// read or parsed is moved aside (state.json.bad-<time>, logged at WARN) so that no later
// write overwrites its machines.
State read_state_file(const std::filesystem::path& file);
// Makes the folder (this user's only), then replaces the file atomically; "写入状态文件失败"
// with the cause on failure.
Status write_state_file(const std::filesystem::path& file, const State& s);

class Store {
 public:
  // Reads `file` once (blocking: made before the runtime serves commands, or in a test).
  explicit Store(std::filesystem::path file);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // The state as last written. Never touches the file.
  State state() const;

  // The serialised, write-through change (the file work runs on the blocking pool). The
  // state as written, or fn's refusal or the write's failure (the state then stays as it was).
  rt::Task<Result<State>> update(std::function<Status(State&)> fn);
  // The same, with the lines that tell of the change: written once it has landed, in the
  // order of the updates.
  rt::Task<Result<State>> update(std::function<Status(State&, log::Pending&)> fn);

 private:
  // One update, off the runtime's threads.
  Result<State> apply(const std::function<Status(State&, log::Pending&)>& fn);

  const std::filesystem::path file_;
  std::mutex write_mu_;    // one update at a time, held across the file write
  mutable std::mutex mu_;  // guards state_, held only to copy or replace it
  State state_;
};

}  // namespace pexil::app
