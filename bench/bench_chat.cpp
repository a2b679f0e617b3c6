// The chat's output path against a plain `ssh vmuser@machine cat` on the same sshd
// (sim/machine/sshd-rig, the chat host program and the stand-in agent):
// - latency: the agent writes N lines 5 ms apart, each carrying the wall clock when written
//   ("sim:stamps"); each line's age when it reaches the page as a "chat-ev" event, against
//   the age of the same kind of line written into `ssh … cat` and read back from it;
// - replay: a stopped session's output file grown to M MiB, attached with no read cursor (every
//   line to the page), against `ssh … cat` of the same file; rounds in turns, order swapped.
// Prints p50/p99 of both and the aims, then each replay round, the medians and the spread of
// the rounds' ratios ours / ssh. A failed round is reported and gives no figure (exit status 1).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/command.hpp"
#include "../tests/support/fake_handle.hpp"
#include "bench_machine.hpp"
#include "pexil/chat/chat.hpp"
#include "pexil/cmd/registry.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using pexil::json::Value;

namespace {

constexpr const char* kId = "bench0c1";
constexpr const char* kCredential = "5a1c7b56-9b3e-4d21-a8f0-5c6e7d8f9a0b";
constexpr const char* kSid = "6c1d2e3f-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
constexpr int kEveryMs = 5;

std::int64_t wall_ns() { return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(); }

// The age in ms of the "stamp:<ns>" in `line`, when it has one.
std::optional<double> age_of(std::string_view line, std::int64_t now) {
  auto at = line.find("stamp:");
  if (at == std::string_view::npos) return std::nullopt;
  return static_cast<double>(now - std::strtoll(line.data() + at + 6, nullptr, 10)) / 1e6;
}

// The page: ages of stamped lines, bytes of every line, and the attach ends.
class Page : public pexil::test::FakeHandle {
 public:
  void emit(std::string_view event, const Value& payload) override {
    if (event != "chat-ev") return;
    auto now = wall_ns();
    std::lock_guard lk(mu);
    for (const auto& l : payload["lines"]) {
      const auto& s = l.get_ref<const std::string&>();
      bytes += s.size() + 1;
      if (auto a = age_of(s, now)) ages.push_back(*a);
    }
    if (payload["end"].get<bool>()) ends++;
    cv.notify_all();
  }
  template <class P>
  bool wait(P pred, seconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> ages;
  std::uint64_t bytes = 0;
  int ends = 0;
};

constexpr auto pct = &pexil::bench::percentile;

// Ages of n stamped lines written into `ssh … cat` 5 ms apart and read back.
std::vector<double> ssh_cat_ages(const pexil::bench::Machine& m, int n) {
  auto c = pexil::proc::Child::start(m.ssh({"cat"}), {.in = pexil::proc::Stdio::Pipe, .out = pexil::proc::Stdio::Pipe});
  if (!c) return {};
  int out = c->release_stdout();
  std::thread writer([&c, n] {
    for (int i = 0; i < n; ++i) {
      if (!c->write_stdin("stamp:" + std::to_string(wall_ns()) + "\n")) break;
      std::this_thread::sleep_for(milliseconds(kEveryMs));
    }
    c->close_stdin();
  });
  std::vector<double> ages;
  std::string buf, part;
  buf.resize(1 << 16);
  for (;;) {
    auto got = ::read(out, buf.data(), buf.size());
    if (got <= 0) break;
    auto now = wall_ns();
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[static_cast<std::size_t>(i)] != '\n') {
        part += buf[static_cast<std::size_t>(i)];
        continue;
      }
      if (auto a = age_of(part, now)) ages.push_back(*a);
      part.clear();
    }
  }
  writer.join();
  ::close(out);
  (void)c->wait();
  return ages;
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  pexil::bench::Machine m(kId, kCredential);
  if (!m.ok()) return 1;
  auto& rig = m.rig();
  pexil::app::AppState state;
  Page page;
  auto run = [&](const std::string& name, Value args) {
    auto r = pexil::test::run_command(m.registry(), state, page, name, std::move(args));
    if (!r) std::fprintf(stderr, "%s: %s\n", name.c_str(), r.error().chain().c_str());
    return bool(r);
  };

  // ---- latency -------------------------------------------------------------------------
  auto theirs = ssh_cat_ages(m, lines);
  if (theirs.size() != static_cast<std::size_t>(lines)) {
    std::fprintf(stderr, "only %zu of %d lines came back through ssh cat\n", theirs.size(), lines);
    return 1;
  }
  Value opts{{"cwd", "~"},
             {"first", {{"type", "user"}, {"uuid", "7f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f"},
                        {"message", {{"role", "user"}, {"content", "sim:stamps " + std::to_string(lines) + " " +
                                                                       std::to_string(kEveryMs)}}}}}};
  if (!run("chat_start", Value{{"id", kId}, {"sid", kSid}, {"opts", opts}})) return 1;
  const auto out_file = rig.home() / ".pexil/chat" / (std::string(kSid) + ".out");
  if (!page.wait([&] { return page.ages.size() >= static_cast<std::size_t>(lines); }, seconds(600))) {
    std::fprintf(stderr, "only %zu of %d lines reached the page\n", page.ages.size(), lines);
    return 1;
  }
  std::vector<double> ours;
  {
    std::lock_guard lk(page.mu);
    ours = page.ages;
  }
  const double o50 = pct(ours, 0.5), o99 = pct(ours, 0.99), t50 = pct(theirs, 0.5), t99 = pct(theirs, 0.99);
  std::printf("line latency over %d lines, %d ms apart (ms):\n", lines, kEveryMs);
  std::printf("  agent -> chat-ev   p50 %.2f  p99 %.2f\n", o50, o99);
  std::printf("  ssh cat (there and back)  p50 %.2f  p99 %.2f   (%zu lines)\n", t50, t99, theirs.size());
  std::printf("  aims: p50 <= 1.5 x ssh + 30 = %.2f: %s;  p99 <= 100: %s\n", 1.5 * t50 + 30,
              o50 <= 1.5 * t50 + 30 ? "met" : "MISSED", o99 <= 100 ? "met" : "MISSED");

  // ---- replay --------------------------------------------------------------------------
  // The turn ends, the session stops; its output file grows to the size asked for with
  // copies of its own lines.
  auto ended = [&] { return pexil::test::slurp(out_file).find("\"type\":\"result\"") != std::string::npos; };
  for (int i = 0; i < 6000 && !ended(); ++i) std::this_thread::sleep_for(milliseconds(10));
  if (!run("chat_stop", Value{{"id", kId}, {"sid", kSid}})) return 1;
  (void)run("chat_detach", Value{{"id", kId}, {"sid", kSid}});
  {
    std::string seed = pexil::test::slurp(out_file);
    std::string body;
    for (std::size_t at = 0; at < seed.size();) {
      auto nl = seed.find('\n', at);
      if (nl == std::string::npos) break;
      auto l = std::string_view(seed).substr(at, nl + 1 - at);
      if (l.find("stamp:") != std::string_view::npos) body += l;
      at = nl + 1;
    }
    std::ofstream f(out_file, std::ios::binary | std::ios::app);
    for (auto size = fs::file_size(out_file); size < (mib << 20) && !body.empty(); size += body.size()) f << body;
  }
  const auto file_bytes = fs::file_size(out_file);
  auto replay_ours = [&]() -> pexil::bench::Figure {
    (void)run("chat_reset", Value{{"id", kId}, {"sid", kSid}});
    int ends0;
    {
      std::lock_guard lk(page.mu);
      ends0 = page.ends;
      page.bytes = 0;
      page.ages.clear();
    }
    auto t0 = steady_clock::now();
    if (!run("chat_attach", Value{{"id", kId}, {"sid", kSid}})) return std::nullopt;
    if (!page.wait([&] { return page.ends > ends0; }, seconds(600))) {
      std::fprintf(stderr, "the replay did not end within 600 s\n");
      return std::nullopt;
    }
    double secs = duration<double>(steady_clock::now() - t0).count();
    std::lock_guard lk(page.mu);
    // Every line of the file reaches the page (each counted with its line end).
    if (page.bytes != file_bytes) {
      std::fprintf(stderr, "replay: %llu of %llu bytes\n", static_cast<unsigned long long>(page.bytes),
                   static_cast<unsigned long long>(file_bytes));
      return std::nullopt;
    }
    return static_cast<double>(page.bytes) / secs / (1 << 20);
  };
  auto replay_ssh = [&]() -> pexil::bench::Figure {
    auto t0 = steady_clock::now();
    auto bytes = m.ssh_bytes({"cat", out_file.string()});
    double secs = duration<double>(steady_clock::now() - t0).count();
    if (bytes != file_bytes) {
      std::fprintf(stderr, "ssh cat: %s\n", bytes ? (std::to_string(*bytes) + " bytes").c_str() : "failed");
      return std::nullopt;
    }
    return static_cast<double>(*bytes) / secs / (1 << 20);
  };
  std::printf("replay of %.1f MiB, %d rounds:\n", static_cast<double>(file_bytes) / (1 << 20), rounds);
  auto r = pexil::bench::run_rounds(rounds, {{"ours", replay_ours}, {"ssh cat", replay_ssh}},
                                    pexil::bench::Better::Higher, "%.1f MiB/s", "  ");
  const bool whole = pexil::bench::report(r, "%.1f MiB/s", {0.8}, "  ");

  pexil::rt::block_on(m.chat().drop_vm_connection(kId));
  m.end();
  std::fflush(stdout);
  std::_Exit(whole ? 0 : 1);
}
