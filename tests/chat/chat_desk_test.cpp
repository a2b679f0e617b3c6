// The chat's helpers on this computer: the export's name and file, opening a project file in
// the editor or the file manager (the stand-ins under sim/bin, an editor script where the
// user's would be), the folder picker, and the badge and notifications handed to the seam.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pexil/app/app_state.hpp"
#include "pexil/chat/chat.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/platform/folder_dialog.hpp"
#include "chat/handed.hpp"
#include "support/command.hpp"
#include "support/fake_handle.hpp"
#include "support/sshd_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/vbox_sim.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using pexil::json::Value;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// What the application's tray was asked to show.
class RecordingTray : public pexil::chat::Attention {
 public:
  void badge(pexil::app::AppHandle&, std::uint32_t waiting, const Pairs& items) override {
    last_waiting = waiting;
    last_items = items;
  }
  // Passes the call on to the application handle, so the fake handle both records it and decides
  // whether it fails.
  pexil::Status notify(pexil::app::AppHandle& app, std::string_view title, std::string_view body, bool sound) override {
    return app.notify(title, body, sound);
  }
  // Starts at a count the badge test never sends, so a badge that did not arrive cannot pass for
  // one that did.
  std::uint32_t last_waiting = 99;
  Pairs last_items;
};

// Runs chat commands by name against a temporary data folder, with the fake handle and the
// recording tray in place of the real application. Tests replace the system's dialogs through the
// pickers.
class ChatDesk : public ::testing::Test {
 protected:
  void SetUp() override { pexil::rt::start(); }
  // The pickers are set through free functions and outlive a test, while the lambdas installed
  // below capture the test's locals by reference. Clearing them keeps a later command from calling
  // into a finished test.
  void TearDown() override {
    pexil::platform::set_save_picker({});
    pexil::platform::set_folder_picker({});
  }
  pexil::cmd::Reply run(const std::string& name, Value args) {
    return handed_.run(state_, app_, name, std::move(args));
  }
  // A success gives "(ok)" instead of reading an error that is not there, so a test expecting a
  // refusal fails with a readable difference.
  static std::string err(const pexil::cmd::Reply& r) { return r ? std::string("(ok)") : r.error().wire(); }

  pexil::test::DataDir dir_;
  pexil::app::AppState state_;
  pexil::test::FakeHandle app_;
  RecordingTray tray_;
  // Declared after dir_ and tray_ because its initialiser uses both; members are built in this
  // order and destroyed in reverse, so the chat goes before what it was given.
  pexil::test::HandedChat handed_{dir_.store(), dir_.api(), &tray_};
};

TEST(ChatDeskPure, ExportNameIsCutCleanedAndTrimmed) {
  struct Case {
    std::string title, name;
  } cases[] = {
      {"a/b:c*?", "a_b_c__.md"},
      {"   ", "chat.md"},
      {"", "chat.md"},
      {"\\\"<>|x", "_____x.md"},
      {" tab\there\x7f \xc2\x85 ", "tab_here_ _.md"},  // controls, U+007F and U+0085 included
      {"  重构 登录页  ", "重构 登录页.md"},
      {std::string(100, 'x'), std::string(80, 'x') + ".md"},
      {std::string(79, 'x') + "中文", std::string(79, 'x') + "中.md"},  // characters, not bytes
      {std::string(80, ' ') + "tail", "chat.md"},
  };
  // The cut to 80 characters comes before the trim: 80 spaces and "tail" lose the tail, then the
  // spaces, and fall back to "chat.md". Each forbidden character becomes its own underscore, so
  // "a/b:c*?" ends in two of them.
  for (const auto& c : cases) EXPECT_EQ(pexil::chat::export_file_name(c.title), c.name) << c.title;
}

TEST_F(ChatDesk, ExportWritesTheChosenFileExactlyOrNothing) {
  auto target = dir_.path() / "out" / "talk.md";
  fs::create_directories(target.parent_path());
  // Longer than the new text, so a write that did not truncate the file would leave a visible
  // rest.
  std::ofstream(target) << "an older and much longer text that must not survive";
  std::string asked_prompt = "?", asked_folder = "?", asked_name;
  std::vector<pexil::platform::FileFilter> asked_filters;
  std::optional<std::string> answer = target.string();
  // The picker reads answer by reference, so the later steps change what the dialog "returns" by
  // assigning to it, without installing a new picker.
  pexil::platform::set_save_picker([&](const std::string& prompt, const std::string& folder, const std::string& name,
                                       const std::vector<pexil::platform::FileFilter>& filters) {
    asked_prompt = prompt;
    asked_folder = folder;
    asked_name = name;
    asked_filters = filters;
    return pexil::Result<std::optional<std::string>>(answer);
  });
  // Mixed line ends and no final newline show that the bytes are written as they are, with no
  // conversion and nothing added.
  const std::string text = "# 对话\n\nline one\r\nno newline at the end";
  auto r = run("chat_export", Value{{"name", "a/b:c*?"}, {"text", text}});
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(*r, Value(target.string()));
  EXPECT_EQ(pexil::test::slurp(target), text);
  EXPECT_EQ(asked_name, "a_b_c__.md");
  EXPECT_EQ(asked_prompt, "");  // no title and no starting folder of our own
  EXPECT_EQ(asked_folder, "");
  ASSERT_EQ(asked_filters.size(), 1u);
  EXPECT_EQ(asked_filters[0].name, "Markdown");
  EXPECT_EQ(asked_filters[0].extensions, std::vector<std::string>{"md"});

  // Cancelled: null and nothing written.
  answer.reset();
  auto other = dir_.path() / "out" / "other.md";
  r = run("chat_export", Value{{"name", "x"}, {"text", "new"}});
  ASSERT_TRUE(r) << err(r);
  EXPECT_TRUE(r->is_null());
  // The text sent with the cancelled export was "new", so the first export still being there shows
  // that the file was left alone.
  EXPECT_EQ(pexil::test::slurp(target), text);
  EXPECT_FALSE(fs::exists(other));

  // A folder that is not there: the system's text.
  answer = (dir_.path() / "gone" / "x.md").string();
  // The export does not create the missing parent folder; the failed write comes back as the
  // reply's error.
  EXPECT_EQ(err(run("chat_export", Value{{"name", "x"}, {"text", "t"}})), "No such file or directory (os error 2)");

  // No save dialog on this desktop: said so, nothing hangs.
  pexil::platform::set_save_picker({});
  // An empty picker stands for a desktop without a dialog. This refusal carries no code, unlike
  // the folder picker's at the end of the next test.
  EXPECT_EQ(err(run("chat_export", Value{{"name", "x"}, {"text", "t"}})), "这台电脑上没有可用的保存对话框");
}

TEST_F(ChatDesk, PickDirStartsOnlyInAFolderThatIsThere) {
  std::string asked_title;
  // The "?" tells two cases apart: a picker called without a start folder sets this to nullopt,
  // while one that was not called leaves "?" behind.
  std::optional<std::string> asked_start = "?";
  std::optional<std::string> answer = "/home/u/项目";
  pexil::platform::set_folder_picker([&](const std::string& title, const std::optional<std::string>& start) {
    asked_title = title;
    asked_start = start;
    return pexil::Result<std::optional<std::string>>(answer);
  });
  auto r = run("chat_pick_dir", Value{{"title", "选择项目文件夹"}, {"start", dir_.path().string()}});
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(*r, Value("/home/u/项目"));
  EXPECT_EQ(asked_title, "选择项目文件夹");
  EXPECT_EQ(asked_start, dir_.path().string());
  // A folder that no longer exists is dropped just like a null start, and the dialog still opens.
  // The marker is set again each round so that the earlier round's nullopt cannot satisfy the
  // check.
  for (auto start : {Value((dir_.path() / "removed").string()), Value(nullptr)}) {
    asked_start = "?";
    ASSERT_TRUE(run("chat_pick_dir", Value{{"title", "t"}, {"start", start}}));
    EXPECT_EQ(asked_start, std::nullopt) << start.dump();
  }
  answer = std::string("/tmp/bad\xff");
  // A path may hold bytes that are not UTF-8, but the reply is JSON text, so the stray FF byte
  // comes back as U+FFFD.
  EXPECT_EQ(*run("chat_pick_dir", Value{{"title", "t"}, {"start", nullptr}}), Value("/tmp/bad\xef\xbf\xbd"));
  answer.reset();
  r = run("chat_pick_dir", Value{{"title", "t"}, {"start", nullptr}});
  ASSERT_TRUE(r) << err(r);
  EXPECT_TRUE(r->is_null());
  pexil::platform::set_folder_picker({});
  EXPECT_EQ(err(run("chat_pick_dir", Value{{"title", "t"}, {"start", nullptr}})), "NO_FOLDER_DIALOG|这台电脑上没有可用的文件夹对话框");
}

// An editor where the user's own would be (`code` on the search path), which writes down how
// it was started; no file manager on the session bus, so a file is shown by opening its folder.
class OpenFile : public ChatDesk {
 protected:
  void SetUp() override {
    ChatDesk::SetUp();
    proj = dir_.path() / "proj";
    fs::create_directories(proj / "src");
    std::ofstream(proj / "src" / "main.rs") << "fn main() {}\n";
    std::ofstream(dir_.path() / "secret.txt") << "s";
    // Two links for the containment checks: leak.txt sits in the project but leads out of it,
    // inner-link.rs leads to a file inside.
    fs::create_symlink(dir_.path() / "secret.txt", proj / "leak.txt");
    fs::create_symlink(proj / "src" / "main.rs", proj / "inner-link.rs");
    path_before = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The editor's folder comes first so that the test's `code` wins over an installed one, then
    // the simulated programs. The old path stays at the end because the editor script itself needs
    // tools such as mv.
    pexil::test::set_env("PATH", editor().parent_path().string() + ":" + pexil::test::sim_bin().string() + ":" +
                                     path_before);
    pexil::test::set_env("PEXIL_SIM_CALL_LOG", (dir_.path() / "calls.jsonl").string());
    pexil::test::set_env("PEXIL_SIM_NO_OPEN", "1");
    // Remembered only if it was set, so that TearDown can tell a variable to restore from one to
    // remove.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) bus_before = bus;
    // Nothing in the test creates a socket at this path, so connecting to the session bus fails
    // and the file manager cannot be asked over it.
    pexil::test::set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string());
  }
  void TearDown() override {
    // The environment belongs to the whole process, so whatever SetUp changed has to be put back
    // for the tests that follow.
    pexil::test::set_env("PATH", path_before);
    pexil::test::unset_env("PEXIL_SIM_CALL_LOG");
    pexil::test::unset_env("PEXIL_SIM_NO_OPEN");
    if (bus_before) pexil::test::set_env("DBUS_SESSION_BUS_ADDRESS", *bus_before);
    else pexil::test::unset_env("DBUS_SESSION_BUS_ADDRESS");
    ChatDesk::TearDown();
  }
  fs::path editor() const { return dir_.path() / "editor-bin" / "code"; }
  fs::path editor_record() const { return dir_.path() / "editor-args"; }
  void install_editor() {
    fs::create_directories(editor().parent_path());
    // The script prints one argument per line into a ".part" file and then renames it. The record
    // therefore appears under its final name only when complete, and a reader waiting for that
    // name never sees half of it.
    std::ofstream(editor()) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << editor_record().string()
                            << ".part\" && mv \"" << editor_record().string() << ".part\" \"" << editor_record().string()
                            << "\"\n";
    fs::permissions(editor(), fs::perms::owner_all);
  }
  // What the editor was started with, once it has written it down.
  std::string editor_args() {
    // The editor is a process of its own and may still be writing when the command has replied,
    // hence the wait.
    EXPECT_TRUE(pexil::test::eventually([&] { return fs::exists(editor_record()); }));
    auto got = pexil::test::slurp(editor_record());
    // Removed after reading, so the next call waits for a new record instead of returning this one
    // again.
    fs::remove(editor_record());
    return got;
  }
  pexil::cmd::Reply open(const std::string& d, const std::string& p, Value line = Value(nullptr)) {
    return run("chat_open_file", Value{{"dir", d}, {"path", p}, {"line", line}});
  }
  fs::path proj;
  std::string path_before;
  std::optional<std::string> bus_before;
};

TEST_F(OpenFile, RefusesWhatIsNotAFileOfTheProject) {
  // With a working editor in place, a path that slipped through would leave a record, which the
  // check at the end would find.
  install_editor();
  const std::string inside = "只能打开项目文件夹里的文件";
  const std::string no_dir = "找不到项目文件夹";
  struct Case {
    std::string dir, path, text;
  } cases[] = {
      {proj.string(), "../secret.txt", inside},
      {proj.string(), "src/../../secret.txt", inside},
      {proj.string(), "C:\\Windows\\win.ini", inside},
      {proj.string(), "c:win.ini", inside},
      {proj.string(), "src\\..\\..\\secret.txt", inside},
      {proj.string(), (dir_.path() / "secret.txt").string(), inside},
      {proj.string(), "\\\\?\\C:\\x", inside},
      {proj.string(), "leak.txt", inside},  // a link that leads out
      {proj.string(), std::string("src/main.rs\0x", 13), inside},
      {proj.string() + std::string("\0/x", 3), "src/main.rs", no_dir},
      {"", "src/main.rs", no_dir},
      {(dir_.path() / "none").string(), "src/main.rs", no_dir},
      {(proj / "src" / "main.rs").string(), "x", no_dir},
      {"proj", "src/main.rs", no_dir},  // relative: wherever the client runs
      {proj.string(), "src/none.rs", "找不到文件 src/none.rs"},
      {proj.string(), "src\\none.rs", "找不到文件 src\\none.rs"},
  };
  // The lengths given to std::string keep the NUL bytes: cut at the NUL, "src/main.rs\0x" would
  // name a real file. Backslashes count as separators when looking for a way out, yet the
  // not-found text repeats the path just as it was given.
  for (const auto& c : cases) EXPECT_EQ(err(open(c.dir, c.path)), c.text) << c.dir << " " << c.path;
  EXPECT_FALSE(fs::exists(editor_record()));
  EXPECT_FALSE(fs::exists(dir_.path() / "calls.jsonl"));
}

TEST_F(OpenFile, TheEditorGoesToTheLineElseTheFileManagerShowsTheFile) {
  install_editor();
  // Expected targets use the canonical path, since the temporary folder may itself lie behind a
  // link and the editor is given the resolved file.
  const auto main_rs = fs::canonical(proj / "src" / "main.rs").string();
  struct Case {
    std::string path;
    Value line;
    std::string target;
  } cases[] = {
      {"src/./main.rs", Value(nullptr), main_rs + ":1"},
      {"src/main.rs", Value(42), main_rs + ":42"},
      {"inner-link.rs", Value(4294967295u), main_rs + ":4294967295"},  // a link that stays inside
  };
  for (const auto& c : cases) {
    auto r = open(proj.string(), c.path, c.line);
    ASSERT_TRUE(r) << err(r);
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(editor_args(), "--goto\n" + c.target + "\n") << c.path;
  }
  // A project folder reached through a link is taken as the folder it leads to.
  fs::create_directory_symlink(proj, dir_.path() / "proj-link");
  ASSERT_TRUE(open((dir_.path() / "proj-link").string(), "src/main.rs"));
  EXPECT_EQ(editor_args(), "--goto\n" + main_rs + ":1\n");

  // Without the editor the file manager shows the file (here: opens its folder).
  fs::remove(editor());
  auto r = open(proj.string(), "src/main.rs", Value(7));
  ASSERT_TRUE(r) << err(r);
  std::vector<Value> calls;
  EXPECT_TRUE(pexil::test::eventually([&] {
    calls = pexil::test::read_jsonl(dir_.path() / "calls.jsonl");
    return !calls.empty();
  }));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["prog"], "xdg-open");
  EXPECT_EQ(calls[0]["args"], Value::array({fs::path(main_rs).parent_path().string()}));

  // An editor that cannot be started is no failure either.
  std::ofstream(editor()) << "not a program";
  // The file is there but has no execute permission, so starting it fails, which is a different
  // case from finding no editor at all.
  fs::permissions(editor(), fs::perms::owner_read | fs::perms::owner_write);
  // The earlier call's log has to go first, or the wait below would be satisfied by the old entry.
  fs::remove(dir_.path() / "calls.jsonl");
  ASSERT_TRUE(open(proj.string(), "src/main.rs"));
  EXPECT_TRUE(pexil::test::eventually([&] { return !pexil::test::read_jsonl(dir_.path() / "calls.jsonl").empty(); }));
}

TEST_F(ChatDesk, BadgeAndNotificationsGoToTheApplication) {
  // Each item travels as a two-element array of key and label and reaches the tray as a pair.
  auto r = run("chat_badge", Value{{"n", 2}, {"items", Value::array({Value::array({"vm1:abc", "会话 · 等待确认"})})}});
  ASSERT_TRUE(r) << err(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(tray_.last_waiting, 2u);
  EXPECT_EQ(tray_.last_items, (Pairs{{"vm1:abc", "会话 · 等待确认"}}));

  ASSERT_TRUE(run("chat_notify", Value{{"title", "会话完成"}, {"body", "修好了"}, {"sound", false}}));
  // From here the fake handle refuses notifications with this text, which must reach the caller
  // unchanged.
  app_.notify_fails = "org.freedesktop.DBus.Error.ServiceUnknown: no notification service";
  EXPECT_EQ(err(run("chat_notify", Value{{"title", "t"}, {"body", "b"}, {"sound", true}})),
            "org.freedesktop.DBus.Error.ServiceUnknown: no notification service");
  // Both attempts are listed in order, the failed one too, and the sound flag shows as "silent" or
  // "sound".
  EXPECT_EQ(app_.calls(), (std::vector<std::string>{"notify:会话完成|修好了|silent", "notify:t|b|sound"}));
}

}  // namespace
