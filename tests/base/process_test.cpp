#include <gtest/gtest.h>

#include <chrono>

#include "pexil/base/process.hpp"

using namespace pexil;
using namespace std::chrono_literals;

TEST(Process, CapturesOutputExitCodeStdinAndEnvironment) {
  proc::Spec s{.program = "sh",
               .args = {"-c", "read x; echo \"$x-$EXTRA\"; echo err >&2; exit 3"},
               .stdin_data = "in",
               .env_add = {{"EXTRA", "e"}}};
  auto r = proc::run(s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "in-e\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(Process, MissingProgramFailsWithSystemText) {
  auto r = proc::run({.program = "definitely-not-a-program-pexil"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
}

TEST(Process, TimeLimitKillsTheWholeTree) {
  auto t0 = std::chrono::steady_clock::now();
  // The grandchild keeps stdout open; the limit must still end everything.
  auto r = proc::run({.program = "sh", .args = {"-c", "sleep 30 & sleep 30"}, .timeout = 300ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// ---- asynchronous runs: no thread is held while a child runs ----

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "pexil/base/fs.hpp"
#include "pexil/base/runtime.hpp"

namespace {

struct TempFolder {
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pexil-proc-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// Waits for a condition that the children bring about; fails after a generous bound.
template <class P>
bool until(P pred) {
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::size_t lines_in(const std::filesystem::path& p) {
  auto t = pexil::fs::read_file(p);
  return t ? static_cast<std::size_t>(std::count(t->begin(), t->end(), '\n')) : 0;
}

bool gone_or_zombie(int pid) {
  auto stat = pexil::fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// The parameter: the exit is watched through SIGCHLD (else through a pidfd).
class ProcessAsync : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(ProcessAsync, ManyChildrenRunWithoutHoldingPoolThreads) {
  // 64 children, each fed on stdin and given an environment addition, all blocked on one
  // fifo until the test releases them; the blocking pool has 8 threads.
  constexpr int kChildren = 64;
  TempFolder tmp;
  const auto fifo = tmp.path / "gate";
  const auto started = tmp.path / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  UniqueFd gate(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));  // readers open without waiting
  ASSERT_TRUE(gate);

  std::atomic<int> finished{0};
  std::vector<Result<proc::Output>> results(kChildren, std::unexpected(Error("not run")));
  auto one = [&](int i) -> rt::Task<void> {
    proc::Spec s{.program = "sh",
                 .args = {"-c", "read a; echo x >> \"$2\"; read g < \"$1\"; echo \"$a-$TAG\"; echo e$3 >&2",
                          "sh", fifo.string(), started.string(), std::to_string(i)},
                 .stdin_data = "in" + std::to_string(i) + "\n",
                 .env_add = {{"TAG", "t" + std::to_string(i)}},
                 .exit_by_sigchld = GetParam()};
    auto r = co_await proc::run_async(std::move(s));
    results[static_cast<std::size_t>(i)] = std::move(r);
    ++finished;
  };
  for (int i = 0; i < kChildren; ++i) rt::spawn(one(i));
  ASSERT_TRUE(until([&] { return lines_in(started) == kChildren; })) << lines_in(started) << " children started";

  // Every child is running and waiting: the pool still takes other work.
  auto pool_job = std::async(std::launch::async, [] { return rt::block_on(rt::blocking([] { return 42; })); });
  ASSERT_EQ(pool_job.wait_for(30s), std::future_status::ready) << "the blocking pool is held by waiting children";
  EXPECT_EQ(pool_job.get(), 42);
  EXPECT_EQ(finished.load(), 0);

  std::string release;
  for (int i = 0; i < kChildren; ++i) release += "go\n";
  ASSERT_EQ(::write(gate.get(), release.data(), release.size()), static_cast<ssize_t>(release.size()));
  ASSERT_TRUE(until([&] { return finished.load() == kChildren; }));
  for (int i = 0; i < kChildren; ++i) {
    const auto& r = results[static_cast<std::size_t>(i)];
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, "in" + std::to_string(i) + "-t" + std::to_string(i) + "\n");
    EXPECT_EQ(r->err, "e" + std::to_string(i) + "\n");
  }
}

TEST_P(ProcessAsync, TimeLimitKillsTheWholeGroup) {
  TempFolder tmp;
  const auto pidfile = tmp.path / "grandchild";
  // The grandchild keeps the output pipes open; the limit must still end the run.
  proc::Spec s{.program = "sh",
               .args = {"-c", "sleep 300 & echo $! > \"$1\"; echo partial; sleep 300", "sh", pidfile.string()},
               .timeout = 300ms,
               .exit_by_sigchld = GetParam()};
  auto t0 = std::chrono::steady_clock::now();
  auto r = rt::block_on(proc::run_async(s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->out, "partial\n");
  const int grandchild = std::stoi(*pexil::fs::read_file(pidfile));
  EXPECT_TRUE(until([&] { return gone_or_zombie(grandchild); })) << "grandchild " << grandchild << " survived";

  // A quick run under the same limit ends on its own and cancels its timer.
  auto quick = rt::block_on(proc::run_async({.program = "sh", .args = {"-c", "exit 7"}, .timeout = 1h, .exit_by_sigchld = GetParam()}));
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->exit_code, 7);
  EXPECT_FALSE(quick->timed_out);

  auto missing = rt::block_on(proc::run_async({.program = "definitely-not-a-program-pexil"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

INSTANTIATE_TEST_SUITE_P(ExitWatch, ProcessAsync, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sigchld" : "Pidfd"; });
