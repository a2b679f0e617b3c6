// Display settings, the shared folder and the side-bar pin on their own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <unistd.h>

#include "pexil/base/log.hpp"
#include "pexil/base/process.hpp"
#include "pexil/platform/top_windows.hpp"
#include "pexil/platform/windows.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/desktop/sidebar.hpp"
#include "pexil/platform/screen.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/vm/display.hpp"
#include "pexil/vm/share.hpp"
#include "pexil/vm/vm.hpp"
#include "support/private_x.hpp"
#include "support/fake_handle.hpp"
#include "support/vbox_sim.hpp"

namespace pexil::vm {
namespace {

using namespace std::chrono_literals;
using test::ctl;

// The bounds are inclusive: width 1024 to 5120, height 720 to 3200, scale 1.0 to 4.0. Each
// rejected case breaks just one of them, so a failure points at the bound that moved.
TEST(Display, HostScreenLimits) {
  struct Case {
    std::uint32_t w, h;
    float scale;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{{1024, 720, 1.0f, true},
                                         {5120, 3200, 4.0f, true},
                                         {1023, 720, 1.0f, false},
                                         {1024, 719, 1.0f, false},
                                         {1024, 3201, 1.0f, false},
                                         {5121, 1080, 1.0f, false},
                                         {1920, 1080, 4.01f, false},
                                         {1920, 1080, 0.99f, false}})
    EXPECT_EQ(checked_host_screen(c.w, c.h, c.scale).valid, c.valid) << c.w << "x" << c.h << "@" << c.scale;
}

TEST(Display, GuestScaleAndScreenValue) {
  struct Case {
    double host;
    std::uint16_t zoom;
    std::string shown;  // screen_value's scale part
  };
  // The guest's scale is the host's times the zoom, held between 0.5 and 4 and shown with at most
  // two decimals and no trailing zeros. 1.5 × 1.25 gives 1.875, shown as 1.88; 2.5 × 2 gives 5 and
  // is cut to 4; 0.5 × 0.75 gives 0.375 and is raised to 0.5.
  for (const auto& c : std::vector<Case>{{1.5, 125, "1.88"},  // 1.875 rounded half away from zero
                                         {2.5, 200, "4"},     // the upper limit
                                         {1.0, 75, "0.75"},
                                         {1.0, 110, "1"},     // not an allowed zoom: 100
                                         {1.25, 0, "1.25"},
                                         {1.5, 100, "1.5"},
                                         {0.5, 75, "0.5"}})  // the lower limit
    EXPECT_EQ(screen_value(1920, 1080, guest_scale(c.host, c.zoom)), "1920x1080@" + c.shown)
        << c.host << " × " << c.zoom;
  EXPECT_EQ(zoom_factor(110), 1.0);
  EXPECT_EQ(zoom_factor(175), 1.75);
}

// The window is the largest 16:9 box within 80% of the area's width and height, centred. For
// 1920x1200 the width decides: 1536 by 864, with margins of 192 and 168. For 2560x1400 a width of
// 2048 would need a height of 1152, above the 1120 allowed, so the height decides and the width
// becomes 1991. The last case adds the area's own origin: 1920 + 192 and 40 + 168.
TEST(Display, WindowPosition) {
  EXPECT_EQ(window_position(0, 0, 1920, 1200), "192,168,1536,864");
  EXPECT_EQ(window_position(0, 0, 1920, 1040), "220,104,1479,832,max");
  EXPECT_EQ(window_position(0, 0, 2560, 1400), "284,140,1991,1120");
  EXPECT_EQ(window_position(1920, 40, 1920, 1200), "2112,208,1536,864");
}

TEST(Display, IntListsCapsAndVideoMode) {
  // An entry that is no number is skipped and the rest of the list still counts. Spaces and a
  // single leading sign are accepted.
  EXPECT_EQ(parse_int_list(" 1, -2,+3,x,4 ", ','), (std::vector<std::int32_t>{1, -2, 3, 4}));
  // 2147483648 is one past the 32-bit maximum and is dropped, not clamped, or the maximum would
  // appear twice. A double sign and empty entries are dropped too.
  EXPECT_EQ(parse_int_list("+-1,2147483648,2147483647,,", ','), (std::vector<std::int32_t>{2147483647}));
  EXPECT_TRUE(parse_int_list("", ',').empty());

  struct Case {
    std::string list;
    bool fit;
  };
  // A capability must match a whole entry after trimming, so a longer word that merely contains
  // the name does not count.
  for (const auto& c : std::vector<Case>{{"host-core, fit-window", true},
                                         {"fit-window", true},
                                         {" fit-window ,ss-aead", true},
                                         {"fit-windows", false},
                                         {"host-core,fit window", false},
                                         {"", false},
                                         {",,", false}})
    EXPECT_EQ(caps_contains(c.list, "fit-window"), c.fit) << c.list;

  // The width is the first number inside the quotes, with spaces around it ignored. A value
  // without quotes, or one that does not start with a number, yields nothing.
  EXPECT_EQ(virtualbox::parse_video_mode_width("name=\"x\"\nVideoMode=\"1280,800,32\"@0,0 1\n"), 1280);
  EXPECT_EQ(virtualbox::parse_video_mode_width("VideoMode=\" 1600 ,900,32\"@0,0 1"), 1600);
  EXPECT_EQ(virtualbox::parse_video_mode_width("VideoMode=\"abc,1\"@0,0 1"), std::nullopt);
  EXPECT_EQ(virtualbox::parse_video_mode_width("VideoMode=1280,800"), std::nullopt);
}

TEST(Display, ScreenMeasuredOncePerProcess) {
  std::atomic<int> probes{0};
  platform::set_screen_probe([&] {
    ++probes;
    return std::optional<platform::ScreenInfo>({2560, 1440, 1.25});
  });
  virtualbox::Hypervisor vbox;
  std::optional<Display> display;
  display.emplace(vbox);
  auto a = rt::block_on(display->measure_host_screen());
  // From here a measurement would fail, so a valid second result can only come from what the
  // display object kept. The count of one probe confirms it.
  platform::set_screen_probe([&] {
    ++probes;
    return std::optional<platform::ScreenInfo>();
  });
  auto b = rt::block_on(display->measure_host_screen());
  EXPECT_EQ(probes.load(), 1);
  EXPECT_TRUE(a.valid);
  EXPECT_TRUE(b.valid);
  EXPECT_EQ(b.width, 2560u);
  display.emplace(vbox);  // a new object measures anew
  EXPECT_FALSE(rt::block_on(display->measure_host_screen()).valid);  // no display: not valid
  // The installed probe refers to the local counter, so it must be removed before this function
  // returns.
  platform::set_screen_probe({});
}

// Gives each test one running machine in the simulator and turns log lines into events on the fake
// application, where infos() picks up their text. The display object is left empty because it
// keeps its first measurement: a test installs its screen probe first and creates the object
// afterwards.
class DisplaySim : public test::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ctl({"add-machine", "PEXIL-00001111", "--state", "running"});
    log::set_sink(app::log_events(app));
  }
  void TearDown() override {
    log::drop_sink();
    platform::set_screen_probe({});
    SimTest::TearDown();
  }
  void set_fit(const std::optional<std::string>& v) {
    std::vector<std::string> args{"setextradata", "PEXIL-00001111", "PEXIL/DisplayFit"};
    // Called without a value, VBoxManage deletes the extra-data key, which is how the unset case
    // is made.
    if (v) args.push_back(*v);
    test::vboxmanage(std::move(args));
  }
  std::vector<std::string> infos() {
    std::vector<std::string> out;
    for (const auto& e : app.events())
      if (e.name == "log") out.push_back(e.payload["msg"].get<std::string>());
    return out;
  }
  test::FakeHandle app;
  virtualbox::Hypervisor vbox;
  std::optional<Display> display;
};

TEST_F(DisplaySim, DisplayFitReadsOnlyZeroAsScaling) {
  struct Case {
    std::optional<std::string> value;
    bool fit;
  };
  // The value is trimmed and then compared as text, not as a number: "0 " still means scaling,
  // while "00" does not.
  for (const auto& c : std::vector<Case>{{std::nullopt, true}, {"0", false}, {"0 ", false}, {"00", true}, {"1", true}}) {
    set_fit(c.value);
    EXPECT_EQ(rt::block_on(display_fit(vbox, "PEXIL-00001111")), c.fit) << c.value.value_or("(unset)");
  }
  EXPECT_TRUE(rt::block_on(display_fit(vbox, "PEXIL-missing")));  // a failed read: fit-window
}

TEST_F(DisplaySim, HostScreenPushedWithZoomOrDeleted) {
  app::VmEntry v = entry("00001111", "One", "PEXIL-00001111");
  // 110 is not an allowed zoom, so it counts as 100: the pushed scale stays at 1, and the log line
  // names 100% rather than the saved number.
  v.display.vm_zoom = 110;
  app::State s;
  s.vms = {v};
  save(s);
  platform::set_screen_probe([] { return std::optional<platform::ScreenInfo>({1920, 1080, 1.0}); });
  display.emplace(vbox);
  rt::block_on(display->push_host_screen("PEXIL-00001111", zoom_prefs(store().state(), "00001111")));
  auto props = (*test::sim_machine(test::sim_store(), "PEXIL-00001111"))["guest_properties"];
  EXPECT_EQ(props["/pexil/host/screen"]["value"], "1920x1080@1");
  EXPECT_EQ(props["/pexil/host/screen"]["flags"], "");
  ASSERT_FALSE(infos().empty());
  EXPECT_EQ(infos().back(), "PEXIL-00001111：虚拟机分辨率跟宿主屏幕 1920x1080@1（字和图标大小 100%）");

  // 1023 pixels wide is no measurement: the key goes.
  platform::set_screen_probe([] { return std::optional<platform::ScreenInfo>({1023, 768, 1.0}); });
  // The previous object would go on using its 1920x1080 measurement, so a new one is needed for
  // the second probe to be asked.
  display.emplace(vbox);
  rt::block_on(display->push_host_screen("PEXIL-00001111", zoom_prefs(store().state(), "00001111")));
  // The earlier props is a copy from before this push, so the machine has to be read again.
  props = (*test::sim_machine(test::sim_store(), "PEXIL-00001111"))["guest_properties"];
  EXPECT_FALSE(props.contains("/pexil/host/screen"));
  EXPECT_EQ(test::count_calls({"guestproperty", "unset", "PEXIL-00001111", "/pexil/host/screen"}), 1u);
}

TEST_F(DisplaySim, GuestCapsReadsTheStatusKey) {
  // The key has not been set yet, and a missing key means that the guest lacks the capability.
  EXPECT_FALSE(rt::block_on(guest_caps(vbox, "PEXIL-00001111", "fit-window")));
  ctl({"set-prop", "PEXIL-00001111", "/pexil/status/caps", "host-core, fit-window"});
  EXPECT_TRUE(rt::block_on(guest_caps(vbox, "PEXIL-00001111", "fit-window")));
  EXPECT_FALSE(rt::block_on(guest_caps(vbox, "PEXIL-00001111", "ss-aead")));
}

// Runs the refocus task in virtual time; returns the focus requests it made and the rounds
// it took (200 ms each).
std::pair<int, std::chrono::nanoseconds> refocus(test::FakeHandle& app) {
  ManualClock clk;
  set_clock(&clk);
  const auto t0 = clk.now();
  auto fut = asio::co_spawn(rt::executor(), window_refocus_task(&app), asio::use_future);
  // The clock moves only while the task sleeps on it. Otherwise a short real pause lets the
  // executor's thread run on. This way each step of 200 ms wakes one round, and the virtual time
  // is an exact multiple of the rounds taken.
  while (fut.wait_for(0s) != std::future_status::ready) {
    if (clk.sleepers() > 0) clk.advance(200ms);
    else std::this_thread::sleep_for(100us);
  }
  // Rethrows whatever ended the task, so a failure inside it is not mistaken for a normal end.
  fut.get();
  // The global clock must stop pointing at the local one before that goes out of scope; reading
  // the local clock directly below is still fine.
  set_clock(nullptr);
  int focus = 0;
  for (const auto& c : app.calls()) focus += c == "focus";
  return {focus, clk.now() - t0};
}

TEST(Refocus, GivesTheFocusBackAtMostTwice) {
  struct Case {
    const char* what;
    bool window, focused, takes;
    std::optional<bool> visible, minimized;
    int focus;
    std::chrono::nanoseconds lasted;
  };
  // Even the cases that end at once last 200 ms, since the task sleeps before it looks. When the
  // focus never comes back, the second request ends the task after two rounds, 400 ms. When it is
  // held or regained, the task keeps watching for 40 rounds of 200 ms, 8000 ms.
  const std::vector<Case> cases{
      {"focus lost and not regained: twice, then done", true, false, false, true, false, 2, 400ms},
      {"focus regained: once, then 40 rounds", true, false, true, true, false, 1, 8000ms},
      {"keeps the focus: 40 rounds", true, true, false, true, false, 0, 8000ms},
      {"minimised: ends", true, false, false, true, true, 0, 200ms},
      {"minimised query fails: counts as not minimised", true, false, false, true, std::nullopt, 2, 400ms},
      {"hidden: ends", true, false, false, false, false, 0, 200ms},
      {"visibility unknown: ends", true, false, false, std::nullopt, false, 0, 200ms},
      {"no window: ends", false, false, false, true, false, 0, 200ms},
  };
  for (const auto& c : cases) {
    test::FakeHandle app;
    app.window = c.window;
    app.focused = c.focused;
    app.focus_takes = c.takes;
    app.visible = c.visible;
    app.minimized = c.minimized;
    auto [focus, lasted] = refocus(app);
    EXPECT_EQ(focus, c.focus) << c.what;
    EXPECT_EQ(lasted, c.lasted) << c.what;
  }
}

// Each step breaks one condition and puts the previous one right again, so every refusal has a
// single cause.
TEST(Refocus, MainWindowInFront) {
  test::FakeHandle app;
  app.focused = true;
  EXPECT_TRUE(main_window_in_front(&app));
  // An unknown minimised state counts against being in front here, whereas the refocus task treats
  // the same answer as not minimised.
  app.minimized = std::nullopt;
  EXPECT_FALSE(main_window_in_front(&app));
  app.minimized = false;
  app.visible = false;
  EXPECT_FALSE(main_window_in_front(&app));
  app.visible = true;
  app.focused = false;
  EXPECT_FALSE(main_window_in_front(&app));
  app.focused = true;
  app.window = false;
  EXPECT_FALSE(main_window_in_front(&app));
  EXPECT_FALSE(main_window_in_front(nullptr));
}

// The system's window lookup on a private X server (no window manager): a window found by
// its title's beginning, its width read and changed.
TEST(Windows, FindsAndResizesOnAnXServer) {
  if (!proc::which("Xvfb") || !proc::which("xmessage")) GTEST_SKIP() << "Xvfb or xmessage missing";
  const char* old = std::getenv("DISPLAY");
  // The text is copied because changing the environment may invalidate the pointer that getenv
  // returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  auto& ws = platform::window_system();
  proc::Child server, win;
  std::optional<platform::TopWindow> found;
  // The server is started again when the window program still cannot open its display; any
  // other early end of the window program fails the test.
  for (int attempt = 0; attempt < 3 && !found; ++attempt) {
    if (attempt) {
      // A retry starts with the old server gone, and its handle is free to take the new one.
      server.kill_tree();
      (void)server.wait();
    }
    auto x = test::start_private_x();
    ASSERT_TRUE(x) << x.error().chain();
    server = std::move(x->server);
    const std::string display = x->display;
    // The window lookup runs in this process and finds its server through DISPLAY, so setting it
    // for the child alone would not be enough.
    test::set_env("DISPLAY", display);
    auto shown = proc::Child::start({.program = "xmessage",
                                     .args = {"-title", "PEXIL-0000beef [Running] - Oracle VirtualBox", "-geometry",
                                              "640x480+10+10", "hello"},
                                     .env_add = {{"DISPLAY", display}}},
                                    {.err = proc::Stdio::Pipe});
    ASSERT_TRUE(shown) << shown.error().chain();
    win = std::move(*shown);
    // Until the window is mapped; a window program that ended cannot map it any more.
    std::optional<proc::Output> ended;
    // The window is looked for before the program's end is checked, so the loop leaves with either
    // a window or an exit status. The code after it relies on that when it reads the status.
    while (!found && !ended) {
      found = ws.find_window("PEXIL-0000beef ");
      if (!found) {
        ended = win.try_wait();
        std::this_thread::sleep_for(20ms);
      }
    }
    if (found) break;
    std::string err(4096, '\0');
    // The program has ended, so its error text is already in the pipe and the read does not wait
    // for more. A failed read returns -1, which the next line turns into an empty text.
    const auto n = ::read(win.stderr_fd(), err.data(), err.size());
    err.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    // Only this message leads to another attempt; with any other text the test fails at once and
    // shows it.
    if (err.find("Can't open display") != std::string::npos) continue;
    FAIL() << "xmessage ended before its window was found: exit " << ended->exit_code << ", signal " << ended->signal
           << ": " << err;
  }
  ASSERT_TRUE(found) << "the private X server could not be reached in three starts";
  EXPECT_FALSE(found->minimized);
  EXPECT_FALSE(found->maximized);
  EXPECT_EQ(found->client_width, 640);
  // The lookup compares the beginning of the title exactly. The trailing space in the search text
  // matters: it keeps a machine whose name merely begins with another's from being taken for it.
  EXPECT_FALSE(ws.find_window("PEXIL-0000beefx"));
  EXPECT_FALSE(ws.find_window("PEXIL-0000bee "));
  ws.resize(found->id, 600, 480);
  std::optional<platform::WindowRect> rect;
  // Until the server has applied the resize (the test's own time limit ends a lost one).
  for (;;) {
    rect = ws.window_rect(found->id);
    // A window that has vanished also ends the wait, and the assertion after the loop then reports
    // it.
    if (!rect || rect->width == 600) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->width, 600);
  EXPECT_EQ(rect->height, 480);

  // This connection is opened while the server still runs, because the checks below need one that
  // outlives first the window and then the server.
  auto tops = platform::TopWindows::open();
  ASSERT_TRUE(tops) << "no connection to the test's X server";
  win.kill_tree();
  (void)win.wait();
  // Calls on a window that went meanwhile fail alone; Xlib's default handler would end the
  // process on the server's BadWindow.
  ws.resize(found->id, 500, 400);
  EXPECT_FALSE(ws.window_rect(found->id));
  for (const auto& w : tops->shown()) EXPECT_NE(w.id, found->id);
  // A connection whose server goes fails its calls alone (Xlib's exit handler would end the
  // process from whichever thread asked): asked, and closed, after the server has gone.
  server.kill_tree();
  (void)server.wait();
  EXPECT_TRUE(tops->shown().empty());
  EXPECT_FALSE(tops->foreground());
  // Closes the dead connection here, while the test can still show that closing it does not end
  // the process.
  tops.reset();
  if (saved) test::set_env("DISPLAY", *saved);
  else test::unset_env("DISPLAY");
  EXPECT_FALSE(ws.find_window("PEXIL-0000beef "));  // no server: nothing found
}

// The screen measured with GDK: nothing while no GTK loop runs, the X server's screen once
// the shell's loop runs (here on a thread of the test), asked from another thread.
TEST(Screen, MeasuredThroughTheGtkLoop) {
  if (!proc::which("Xvfb")) GTEST_SKIP() << "Xvfb missing";
  auto x = test::start_private_x({"-screen", "0", "1600x900x24"});
  ASSERT_TRUE(x) << x.error().chain();
  const char* old = std::getenv("DISPLAY");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // GTK opens the display named here when it is initialised, so this has to come before the loop's
  // thread starts.
  test::set_env("DISPLAY", x->display);
  // With no probe installed, primary_screen() takes the real measurement through GDK.
  platform::set_screen_probe({});

  EXPECT_FALSE(platform::primary_screen());  // no loop runs the main context

  std::promise<bool> up;
  auto started = up.get_future();
  std::thread loop([&] {
    // Unlike gtk_init, this returns false when the display cannot be opened instead of ending the
    // process. The promise is fulfilled on that path too, or the test would wait for ever.
    if (!gtk_init_check(nullptr, nullptr)) {
      up.set_value(false);
      return;
    }
    // An idle callback runs only once the loop is turning, so the promise says that the loop
    // really runs, not just that the thread has started. The lambda captures nothing, as a C
    // callback requires, and gets the promise through its pointer argument.
    g_idle_add(
        [](gpointer p) -> gboolean {
          static_cast<std::promise<bool>*>(p)->set_value(true);
          return G_SOURCE_REMOVE;
        },
        &up);
    gtk_main();
  });
  ASSERT_TRUE(started.get());
  auto screen = platform::primary_screen();
  g_idle_add(
      [](gpointer) -> gboolean {
        // The server goes away next: nothing may read from it later in this process.
        if (GdkDisplay* d = gdk_display_get_default()) gdk_display_close(d);
        // Runs on the loop's own thread, where the quit takes effect; g_idle_add may be called
        // from another thread.
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  // The join comes before the server is killed, so the display has been closed while its server
  // was still there.
  loop.join();
  x->server.kill_tree();
  (void)x->server.wait();
  if (saved) test::set_env("DISPLAY", *saved);
  else test::unset_env("DISPLAY");

  // Checked only after the thread is joined and DISPLAY restored: a failed assertion returns at
  // once, and destroying a thread that can still be joined would end the process.
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->width, 1600u);
  EXPECT_EQ(screen->height, 900u);
  EXPECT_EQ(screen->scale, 1.0);
}

// ---- shared folder ----

class Share : public test::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    home = test::root_dir() / "profile";
    stdfs::create_directories(home);
    // The default share folder is derived from this variable, so pointing it at the test's own
    // directory keeps the real home untouched.
    test::set_env("USERPROFILE", home.string());
    // Only the path is set. The folder is not created, which lets a test put a plain file in its
    // place.
    root = home / "PEXIL-Shared";
  }
  void TearDown() override {
    test::unset_env("USERPROFILE");
    SimTest::TearDown();
  }
  virtualbox::Hypervisor vbox;
  stdfs::path home, root;
};

TEST(ShareNames, FolderNameRules) {
  struct Case {
    std::string name, folder;
  };
  // Runs of characters other than ASCII letters and digits become one hyphen, hyphens at the ends
  // are removed, and the result is cut to 20 characters. The cut comes last: 19 letters, a space
  // and more letters leave a hyphen in 20th place, and it stays.
  for (const auto& c : std::vector<Case>{{"My  Box!", "My-Box"},
                                         {"My-Box", "My-Box"},
                                         {"虚拟机", ""},
                                         {"--a  中文 b--", "a-b"},
                                         {"2024", "2024"},
                                         {"abcdefghijklmnopqrs tuv", "abcdefghijklmnopqrs-"},
                                         {"abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrst"}})
    EXPECT_EQ(share_folder_name(c.name), c.folder) << c.name;
}

TEST_F(Share, FolderChoice) {
  EXPECT_EQ(default_share_dir(), root);
  // A name that leaves no usable characters falls back to VM with a number counted from 1. A name
  // of digits alone does so too, although it would make a valid folder name.
  EXPECT_EQ(vm_share_dir("虚拟机", {}, false), root / "VM-1");
  EXPECT_EQ(vm_share_dir("2024", {root / "VM-1"}, false), root / "VM-2");
  EXPECT_EQ(vm_share_dir("My  Box!", {}, false), root / "My-Box");
  // A taken folder is avoided by adding a number, starting with -1. The list holds folders given
  // to other machines and counts even when nothing exists on disk.
  EXPECT_EQ(vm_share_dir("My-Box", {root / "My-Box"}, false), root / "My-Box-1");
  EXPECT_EQ(vm_share_dir("My-Box", {root / "My-Box/"}, false), root / "My-Box-1");  // same folder
  // Two long names that agree in their first 20 characters.
  EXPECT_EQ(vm_share_dir("abcdefghijklmnopqrstXYZ", {root / "abcdefghijklmnopqrst"}, false),
            root / "abcdefghijklmnopqrst-1");

  stdfs::create_directories(root / "Empty");
  stdfs::create_directories(root / "Full" / "x");
  std::ofstream(root / "File") << "x";
  EXPECT_EQ(vm_share_dir("Empty", {}, false), root / "Empty");  // an empty folder is taken over
  // A folder with content, or a plain file of that name, is passed over in favour of the next
  // number, so a new machine is not given somebody's files.
  EXPECT_EQ(vm_share_dir("Full", {}, false), root / "Full-1");
  EXPECT_EQ(vm_share_dir("File", {}, false), root / "File-1");
  EXPECT_EQ(vm_share_dir("Full", {}, true), root / "Full");  // content test skipped
}

TEST_F(Share, AttachesOnceAndKeepsAnExistingMapping) {
  ctl({"add-machine", "PEXIL-00002222"});
  auto r = rt::block_on(ensure_vm_share(vbox, "PEXIL-00002222", "Work", {}));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, (root / "Work").string());
  EXPECT_TRUE(stdfs::is_directory(root / "Work"));
  auto calls = test::vbox_calls();
  ASSERT_FALSE(calls.empty());
  // The folder exists by now, and its path on the host is what the machine is given. The whole
  // command is compared, so a changed share name or mount point shows up here.
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"sharedfolder", "add", "PEXIL-00002222", "--name", "pexil-share",
                                                    "--hostpath", (root / "Work").string(), "--automount",
                                                    "--auto-mount-point", "/home/vmuser/Shared"}));

  // The machine has its share already: the next folder is chosen, nothing is attached.
  test::clear_calls();
  auto again = rt::block_on(ensure_vm_share(vbox, "PEXIL-00002222", "Work", {}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (root / "Work").string());  // the folder is still empty, so it is free
  EXPECT_EQ(test::count_calls({"sharedfolder"}), 0u);
  auto mapped = rt::block_on(vbox.shared_folders("PEXIL-00002222"));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, (std::vector<virtualbox::SharedFolder>{{"pexil-share", (root / "Work").string()}}));
}

TEST_F(Share, Failures) {
  ctl({"add-machine", "PEXIL-00003333"});
  // The root is a file: the folder cannot be made.
  std::ofstream(root) << "x";
  auto r = rt::block_on(ensure_vm_share(vbox, "PEXIL-00003333", "Work", {}));
  ASSERT_FALSE(r);
  // The error names the folder that could not be made, and the system's own reason follows after
  // the last colon.
  EXPECT_TRUE(r.error().chain().starts_with("SHARE_CREATE|创建共享文件夹失败：" + (root / "Work").string() + ": "))
      << r.error().chain();
  // With the file gone the folder can be made again, so the next failure comes from VirtualBox
  // alone.
  stdfs::remove(root);
  // A machine VirtualBox does not know: the tool's failure.
  auto missing = rt::block_on(ensure_vm_share(vbox, "PEXIL-nothere", "Work", {}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().chain().starts_with("VBoxManage showvminfo")) << missing.error().chain();
}

// ---- side-bar pin ----

TEST(Sidebar, BookmarkLines) {
  const stdfs::path f = "/home/u/PEXIL Shared/中";
  // The path is escaped byte by byte in UTF-8: the space becomes %20, and the one Chinese
  // character becomes three escapes.
  const std::string uri = "file:///home/u/PEXIL%20Shared/%E4%B8%AD";
  EXPECT_EQ(desktop::folder_uri(f), uri);
  // A trailing slash is dropped, so both spellings of a folder give one address. The single quote
  // stays as it is, while the double quote is escaped.
  EXPECT_EQ(desktop::folder_uri("/tmp/a'b\"c/"), "file:///tmp/a'b%22c");
  EXPECT_EQ(desktop::pin_in_text("", f, "PEXIL-Shared"), uri + " PEXIL-Shared\n");
  // The last line lacks its newline, so one is added before the new entry; otherwise the two would
  // run together.
  EXPECT_EQ(desktop::pin_in_text("file:///a A", f, "L"), "file:///a A\n" + uri + " L\n");
  EXPECT_EQ(desktop::pin_in_text(uri + "\n", f, "L"), uri + "\n");  // already there
  // A bookmark takes one line, so a newline in the label becomes a space; left in, it would start
  // a second entry.
  EXPECT_EQ(desktop::pin_in_text("", f, "two\nlines"), uri + " two lines\n");
  // Every line for the folder goes, with or without a label, and the others keep their order.
  EXPECT_EQ(desktop::unpin_in_text("file:///a A\n" + uri + " L\nfile:///b\n" + uri + "\n", f),
            "file:///a A\nfile:///b\n");
  EXPECT_EQ(desktop::unpin_in_text("file:///a A", f), "file:///a A");  // not pinned: unchanged
  // The address must end where the label or the line ends, so a folder whose name merely starts
  // the same way is left alone.
  EXPECT_EQ(desktop::unpin_in_text(uri + "x L\n", f), uri + "x L\n");  // another folder

  // Lines the file manager wrote (GTK keeps ' ( ) ! & + , ; = : @ $ * as they are), or another
  // program with lower-case escapes: the same folder is found, never pinned twice.
  struct Case {
    stdfs::path folder;
    std::string line;  // as found in the file
  } written[] = {
      {"/home/u/Bob's (old) files", "file:///home/u/Bob's%20(old)%20files"},
      {"/srv/a!b&c+d,e;f=g:h@i$j*k", "file:///srv/a!b&c+d,e;f=g:h@i$j*k"},
      {f, "file:///home/u/PEXIL%20Shared/%e4%b8%ad"},
      {"/srv/x", "file://localhost/srv/x/"},
  };
  // Folders are compared by the path an address stands for, not by its spelling. Lower-case
  // escapes, a localhost host and a trailing slash therefore still match, and pinning leaves the
  // line as it was written.
  for (const auto& c : written) {
    const std::string text = "file:///a A\n" + c.line + " Label\n";
    EXPECT_EQ(desktop::pin_in_text(text, c.folder, "L"), text) << c.line;
    EXPECT_EQ(desktop::unpin_in_text(text, c.folder), "file:///a A\n") << c.line;
  }
  EXPECT_EQ(desktop::folder_uri("/home/u/Bob's (old) files"), "file:///home/u/Bob's%20(old)%20files");
  // Another host's folder is not this computer's.
  EXPECT_EQ(desktop::unpin_in_text("file://nas/srv/x\n", "/srv/x"), "file://nas/srv/x\n");
}

TEST(Sidebar, JobsOnTheBookmarksFile) {
  // mkdtemp writes the final name into its argument, so this has to be an array that can be
  // changed, not a pointer to a literal.
  char tmpl[] = "/tmp/pexil-sidebar-XXXXXX";
  const stdfs::path dir = ::mkdtemp(tmpl);
  test::set_env("XDG_CONFIG_HOME", dir.string());
  const auto marks = desktop::bookmarks_path();
  EXPECT_EQ(marks, dir / "gtk-3.0" / "bookmarks");
  // The gtk-3.0 folder does not exist yet, so the first pin has to create it as well as the file.
  // The second pin must add nothing.
  ASSERT_TRUE(rt::block_on(desktop::spawn_pin("/srv/share", "S")));
  ASSERT_TRUE(rt::block_on(desktop::spawn_pin("/srv/share", "S")));
  EXPECT_EQ(*pexil::fs::read_file(marks), "file:///srv/share S\n");
  ASSERT_TRUE(rt::block_on(desktop::spawn_unpin("/srv/share")));
  // Removing the last bookmark leaves an empty file behind, not a missing one.
  EXPECT_EQ(*pexil::fs::read_file(marks), "");
  ASSERT_TRUE(rt::block_on(desktop::spawn_unpin("/srv/share")));  // not pinned: no error

  // A bookmarks file kept by a dotfile manager is a link: it stays one, its target changes.
  stdfs::remove(marks);
  const auto kept = dir / "dotfiles" / "gtk" / "bookmarks";
  stdfs::create_directories(kept.parent_path());
  std::ofstream(kept) << "file:///a A\n";
  // A relative link is resolved from the folder that holds it, here gtk-3.0, so one step up leads
  // to the dotfiles folder.
  stdfs::create_symlink("../dotfiles/gtk/bookmarks", marks);
  ASSERT_TRUE(rt::block_on(desktop::spawn_pin("/srv/share", "S")));
  // Putting a new file in the link's place would leave the right text at this path but cut it off
  // from the kept file, so both the link and its target are checked.
  EXPECT_TRUE(stdfs::is_symlink(marks));
  EXPECT_EQ(*pexil::fs::read_file(kept), "file:///a A\nfile:///srv/share S\n");
  ASSERT_TRUE(rt::block_on(desktop::spawn_unpin("/srv/share")));
  EXPECT_TRUE(stdfs::is_symlink(marks));
  EXPECT_EQ(*pexil::fs::read_file(kept), "file:///a A\n");

  // A bookmarks "file" that cannot be read is left alone.
  stdfs::remove(marks);
  // A directory in the file's place makes the read fail. Treating that as an empty list would risk
  // overwriting what is there, so the job must report an error and leave the contents alone.
  stdfs::create_directories(marks / "inside");
  auto r = rt::block_on(desktop::spawn_pin("/srv/share", "S"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(stdfs::is_directory(marks / "inside"));
  test::unset_env("XDG_CONFIG_HOME");
  stdfs::remove_all(dir);
}

}  // namespace
}  // namespace pexil::vm
