#pragma once
// Ending processes the client started, by their own ids: never by a program's name (that
// would take other programs' processes too), and never a process that has since taken over
// a recorded id.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "pexil/base/error.hpp"

namespace pexil::platform {

// What tells a process from a later one with the same id, also across restarts of the
// client: its id and the moment it started within the current boot.
struct ProcessStamp {
  std::uint32_t pid = 0;
  std::string started;  // "<boot id>/<start time in clock ticks>"
  bool operator==(const ProcessStamp&) const = default;
};

// The stamp of a running process; none when there is no such process (or it cannot be read).
std::optional<ProcessStamp> process_stamp(std::uint32_t pid);
// True when the process the stamp was taken of still runs.
bool still_running(const ProcessStamp& stamp);

// Ends the process and all its descendants at once (SIGKILL). Id 0, 1, this process and its
// group are never ended.
void end_process_tree(std::uint32_t pid);
// The same, only while `stamp` still names the running process.
void end_process_tree(const ProcessStamp& stamp);

// A file listing processes the client started, each with the stamp of the client that
// started it. It outlives the client, so a later run ends what an earlier one left behind;
// entries of a client that still runs (this one, or another on the same data) stay alone.
class ProcessLedger {
 public:
  explicit ProcessLedger(std::filesystem::path file) : file_(std::move(file)) {}
  // Records a process this client started; fails when it has already ended or the file
  // cannot be written.
  Status add(std::uint32_t pid);
  // Drops the entry of a process this client started (it has ended).
  void remove(std::uint32_t pid);
  // Ends every recorded process whose client has ended, and with `own` also this client's
  // own; their entries go, as do entries of processes that ended by themselves.
  void end_recorded(bool own);

 private:
  std::filesystem::path file_;
};

}  // namespace pexil::platform
