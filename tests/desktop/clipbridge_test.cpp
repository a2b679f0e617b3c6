// The clipboard image bridge.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "pexil/app/app_state.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/process.hpp"
#include "pexil/desktop/clipbridge.hpp"
#include "pexil/platform/clipboard.hpp"
#include "support/private_x.hpp"
#include "support/fake_handle.hpp"
#include "support/log_match.hpp"
#include "support/vbox_sim.hpp"
#include "support/waits.hpp"

namespace pexil::clipbridge {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

std::vector<std::uint8_t> pixels(std::initializer_list<std::uint8_t> v) { return v; }

// The chunk names of a PNG, in order.
std::vector<std::string> chunks(const std::vector<std::uint8_t>& png) {
  std::vector<std::string> out;
  std::size_t at = 8;
  while (at + 8 <= png.size()) {
    const std::size_t len = (std::size_t{png[at]} << 24) | (std::size_t{png[at + 1]} << 16) |
                            (std::size_t{png[at + 2]} << 8) | png[at + 3];
    out.emplace_back(png.begin() + static_cast<long>(at) + 4, png.begin() + static_cast<long>(at) + 8);
    at += 12 + len;
  }
  return out;
}

TEST(ClipPng, EncodeDecodeAndDigest) {
  const auto px = pixels({255, 0, 0, 255, 0, 255, 0, 128});
  auto png = encode_png(2, 1, px);
  ASSERT_TRUE(png);
  for (const auto& c : chunks(*png)) EXPECT_TRUE(c == "IHDR" || c == "IDAT" || c == "IEND") << c;
  EXPECT_EQ((*png)[8 + 8 + 9], 6);  // colour type RGBA
  auto back = decode_png(*png);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(back->width, 2u);
  EXPECT_EQ(back->height, 1u);
  EXPECT_EQ(back->rgba, px);
  EXPECT_FALSE(encode_png(0, 1, {}));
  EXPECT_FALSE(encode_png(2, 1, pixels({1, 2, 3})));
  EXPECT_FALSE(encode_png(8193, 1, std::vector<std::uint8_t>(8193 * 4)));
  EXPECT_EQ(image_digest(2, 1, px), image_digest(2, 1, px));
  EXPECT_NE(image_digest(2, 1, px), image_digest(1, 2, px));
  EXPECT_FALSE(decode_png(pixels({1, 2, 3})));
}

class ClipFolder : public test::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    logbuf::clear_for_tests();
    share = test::root_dir() / "share";
    outside = test::root_dir() / "outside";
    stdfs::create_directories(share);
    stdfs::create_directories(outside);
  }
  stdfs::path share, outside;
};

TEST_F(ClipFolder, WritesNeverThroughALink) {
  const std::vector<std::uint8_t> png{1, 2, 3};
  // A link where the folder should be: refused, nothing written outside.
  stdfs::create_symlink(outside, share / ".clipboard");
  EXPECT_FALSE(write_clip(share.string(), png));
  EXPECT_TRUE(stdfs::is_empty(outside));
  stdfs::remove(share / ".clipboard");
  // Links at the file names are replaced, not followed.
  stdfs::create_directories(share / ".clipboard");
  std::ofstream(outside / "victim") << "keep";
  stdfs::create_symlink(outside / "victim", share / ".clipboard" / "clip.png.tmp");
  stdfs::create_symlink(outside / "victim", share / ".clipboard" / "clip.png");
  ASSERT_TRUE(write_clip(share.string(), png));
  EXPECT_EQ(*pexil::fs::read_file(outside / "victim"), "keep");
  EXPECT_FALSE(stdfs::is_symlink(share / ".clipboard" / "clip.png"));
  EXPECT_EQ(*pexil::fs::read_file(share / ".clipboard" / "clip.png"), std::string("\1\2\3"));
  EXPECT_FALSE(stdfs::exists(share / ".clipboard" / "clip.png.tmp"));
}

TEST_F(ClipFolder, TargetIsTheSelectedRunningMachine) {
  auto target = [] { return rt::block_on(pick_target()); };
  auto reason = [&] {
    auto t = target();
    return t ? std::string("<") + *t + ">" : t.error().chain();
  };
  EXPECT_EQ(reason(), "还没有虚拟机");
  test::ctl({"add-machine", "PEXIL-a1", "--state", "running"});
  test::ctl({"add-machine", "PEXIL-b2"});
  State s;
  s.vms = {entry("a1", "A", "PEXIL-a1"), entry("b2", "B", "PEXIL-b2")};
  s.selected = "b2";
  save(s);
  EXPECT_EQ(reason(), "选中的虚拟机没有共享文件夹");
  s.vms[0].share_dir = "/srv/a";
  s.vms[1].share_dir = "/srv/b";
  save(s);
  EXPECT_EQ(reason(), "选中的虚拟机没在运行");
  s.selected = "gone";  // a selection that names no machine: the first one
  save(s);
  EXPECT_EQ(reason(), "</srv/a>");
  test::set_env("PEXIL_MSI_INSTALL_PATH", (test::root_dir() / "nothing").string());
  EXPECT_EQ(reason(), "找不到 VBoxManage");
}

// A clipboard owner that serves one file in one form until another owner takes over.
Result<proc::Child> own_clipboard(const std::string& display, const stdfs::path& file, const std::string& type) {
  return proc::Child::start({.program = "xclip",
                             .args = {"-quiet", "-selection", "clipboard", "-t", type, "-i", file.string()},
                             .env_add = {{"DISPLAY", display}}},
                            {});
}

TEST_F(ClipFolder, BridgeDeliversImagesFromARealOwner) {
  if (!proc::which("Xvfb") || !proc::which("xclip")) GTEST_SKIP() << "Xvfb or xclip missing";
  auto x = test::start_private_x();
  ASSERT_TRUE(x) << x.error().chain();
  auto& server = x->server;
  const std::string display = x->display;
  test::set_env("DISPLAY", display);

  test::ctl({"add-machine", "PEXIL-a1", "--state", "running"});
  test::ctl({"add-machine", "PEXIL-b2", "--state", "running"});
  const auto folder_a = test::root_dir() / "a", folder_b = test::root_dir() / "b";
  stdfs::create_directories(folder_a);
  stdfs::create_directories(folder_b);
  State s;
  s.vms = {entry("a1", "A", "PEXIL-a1"), entry("b2", "B", "PEXIL-b2")};
  s.vms[0].share_dir = folder_a.string();
  s.vms[1].share_dir = folder_b.string();
  s.selected = "b2";
  save(s);

  auto write_png = [&](const std::string& name, std::vector<std::uint8_t> px) {
    auto png = encode_png(2, 1, px);
    EXPECT_TRUE(png);
    const auto p = test::root_dir() / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                             static_cast<std::streamsize>(png->size()));
    return p;
  };
  const auto first = pixels({1, 2, 3, 255, 4, 5, 6, 255});
  const auto second = pixels({9, 9, 9, 0, 8, 8, 8, 0});  // no alpha at all: delivered opaque
  const auto img1 = write_png("one.png", first);
  const auto img2 = write_png("two.png", second);
  const auto words = test::root_dir() / "words.txt";
  std::ofstream(words) << "just text";
  const auto clip = folder_b / ".clipboard" / "clip.png";

  auto watch = platform::ClipboardWatch::open();
  ASSERT_TRUE(watch) << watch.error().chain();
  std::vector<proc::Child> owners;
  auto take = [&](const stdfs::path& file, const std::string& type) {
    auto o = own_clipboard(display, file, type);
    ASSERT_TRUE(o) << o.error().chain();
    owners.push_back(std::move(*o));
  };
  Bridge bridge(**watch, [] { return rt::block_on(pick_target()); });

  // Already on the clipboard at the start: never delivered, not even when copied again.
  const auto seq0 = (*watch)->sequence();
  take(img1, "image/png");
  ASSERT_NE((*watch)->wait_change(20s), seq0);
  bridge.begin();
  take(img1, "image/png");
  ASSERT_TRUE(bridge.step(20s));
  EXPECT_FALSE(stdfs::exists(clip));

  // A text writes nothing and logs nothing.
  const auto clip_lines = test::count_logged({.tag = "clip"});
  take(words, "UTF8_STRING");
  ASSERT_TRUE(bridge.step(20s));
  EXPECT_FALSE(stdfs::exists(folder_b / ".clipboard"));
  EXPECT_EQ(test::count_logged({.tag = "clip"}), clip_lines);

  // A new image lands in the selected machine's folder only.
  take(img2, "image/png");
  ASSERT_TRUE(bridge.step(20s));
  auto got = pexil::fs::read_file(clip);
  ASSERT_TRUE(got);
  auto img = decode_png(std::vector<std::uint8_t>(got->begin(), got->end()));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->rgba, pixels({9, 9, 9, 255, 8, 8, 8, 255}));
  EXPECT_FALSE(stdfs::exists(folder_a / ".clipboard"));
  EXPECT_FALSE(stdfs::exists(folder_b / ".clipboard" / "clip.png.tmp"));
  EXPECT_TRUE(test::logged({.level = "INFO", .tag = "clip", .text = "剪贴板图片 2x1（0 KB）已转给虚拟机",
                            .match = test::LogText::whole}));

  // The selected machine stopped: said once, with the reason.
  test::ctl({"set-state", "PEXIL-b2", "poweroff"});
  take(img1, "image/png");
  ASSERT_TRUE(bridge.step(20s));
  EXPECT_TRUE(test::logged({.level = "INFO", .tag = "clip", .text = "剪贴板图片 2x1 没有转给虚拟机：选中的虚拟机没在运行",
                            .match = test::LogText::whole}));

  watch->reset();  // before its server goes
  for (auto& o : owners) {
    o.kill_tree();
    o.wait();
  }
  server.kill_tree();
  server.wait();
  test::unset_env("DISPLAY");
}

// The server going away ends the watch's waits; the process goes on.
TEST_F(ClipFolder, LostDisplayEndsTheWatchNotTheProcess) {
  if (!proc::which("Xvfb")) GTEST_SKIP() << "Xvfb missing";
  auto x = test::start_private_x();
  ASSERT_TRUE(x) << x.error().chain();
  test::set_env("DISPLAY", x->display);
  auto watch = platform::ClipboardWatch::open();
  ASSERT_TRUE(watch) << watch.error().chain();
  x->server.kill_tree();
  x->server.wait();
  (*watch)->wait_change(std::nullopt);  // returns: no limit needed to come back
  EXPECT_TRUE((*watch)->ended());
  EXPECT_FALSE((*watch)->read_png());
  watch->reset();
  test::unset_env("DISPLAY");
}

// The thread the client starts at setup: named, and at exit it ends from its wait, so the
// runtime's stop joins it.
TEST_F(ClipFolder, ThreadStopsPromptlyAtExit) {
  if (!proc::which("Xvfb")) GTEST_SKIP() << "Xvfb missing";
  auto x = test::start_private_x();
  ASSERT_TRUE(x) << x.error().chain();
  test::set_env("DISPLAY", x->display);
  test::FakeHandle app;
  AppState state;
  clipbridge::start(app, state);
  ASSERT_TRUE(test::eventually([] { return test::count_logged({.tag = "clip", .text = "开始监视剪贴板里的图片"}) > 0; }));
  auto named = [] {
    std::error_code ec;
    for (const auto& t : stdfs::directory_iterator("/proc/self/task", ec))
      if (auto c = pexil::fs::read_file(t.path() / "comm"); c && *c == "clipbridge\n") return true;
    return false;
  };
  EXPECT_TRUE(named());
  clipbridge::stop();
  // Without the stop the thread would wait for a clipboard change for good.
  EXPECT_TRUE(rt::stop(test::kHangGuard));
  EXPECT_FALSE(named());
  EXPECT_EQ(test::count_logged({.tag = "clip", .text = "读不出剪贴板里的图片"}), 0);
  rt::reset_for_tests();
  x->server.kill_tree();
  x->server.wait();
  test::unset_env("DISPLAY");
}

}  // namespace
}  // namespace pexil::clipbridge
