#pragma once
// External processes: always an argument vector, never a shell string. Every child
// gets its own process group so a time limit or a kill ends the whole tree.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/base/stop.hpp"

namespace pexil::proc {

enum class Stdio : std::uint8_t { Null, Pipe, Inherit };

struct Spec {
  std::string program;  // looked up on PATH when it holds no "/"
  std::vector<std::string> args;
  std::optional<std::string> stdin_data;  // run(): written then closed; none: stdin is /dev/null
  // When set, the child's standard input is this open descriptor (the caller keeps its own);
  // stdin_data is then not written.
  int stdin_fd = -1;
  std::vector<std::pair<std::string, std::string>> env_add;
  std::vector<std::string> env_remove;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::chrono::milliseconds> timeout;  // run(): kill the tree when exceeded
  std::size_t max_output = 64u << 20;                // run(): bytes kept per stream
  Stop stop;                                         // run(): kill the tree once it is requested
  // The child is killed (SIGKILL) when the thread that started it ends, however that ends
  // (Linux's parent-death signal, set in the child before it runs the program; a parent that
  // is already gone by then is noticed and the program is not run). Start such a child from
  // a thread that lives as long as the child should.
  bool die_with_parent = false;
  // When set (with die_with_parent): the open file this descriptor holds is run (execveat
  // with AT_EMPTY_PATH), whatever its path names by then; `program` is only argv[0]. The
  // descriptor stays open in the child (an interpreted program reads itself through it).
  int exec_fd = -1;
  // run_async(): the exit is watched through SIGCHLD, as on a kernel without pidfd.
  bool exit_by_sigchld = false;
};

struct Output {
  int exit_code = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timed_out = false;
  bool stopped = false;  // ended by the Spec's stop
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0 && !timed_out && !stopped; }
};

// Runs to the end (blocking). Fails only when the program cannot be started, with the
// system's error text ("No such file or directory (os error 2)"). Once the time limit passes
// or the stop is asked for, the tree is killed and this end of its pipes closed; a program
// the signal cannot reach (it runs as another user now, as pkexec's program does) is not
// waited for: it is reaped in the background whenever it ends, and the answer says timed_out
// or stopped with no exit code.
Result<Output> run(const Spec& run_spec);

// The same run for the asynchronous runtime: the exit is watched through a pidfd (or
// SIGCHLD where the kernel has none) and the pipes through the runtime's own reactor, so
// no thread is held while the child runs, however many children run at once. The time
// limit is real time (a child's hang is not simulated time).
rt::Task<Result<Output>> run_async(Spec run_spec);

// A child this process no longer waits for (it may not signal it any more) is reaped whenever
// it ends, by a thread of its own, so that no zombie stays behind.
void reap_in_background(int pid);

// Starts without waiting and keeps no handle (the child is reaped in the background).
Status spawn_detached(const Spec& run_spec);
// The same with standard output and error as `out_and_err` says (input is /dev/null).
Status spawn_detached(const Spec& run_spec, Stdio out_and_err);

// A running child with optional pipes, for long-lived processes.
class Child {
 public:
  struct Options {
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
  };
  static Result<Child> start(const Spec& run_spec, Options io);

  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // closes the pipes; does not kill or wait

  int pid() const { return pid_; }
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  Status write_stdin(std::string_view data);  // blocking, whole buffer
  void close_stdin();
  int release_stdout();  // caller owns the descriptor afterwards
  int release_stderr();

  // Blocking wait; the exit code, or -1 with signal set.
  Result<Output> wait();
  // Non-blocking: set when the child has ended.
  std::optional<Output> try_wait();
  // SIGKILL to the child's process group (the whole tree).
  void kill_tree();

 private:
  int pid_ = -1;
  UniqueFd in_, out_, err_;
  bool reaped_ = false;
};

// SIGPIPE is ignored from here on, for the whole process (a disposition set by someone else
// stays): a write to a pipe or socket whose reader is gone, a child's input or a peer's
// connection, fails there with EPIPE instead of ending the process. Cheap to call again.
void ignore_sigpipe();

// The system error text for errno: "<strerror> (os error N)".
std::string os_error_text(int err);

// Finds a program on PATH (or returns the path when it contains "/").
std::optional<std::filesystem::path> which(std::string_view program);

}  // namespace pexil::proc
