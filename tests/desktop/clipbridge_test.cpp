// The clipboard image bridge.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/process.hpp"
#include "pexil/desktop/clipbridge.hpp"
#include "pexil/desktop/desktop.hpp"
#include "pexil/platform/clipboard.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "support/private_x.hpp"
#include "support/log_match.hpp"
#include "support/vbox_sim.hpp"
#include "support/waits.hpp"

namespace pexil::desktop {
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
    log::ring().clear();
    share = test::root_dir() / "share";
    outside = test::root_dir() / "outside";
    stdfs::create_directories(share);
    stdfs::create_directories(outside);
  }
  stdfs::path share, outside;
};

// A PNG of width x height transparent pixels without holding them: every row is the same, so
// the deflate stream is one row's compressed block (cut with a full flush) repeated.
std::vector<std::uint8_t> blank_png(std::uint32_t width, std::uint32_t height) {
  auto be32 = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto chunk = [&](std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    be32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, static_cast<std::uint32_t>(::crc32(0, body.data(), static_cast<uInt>(body.size()))));
  };
  const std::vector<std::uint8_t> row(1 + std::size_t{width} * 4);  // filter byte 0, then zeros
  auto raw_deflate = [](const std::vector<std::uint8_t>& in, int flush) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(in.size())) + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
  };
  const auto block = raw_deflate(row, Z_FULL_FLUSH);
  std::vector<std::uint8_t> idat = {0x78, 0xDA};
  for (std::uint32_t i = 0; i < height; ++i) idat.insert(idat.end(), block.begin(), block.end());
  const auto last = raw_deflate({}, Z_FINISH);
  idat.insert(idat.end(), last.begin(), last.end());
  const uLong one = ::adler32(1, row.data(), static_cast<uInt>(row.size()));
  uLong all = one;
  for (std::uint32_t i = 1; i < height; ++i) all = ::adler32_combine(all, one, static_cast<z_off_t>(row.size()));
  be32(idat, static_cast<std::uint32_t>(all));
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> ihdr;
  be32(ihdr, width);
  be32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter set, no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", idat);
  chunk(png, "IEND", {});
  return png;
}

// A clipboard that the test fills: each put() is a change; reads are counted.
class FakeClipboard final : public platform::ClipboardWatch {
 public:
  void put(std::vector<std::uint8_t> png) {
    png_ = std::move(png);
    ++seq_;
  }
  int reads = 0;
  std::uint32_t sequence() override { return seq_; }
  std::uint32_t wait_change(std::optional<std::chrono::milliseconds>) override { return seq_; }
  Result<std::optional<std::vector<std::uint8_t>>> read_png() override {
    ++reads;
    return png_;
  }
  std::optional<std::string> owner_program() override { return std::nullopt; }
  void interrupt() override {}
  bool ended() override { return false; }

 private:
  std::uint32_t seq_ = 1;
  std::optional<std::vector<std::uint8_t>> png_;
};

long peak_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// Pictures too large to take are refused from their header: never decoded (a 16000 x 16000
// picture is a 1 GB decode behind a small file), refused once and not read again.
TEST_F(ClipFolder, OversizedPicturesAreRefusedFromTheHeaderOnce) {
  const auto huge = blank_png(16000, 16000);
  ASSERT_EQ(png_size(huge), (std::pair<std::uint32_t, std::uint32_t>{16000, 16000}));
  EXPECT_LT(huge.size(), std::size_t{4} << 20);
  EXPECT_FALSE(png_size({1, 2, 3}));
  // The PNG is whole: a small one made the same way decodes.
  auto small = decode_png(blank_png(3, 2));
  ASSERT_TRUE(small) << small.error().chain();
  EXPECT_EQ(small->rgba, std::vector<std::uint8_t>(3 * 2 * 4));

  FakeClipboard clip;
  int targets = 0;
  Bridge bridge(clip, [&]() -> Result<std::string> {
    ++targets;
    return std::string("/nonexistent-share");
  });
  bridge.begin();
  const long before = peak_rss_mb();
  struct Case {
    std::uint32_t w, h;
  } cases[] = {{16000, 16000}, {20000, 20000}, {8193, 1}};
  for (const auto& c : cases) {
    const auto size = std::to_string(c.w) + "x" + std::to_string(c.h);
    clip.put(blank_png(c.w, c.h));
    const int reads = clip.reads;
    EXPECT_TRUE(bridge.step(0ms)) << size;
    EXPECT_TRUE(test::logged({.level = "WARN", .tag = "clip", .text = "剪贴板图片 " + size + " 太大或无法编码，没有转给虚拟机",
                              .match = test::LogText::whole}))
        << size;
    // Nothing is pending: the refusal is remembered, the clipboard is not read again.
    EXPECT_FALSE(bridge.step(0ms)) << size;
    EXPECT_EQ(clip.reads, reads + 1) << size;
  }
  EXPECT_EQ(targets, 3);
  EXPECT_EQ(test::count_logged({.tag = "clip", .text = "读不出剪贴板里的图片"}), 0);
  // The same picture copied again: not tried again, nothing logged.
  const auto lines = test::count_logged({.tag = "clip"});
  clip.put(blank_png(8193, 1));
  EXPECT_TRUE(bridge.step(0ms));
  EXPECT_EQ(test::count_logged({.tag = "clip"}), lines);
  EXPECT_EQ(targets, 3);
  EXPECT_LT(peak_rss_mb() - before, 256) << "a refused picture was decoded";
}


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

// The picture is the user's alone: a private folder and file, whatever the umask, also when
// the folder was there before with a wider mode.
TEST_F(ClipFolder, WritesPrivately) {
  struct NoUmask {
    mode_t was = ::umask(0);
    ~NoUmask() { ::umask(was); }
  } no_umask;
  const auto dir = share / ".clipboard";
  // None: the folder is made; else the mode it was found with.
  const std::optional<stdfs::perms> found_modes[] = {
      std::nullopt, stdfs::perms::all, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::others_exec};
  for (const auto& found : found_modes) {
    stdfs::remove_all(dir);
    if (found) {
      stdfs::create_directory(dir);
      stdfs::permissions(dir, *found);
      std::ofstream(dir / "clip.png") << "old";
      stdfs::permissions(dir / "clip.png", stdfs::perms::all);
    }
    ASSERT_TRUE(write_clip(share.string(), {1, 2, 3}));
    EXPECT_EQ(stdfs::status(dir).permissions(), stdfs::perms::owner_all);
    EXPECT_EQ(stdfs::status(dir / "clip.png").permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
    EXPECT_EQ(*pexil::fs::read_file(dir / "clip.png"), std::string("\1\2\3"));
  }
}

TEST_F(ClipFolder, TargetIsTheSelectedRunningMachine) {
  virtualbox::Hypervisor vbox;
  Desktop desktop(store(), vbox);
  auto target = [&] { return rt::block_on(desktop.pick_target()); };
  auto reason = [&] {
    auto t = target();
    return t ? std::string("<") + *t + ">" : t.error().chain();
  };
  EXPECT_EQ(reason(), "还没有虚拟机");
  test::ctl({"add-machine", "PEXIL-a1", "--state", "running"});
  test::ctl({"add-machine", "PEXIL-b2"});
  app::State s;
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
  test::no_virtualbox();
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
  app::State s;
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
  virtualbox::Hypervisor vbox;
  Desktop desktop(store(), vbox);
  Bridge bridge(**watch, [&] { return rt::block_on(desktop.pick_target()); });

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
  virtualbox::Hypervisor vbox;
  Desktop desktop(store(), vbox);
  desktop.start();
  ASSERT_TRUE(test::eventually([] { return test::count_logged({.tag = "clip", .text = "开始监视剪贴板里的图片"}) > 0; }));
  auto named = [] {
    std::error_code ec;
    for (const auto& t : stdfs::directory_iterator("/proc/self/task", ec))
      if (auto c = pexil::fs::read_file(t.path() / "comm"); c && *c == "clipbridge\n") return true;
    return false;
  };
  EXPECT_TRUE(named());
  desktop.stop();
  // Without the stop the thread would wait for a clipboard change for good.
  EXPECT_TRUE(rt::stop(test::kHangGuard));
  EXPECT_FALSE(named());
  EXPECT_EQ(test::count_logged({.tag = "clip", .text = "读不出剪贴板里的图片"}), 0);
  rt::start();
  x->server.kill_tree();
  x->server.wait();
  test::unset_env("DISPLAY");
}

}  // namespace
}  // namespace pexil::desktop
