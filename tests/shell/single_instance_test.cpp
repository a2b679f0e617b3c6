/*
 * Checks that one data folder has one running client, and that window commands are answered by the
 * shell. A first claim_instance takes the folder's lock and listens on a socket; a later start
 * finds the lock held and sends its arguments and working folder through hand_over_to_running. The
 * receiving side is tried both by hand, with accept_one, and with serve on its own thread. The
 * window tests need no display: a recording WindowOps stands in for the real window.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "pexil/shell/single_instance.hpp"
#include "pexil/shell/window_calls.hpp"

namespace pexil::test {
namespace {

// The claim has two layers: the outer result tells whether the attempt worked, the inner value
// whether this start is the first. A held lock is therefore a success with nothing inside, not an
// error.
void second_start_reaches_the_first(const std::filesystem::path& dir) {
  auto first = shell::claim_instance(dir);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->has_value());
  auto again = shell::claim_instance(dir);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());  // the lock is held

  // The sender runs on another thread, so it can wait for its peer while this one accepts.
  auto handed = std::async(std::launch::async, [&] {
    return shell::hand_over_to_running(dir, {{"pexil", "--x", "中文"}, "/home/u"});
  });
  // The wait is bounded to ten seconds, so a hand-over that never connects fails the test rather
  // than hanging it.
  pollfd p{(*first)->listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  auto got = (*first)->accept_one();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->args, (std::vector<std::string>{"pexil", "--x", "中文"}));
  EXPECT_EQ(got->cwd, "/home/u");
  EXPECT_TRUE(handed.get());

  // Once the first ends, the next start is the first again.
  first->reset();
  auto next = shell::claim_instance(dir);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->has_value());
}

TEST(SingleInstance, ASecondStartHandsOverItsArguments) {
  test::DataDir dir;
  second_start_reaches_the_first(dir.path());
}

TEST(SingleInstance, WorksInADataFolderWithALongPath) {
  test::DataDir dir;
  // The two added folders alone take 122 characters, more than the 108 bytes Linux gives a Unix
  // socket's path, so the plain path cannot be used as the address.
  auto deep = dir.path() / std::string(60, 'a') / std::string(60, 'b');
  std::filesystem::create_directories(deep);
  second_start_reaches_the_first(deep);
}

// The running client reads second starts on a thread of its own: a peer that connects and
// says nothing never holds up the caller, and the next start still gets through.
TEST(SingleInstance, SecondStartsAreServedOffTheCallersThread) {
  test::DataDir dir;
  auto first = shell::claim_instance(dir.path());
  ASSERT_TRUE(first && first->has_value());
  // A promise can be set only once, so the handler must run for the real start alone and not for
  // the silent peer.
  std::promise<std::pair<shell::SecondStart, std::thread::id>> got;
  (*first)->serve([&got](shell::SecondStart s) { got.set_value({std::move(s), std::this_thread::get_id()}); });

  // This peer connects before the real start and stays open without writing, so it is ahead in the
  // queue.
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto sock = (dir.path() / "pexil.sock").string();
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  EXPECT_TRUE(shell::hand_over_to_running(dir.path(), {{"pexil", "--y"}, "/w"}));
  auto [start, thread] = got.get_future().get();
  EXPECT_EQ(start.args, (std::vector<std::string>{"pexil", "--y"}));
  EXPECT_NE(thread, std::this_thread::get_id());
  ::close(silent);
  (*first)->stop_serving();
}

// Keeps the changing calls in order; is_maximized leaves no entry, as it only reads the flag that
// toggle_maximize flips.
struct RecordingOps : shell::WindowOps {
  std::vector<std::string> calls;
  bool maximized = false;
  void minimize() override { calls.push_back("minimize"); }
  void toggle_maximize() override {
    maximized = !maximized;
    calls.push_back("toggle");
  }
  bool is_maximized() override { return maximized; }
  void start_dragging() override { calls.push_back("drag"); }
  void request_close() override { calls.push_back("close"); }
  void set_theme(std::optional<std::string> t) override { calls.push_back("theme:" + t.value_or("none")); }
  // to_string gives six decimals, so 1.25 becomes 1.250000 and is cut to its first four
  // characters.
  void set_zoom(double f) override { calls.push_back("zoom:" + std::to_string(f).substr(0, 4)); }
};

TEST(WindowCalls, AnsweredByTheShellNeverTheDispatcher) {
  RecordingOps ops;
  // The reply is read as soon as handle_window_call returns, so these commands must answer before
  // returning. A command that never answers shows as false and null.
  auto run = [&](std::string name, json::Value args) {
    std::pair<bool, json::Value> out{false, nullptr};
    dispatch::CommandCall c{std::move(name), std::move(args), [&](bool ok, json::Value v) { out = {ok, v}; }};
    EXPECT_TRUE(shell::handle_window_call(ops, c));
    return out;
  };
  EXPECT_EQ(run("plugin:window|toggle_maximize", json::Value::object()).first, true);
  EXPECT_EQ(run("plugin:window|is_maximized", json::Value::object()).second, json::Value(true));
  run("plugin:window|minimize", json::Value::object());
  run("plugin:window|start_dragging", json::Value::object());
  run("plugin:window|close", json::Value::object());
  run("plugin:window|set_theme", json::Value{{"theme", "dark"}});
  run("plugin:window|set_theme", json::Value{{"theme", nullptr}});
  // An unknown theme name is treated like null and clears the choice, hence the second theme:none
  // below.
  run("plugin:window|set_theme", json::Value{{"theme", "blue"}});
  run("plugin:webview|set_zoom", json::Value{{"factor", 1.25}});
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"toggle", "minimize", "drag", "close", "theme:dark", "theme:none",
                                                  "theme:none", "zoom:1.25"}));
  EXPECT_FALSE(run("plugin:webview|set_zoom", json::Value{{"factor", "2"}}).first);
  // An unknown plugin command is still taken and answered with an error; only the ordinary command
  // below is left to others, shown by the false return.
  EXPECT_EQ(run("plugin:nothing|x", json::Value::object()).second, json::Value("Command plugin:nothing|x not found"));
  dispatch::CommandCall other{"get_logs", json::Value::object(), [](bool, json::Value) {}};
  EXPECT_FALSE(shell::handle_window_call(ops, other));
}

}  // namespace
}  // namespace pexil::test
