// The shared-folder rules, share_check, set_share_dir with its move, pick and open.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/platform/folder_dialog.hpp"
#include "machine_stack.hpp"
#include "pexil/vm/share.hpp"
#include "pexil/vm/share_rules.hpp"
#include "support/command.hpp"
#include "support/fake_handle.hpp"
#include "support/log_match.hpp"
#include "support/vbox_sim.hpp"
#include "support/waits.hpp"

namespace pexil::vm {
namespace {

using json::Value;
using test::ctl;

// Makes the missing parent folders first, since an ofstream cannot open a file in a folder that
// does not exist. An existing file is cut and rewritten. The default body is one byte, for tests
// that look only at the name.
void touch(const stdfs::path& p, std::string_view body = "x") {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << body;
}

// A file that cannot be read gives a marker text, not an empty string, so a comparison with the
// expected body fails and prints why.
std::string body_of(const stdfs::path& p) {
  auto t = pexil::fs::read_file(p);
  return t ? *t : std::string("<missing>");
}

// Sets up two recorded machines with a share each: a1 on cur, b2 on o/other. Everything lies under
// the test root, the user's home folder included, so a test can reach each rule by choosing a path
// relative to these. This fixture writes only the saved state; it registers no machine with the
// simulated VirtualBox.
class ShareRules : public test::SimTest {
 protected:
  void SetUp() override {
    // The stack is built on the base fixture's store() and api(), so it goes before the base sets
    // up and is made again only afterwards. TearDown keeps the same order.
    stack.reset();
    SimTest::SetUp();
    stack = std::make_unique<test::MachineStack>(store(), api());
    // Emptied so that the log checks can match only what this test wrote.
    log::ring().clear();
    // Resolved once here because the tests compare whole path strings with resolved ones; a link
    // in the temporary path would make equal folders look different.
    root = stdfs::canonical(test::root_dir());
    // The home lies below root on purpose: root is then a parent of the home, which the check
    // table uses for the rule about sharing a folder above it.
    home = root / "profile";
    stdfs::create_directories(home / ".config");
    test::set_env("USERPROFILE", home.string());
    test::unset_env("APPDATA");
    test::unset_env("LOCALAPPDATA");
    test::set_env("XDG_CONFIG_HOME", (home / ".config").string());
    test::set_env("XDG_DATA_HOME", (home / ".local" / "share").string());
    // Values from the real desktop must not leak in, since warnings_for reads these to find cloud
    // folders.
    for (const char* v : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) test::unset_env(v);
    cur = root / "cur";
    // One level deeper than cur, so that root/o is a parent of b2's folder without also holding
    // the home or a1's folder.
    other = root / "o" / "other";
    stdfs::create_directories(cur);
    stdfs::create_directories(other);
    app::State s;
    auto a = entry("a1", "Work Box", "PEXIL-a1");
    a.share_dir = cur.string();
    auto b = entry("b2", "Other", "PEXIL-b2");
    b.share_dir = other.string();
    // The order counts: tests reach a1 as vms[0] and b2 as vms[1].
    s.vms = {a, b};
    save(s);
  }
  void TearDown() override {
    for (const char* v : {"USERPROFILE", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) test::unset_env(v);
    // The pickers set by tests capture their local variables by reference, so none may stay
    // installed after the test ends.
    platform::set_folder_picker(nullptr);
    stack.reset();
    SimTest::TearDown();
  }
  cmd::Reply run(const std::string& name, Value args) {
    return test::run_command(stack->registry, state, app, name, std::move(args));
  }
  // Gives "<ok>" for a success, so a comparison with an expected "CODE|text" fails readably when a
  // command wrongly succeeds.
  static std::string err(const cmd::Reply& r) { return r ? std::string("<ok>") : r.error().wire(); }

  stdfs::path root, home, cur, other;
  app::AppState state;
  test::FakeHandle app;
  // Declared last and so destroyed first, before the state and the handle that commands are run
  // with.
  std::unique_ptr<test::MachineStack> stack;
};

TEST_F(ShareRules, KeysAndInside) {
  stdfs::create_directories(root / "w" / "sub");
  // The link and its target must come out as the same key, otherwise one folder could pass for two
  // different ones.
  stdfs::create_symlink(root / "w", root / "link");
  const auto w = (root / "w").string();
  EXPECT_EQ(strip_unc_prefix(root / "w/"), w);
  EXPECT_EQ(strip_unc_prefix(root / "w" / "sub" / ".."), w);
  EXPECT_EQ(strip_unc_prefix(root / "link"), w);
  EXPECT_EQ(strip_unc_prefix("/"), "/");
  // A path that does not exist cannot be resolved on disk, yet it is still tidied: the double and
  // the trailing slash go.
  EXPECT_EQ(strip_unc_prefix("/no/such//dir/"), "/no/such/dir");
  EXPECT_TRUE(is_inside("/a/b", "/a"));
  EXPECT_TRUE(is_inside("/a/b", "/"));
  // The text "/a2" starts with "/a", but the folder is a sibling. The test has to go by whole path
  // parts, not by a plain string prefix.
  EXPECT_FALSE(is_inside("/a2", "/a"));
  EXPECT_FALSE(is_inside("/a", "/a/b"));
  EXPECT_FALSE(is_inside("/W", "/w"));  // file names here are case-sensitive
}

// Every rule in its order, as the table of paths and answers share_check gives.
TEST_F(ShareRules, CheckTable) {
  // These folders have to exist, because a missing path is answered with SHARE_MISSING before the
  // rule under test is reached.
  stdfs::create_directories(root / "o" / "other" / "in");
  stdfs::create_directories(data / "in");
  stdfs::create_directories(cur / "sub");
  stdfs::create_directories(home / ".config" / "x");
  stdfs::create_directories(home / "Projects");
  touch(root / "file");
  stdfs::create_symlink("/etc", root / "to-etc");
  stdfs::create_symlink(cur, root / "to-cur");
  // An empty error means the path must be accepted. With prefix set, only the start is compared
  // and something must follow it, because the message ends in a reason whose wording is not fixed
  // here.
  struct Case {
    std::string path, error;
    bool prefix = false;
  };
  const std::string missing = (root / "missing").string();
  // Several paths break more than one rule, and the answer shows which comes first. "/" is also
  // above the home but gives SHARE_DISK; root also holds both shares but gives SHARE_HOME. The row
  // that climbs with three ".." reaches /etc only if root lies two levels deep: from /tmp/x/cur
  // the steps lead to /tmp/x, /tmp and /.
  const std::vector<Case> cases{
      {"rel/x", "SHARE_NOT_FULL|请选择一个完整的文件夹路径"},
      {"1:x", "SHARE_NOT_FULL|请选择一个完整的文件夹路径"},
      {missing, "SHARE_MISSING|找不到这个文件夹：" + missing + ": ", true},
      {(root / "file").string(), "SHARE_NOT_DIR|选的不是文件夹"},
      {"/", "SHARE_DISK|不能直接共享整个磁盘，请在里面新建一个文件夹再选"},
      {home.string(), "SHARE_HOME|不能共享整个用户目录（或它的上级），请选一个专门的文件夹"},
      {root.string(), "SHARE_HOME|不能共享整个用户目录（或它的上级），请选一个专门的文件夹"},
      {"/etc", "SHARE_SYSTEM|这是系统目录，不能共享：/etc"},
      {"/usr/share", "SHARE_SYSTEM|这是系统目录，不能共享：/usr"},
      {(root / "to-etc").string(), "SHARE_SYSTEM|这是系统目录，不能共享：/etc"},  // a link does not hide it
      {(cur / ".." / ".." / ".." / "etc").string(), "SHARE_SYSTEM|这是系统目录，不能共享：/etc"},
      {(home / ".config" / "x").string(), "SHARE_SYSTEM|这是系统目录，不能共享：" + (home / ".config").string()},
      {(data / "in").string(), "SHARE_DATA|这是 PEXIL 存放数据和虚拟机的位置，不能共享"},
      {(other / "in").string(), "SHARE_OTHER|这个位置和另一台虚拟机的共享文件夹重叠了，请换一个"},
      {(root / "o").string(), "SHARE_OTHER|这个位置和另一台虚拟机的共享文件夹重叠了，请换一个"},
      {cur.string(), "SHARE_SAME|这就是现在的共享文件夹"},
      {cur.string() + "/", "SHARE_SAME|这就是现在的共享文件夹"},
      {(cur / "sub" / "..").string(), "SHARE_SAME|这就是现在的共享文件夹"},
      {(root / "to-cur").string(), "SHARE_SAME|这就是现在的共享文件夹"},
      {(cur / "sub").string(), "SHARE_NESTED|新文件夹不能在现在的共享文件夹里面，也不能是它的上级"},
      {(home / "Projects").string(), ""},
  };
  for (const auto& c : cases) {
    // Asked for a1 each time, which makes cur the present folder and other the foreign one.
    auto r = run("share_check", Value{{"id", "a1"}, {"path", c.path}});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << err(r);
    } else if (c.prefix) {
      EXPECT_TRUE(err(r).starts_with(c.error) && err(r).size() > c.error.size()) << c.path << ": " << err(r);
    } else {
      EXPECT_EQ(err(r), c.error) << c.path;
    }
  }
}

TEST_F(ShareRules, CheckReplyCountsAndDefaultFolder) {
  touch(cur / "a");
  touch(cur / "b");
  // Clipboard content is not counted as a shared item, so old_files is 2 for a and b, and
  // new_files stays 0 although the target holds two entries of the ignored kinds.
  touch(cur / ".clipboard" / "clip.png");
  const auto target = home / "Projects";
  touch(target / ".clipboard" / "clip.png");
  touch(target / ".pexil-write-test-1");
  // Blanks and tabs around the path are trimmed; the reply carries the trimmed path.
  auto r = run("share_check", Value{{"id", "a1"}, {"path", "  " + target.string() + " \t"}});
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(*r, Value::parse(R"({"path": ")" + target.string() +
                             R"(", "old_files": 2, "new_files": 0, "warnings": []})"));
  EXPECT_EQ(count_files(target), 0u);  // the write test left nothing
  // A file that merely has the name pattern of the write test was there before, so the check must
  // not sweep it away.
  EXPECT_TRUE(stdfs::exists(target / ".pexil-write-test-1"));

  // No recorded folder: nothing old; an empty request is the machine's default folder.
  app::State s = store().state();
  s.vms[0].share_dir.clear();
  save(s);
  auto d = run("share_check", Value{{"id", "a1"}, {"path", ""}});
  ASSERT_TRUE(d) << err(d);
  // The folder name comes from the machine's name with the space turned into a hyphen: "Work Box"
  // becomes Work-Box.
  EXPECT_EQ((*d)["path"], (home / "PEXIL-Shared" / "Work-Box").string());
  EXPECT_EQ((*d)["old_files"], 0);
  // For an empty request the check itself makes the default folder.
  EXPECT_TRUE(stdfs::is_directory(home / "PEXIL-Shared" / "Work-Box"));

  // An unknown machine fails before any folder is made.
  stdfs::remove_all(home / "PEXIL-Shared");
  EXPECT_EQ(err(run("share_check", Value{{"id", "zz"}, {"path", ""}})), "NO_VM|找不到这台虚拟机");
  EXPECT_FALSE(stdfs::exists(home / "PEXIL-Shared"));
}

TEST_F(ShareRules, Warnings) {
  // A parent folder whose name starts with OneDrive is enough for the cloud warning. A name that
  // only contains the word, as in "my onedrive", is not.
  stdfs::create_directories(home / "OneDrive - Work" / "x");
  stdfs::create_directories(home / "my onedrive");
  stdfs::create_directories(home / "Sync" / "in");
  EXPECT_EQ(warnings_for(home / "OneDrive - Work" / "x"), std::vector<std::string>{"cloud"});
  EXPECT_TRUE(warnings_for(home / "my onedrive").empty());
  EXPECT_TRUE(warnings_for(home / "Sync" / "in").empty());
  // The same path gave no warning two lines up; only the variable naming its parent changes the
  // answer.
  test::set_env("OneDriveConsumer", (home / "Sync").string());
  EXPECT_EQ(warnings_for(home / "Sync" / "in"), std::vector<std::string>{"cloud"});
  test::unset_env("OneDriveConsumer");
  EXPECT_TRUE(network_fs_type(0x6969));
  EXPECT_TRUE(network_fs_type(0xFF534D42));
  EXPECT_FALSE(network_fs_type(0xEF53));  // ext4
  EXPECT_FALSE(network_fs_type(0x01021994));  // tmpfs
}

// ---- set_share_dir ----

class SetShare : public ShareRules {
 protected:
  // Adds what the state alone lacks: both machines in the simulated VirtualBox and a real share on
  // a1 for the command to replace.
  void SetUp() override {
    ShareRules::SetUp();
    ctl({"add-machine", "PEXIL-a1"});
    ctl({"add-machine", "PEXIL-b2"});
    ASSERT_TRUE(rt::block_on(commands_attach(cur)));
    target = home / "Projects";
    stdfs::create_directories(target);
    // Comes last so that the share added during set-up is not counted; the tests check exact
    // numbers of add and remove calls.
    test::clear_calls();
  }
  // The folder is taken by value because a coroutine may go on after its caller's arguments are
  // gone, while its own parameters live in its frame. The hypervisor is static for the same
  // reason.
  static rt::Task<Status> commands_attach(stdfs::path folder) {
    static const virtualbox::Hypervisor vbox;
    std::string m = "PEXIL-a1", n = "pexil-share", h = folder.string(), mp = "/home/vmuser/Shared";
    co_return co_await vbox.add_shared_folder(std::move(m), std::move(n), std::move(h), std::move(mp));
  }
  stdfs::path target;
};

// Puts one of each kind of item into the old folder: a file, a nested folder, a name that clashes,
// a link and clipboard content.
TEST_F(SetShare, MovesNestedItemsAndKeepsClashesAndLinks) {
  touch(cur / "top.txt", "top");
  touch(cur / "dir" / "deep" / "n.txt", "nested");
  touch(cur / "same.txt", "old");
  touch(target / "same.txt", "new");
  stdfs::create_symlink("/etc/hostname", cur / "link");
  touch(cur / ".clipboard" / "clip.png");
  auto r = run("set_share_dir", Value{{"id", "a1"}, {"path", target.string()}, {"moveFiles", true}});
  ASSERT_TRUE(r) << err(r);
  // Counts top-level entries, not files: top.txt, dir with all it holds, and link make 3. The
  // clash is listed apart, and .clipboard appears in no list.
  EXPECT_EQ((*r)["moved"], 3);
  EXPECT_EQ((*r)["conflicts"], Value::array({"same.txt"}));
  EXPECT_EQ((*r)["failed"], Value::array());
  EXPECT_EQ(body_of(target / "top.txt"), "top");
  EXPECT_EQ(body_of(target / "dir" / "deep" / "n.txt"), "nested");
  EXPECT_EQ(body_of(target / "same.txt"), "new");  // never overwritten
  EXPECT_EQ(body_of(cur / "same.txt"), "old");
  EXPECT_TRUE(stdfs::is_symlink(target / "link"));  // moved as a link
  EXPECT_EQ(stdfs::read_symlink(target / "link"), "/etc/hostname");
  EXPECT_TRUE(stdfs::exists(cur / ".clipboard" / "clip.png"));  // something is left: kept
  EXPECT_FALSE(stdfs::exists(target / ".clipboard"));
  EXPECT_EQ(store().state().vms[0].share_dir, target.string());
  // One removal and one addition: the share is replaced under its fixed name, so the old one has
  // to go before the new one is added.
  EXPECT_EQ(test::count_calls({"sharedfolder", "remove", "PEXIL-a1", "--name", "pexil-share"}), 1u);
  EXPECT_EQ(test::count_calls({"sharedfolder", "add", "PEXIL-a1", "--name", "pexil-share", "--hostpath",
                               target.string()}),
            1u);
  EXPECT_TRUE(test::logged({.level = "INFO", .tag = "vm", .text = "搬文件：3 项搬过去，1 项同名没搬，0 项出错"}));
  bool progress = false;
  for (const auto& e : app.events())
    if (e.name == "progress" && e.payload.value("step", "") == "share_move") progress = true;
  EXPECT_TRUE(progress);

  // Without the move nothing is touched.
  auto back = run("set_share_dir", Value{{"id", "a1"}, {"path", cur.string()}, {"moveFiles", false}});
  ASSERT_TRUE(back) << err(back);
  EXPECT_EQ(*back, Value::parse(R"({"moved": 0, "conflicts": [], "failed": []})"));
  EXPECT_TRUE(stdfs::exists(target / "top.txt"));
}

TEST_F(SetShare, RefusalsLeaveEverythingAsItWas) {
  touch(cur / "keep.txt");
  // Running machine.
  ctl({"add-machine", "PEXIL-c3", "--state", "running"});
  // The state is read again and extended, so a1 and b2 keep their entries for the checks further
  // down.
  app::State s = store().state();
  s.vms.push_back(entry("c3", "Run", "PEXIL-c3"));
  save(s);
  EXPECT_EQ(err(run("set_share_dir", Value{{"id", "c3"}, {"path", target.string()}, {"moveFiles", true}})),
            "NEED_POWEROFF|请先关机，再修改共享文件夹");
  // A refusal is also logged, as a warning with the same text that the caller gets.
  EXPECT_TRUE(test::logged({.level = "WARN", .tag = "vm", .text = "修改共享文件夹失败：NEED_POWEROFF|请先关机，再修改共享文件夹"}));
  // A rule.
  EXPECT_EQ(err(run("set_share_dir", Value{{"id", "a1"}, {"path", "/etc"}, {"moveFiles", true}})),
            "SHARE_SYSTEM|这是系统目录，不能共享：/etc");
  // Another long operation: refused at once.
  {
    // The lock is held only within these braces; the next call has to get past it to reach the
    // failing share.
    auto guard = state.op_lock.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(err(run("set_share_dir", Value{{"id", "a1"}, {"path", target.string()}, {"moveFiles", true}})),
              "BUSY|另一个操作正在进行，请稍候");
  }
  // The new share cannot be added: the old one is back, the state and the items unchanged.
  test::add_fault(Value{{"args", Value::array({"sharedfolder", "add"})},
                        {"exit", 1},
                        {"stderr", "VBoxManage: error: no"},
                        {"times", 1}});
  // The fault holds for one call, so adding the new share fails and the second add, which puts the
  // old one back, succeeds.
  auto r = run("set_share_dir", Value{{"id", "a1"}, {"path", target.string()}, {"moveFiles", true}});
  EXPECT_TRUE(err(r).starts_with("SHARE_KEPT|修改共享文件夹失败，还是原来的位置: ")) << err(r);
  EXPECT_EQ(store().state().vms[0].share_dir, cur.string());
  EXPECT_TRUE(stdfs::exists(cur / "keep.txt"));
  // Set-up's own add was cleared, so this single call is the one restoring the old share.
  EXPECT_EQ(test::count_calls({"sharedfolder", "add", "PEXIL-a1", "--name", "pexil-share", "--hostpath",
                               cur.string()}),
            1u);
  // Counted over the whole test: the only removal belongs to the last attempt, so the refusals
  // before it never touched the share.
  EXPECT_EQ(test::count_calls({"sharedfolder", "remove"}), 1u);
}

// The copy path (another file system): a rename that fails as across devices.
std::error_code cross_device(const stdfs::path&, const stdfs::path&) {
  return std::make_error_code(std::errc::cross_device_link);
}

// Covers the path where each item is copied and its original deleted afterwards. The original may
// go only after a complete copy, and a copy that fails has to be taken away again.
TEST_F(ShareRules, MoveByCopyNeverLosesAnything) {
  const auto from = root / "from", to = root / "to";
  touch(from / "a.txt", "a");
  touch(from / "tree" / "x" / "y.txt", "y");
  touch(from / "bad" / "1.txt", "1");
  stdfs::create_symlink("/etc", from / "bad" / "z-link");  // ends the copy half-way
  // A rename carries a link along as it is, but the copy path refuses links, at the top as well as
  // deeper down, and reports the item as failed.
  stdfs::create_symlink("/etc", from / "top-link");
  touch(from / "clash" / "mine.txt", "mine");
  // Folders of the same name are not merged: clash is one conflict, and both sides keep their own
  // file.
  touch(to / "clash" / "theirs.txt", "theirs");
  stdfs::create_directories(to);
  auto r = move_files(from, to, {}, cross_device);
  // Sorted because a directory is read in no fixed order.
  std::sort(r.failed.begin(), r.failed.end());
  // The two are a.txt and tree; a folder counts once.
  EXPECT_EQ(r.moved, 2u);
  EXPECT_EQ(r.conflicts, std::vector<std::string>{"clash"});
  EXPECT_EQ(r.failed, (std::vector<std::string>{"bad", "top-link"}));
  EXPECT_EQ(body_of(to / "tree" / "x" / "y.txt"), "y");
  EXPECT_FALSE(stdfs::exists(from / "tree"));
  EXPECT_FALSE(stdfs::exists(from / "a.txt"));
  // The failed copies left nothing behind, and their originals are whole.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(to / "bad")));
  // symlink_status looks at the entry itself. A plain exists would follow a link left here to its
  // target and could not tell whether the link is there.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(to / "top-link")));
  EXPECT_EQ(body_of(from / "bad" / "1.txt"), "1");
  EXPECT_TRUE(stdfs::is_symlink(from / "bad" / "z-link"));
  EXPECT_TRUE(stdfs::is_symlink(from / "top-link"));
  EXPECT_EQ(body_of(from / "clash" / "mine.txt"), "mine");
  EXPECT_EQ(body_of(to / "clash" / "theirs.txt"), "theirs");
  EXPECT_EQ(body_of("/etc/hostname").empty(), false);

  // Something appears at the destination between the look and the copy: it is not removed.
  touch(from / "late.txt", "mine");
  // Plays another program that creates the file just as the rename is tried, after the clash check
  // and before the copy. The copy must then neither overwrite nor clean up a file it did not make.
  auto racing = [&](const stdfs::path&, const stdfs::path& dest) {
    touch(dest, "theirs");
    return std::make_error_code(std::errc::cross_device_link);
  };
  auto late = move_files(from, to, {}, racing);
  EXPECT_EQ(body_of(to / "late.txt"), "theirs");
  EXPECT_EQ(body_of(from / "late.txt"), "mine");
  // Searched for, not compared as a whole list, because bad and top-link are still in the old
  // folder and fail in this run too.
  EXPECT_NE(std::find(late.failed.begin(), late.failed.end(), "late.txt"), late.failed.end());

  // Nothing but the clipboard folder left behind: that goes too.
  const auto lone = root / "lone";
  // This move uses the real rename. The write-test file neither travels along nor counts as
  // something left, so the clipboard folder is still removed.
  touch(lone / "only.txt");
  touch(lone / ".clipboard" / "clip.png");
  touch(lone / ".pexil-write-test-9");
  auto moved = move_files(lone, to);
  EXPECT_EQ(moved.moved, 1u);
  EXPECT_FALSE(stdfs::exists(lone / ".clipboard"));
  EXPECT_TRUE(stdfs::exists(lone / ".pexil-write-test-9"));
  EXPECT_FALSE(stdfs::exists(to / ".pexil-write-test-9"));

  // A real rename never replaces what is at the destination.
  touch(root / "p", "p");
  touch(root / "q", "q");
  // A plain POSIX rename silently replaces an existing file, so moving without overwriting needs
  // this call, which fails with file_exists.
  EXPECT_EQ(rename_no_replace(root / "p", root / "q"), std::errc::file_exists);
  EXPECT_EQ(body_of(root / "q"), "q");
}

// A small file system of the test's own (root only): a tmpfs, gone again at the end.
class Tmpfs {
 public:
  // Makes the mount point if needed and notes whether mounting worked, since a constructor cannot
  // return a result; callers check ok() before they rely on it.
  Tmpfs(stdfs::path at, const char* size) : at_(std::move(at)) {
    stdfs::create_directories(at_);
    ok_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~Tmpfs() {
    // Unmounts only what was mounted here. MNT_DETACH takes the mount out of the tree at once even
    // if something still uses it, so it is gone before the fixture cleans up.
    if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }

 private:
  stdfs::path at_;
  bool ok_ = false;
};

TEST_F(ShareRules, MoveByCopyLeavesNoCutFileAndNeverCrossesAMount) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  // A full disk: the 3 MB file does not fit into 1 MiB. Nothing of it stays in the new
  // folder, so the next move tries it again instead of calling it a clash.
  const auto from = root / "from", full = root / "full";
  touch(from / "small.txt", "s");
  // 3 << 20 is 3145728 bytes against the 1048576 of the disk, so the copy runs out of room
  // part-way.
  touch(from / "big.bin", std::string(3 << 20, 'b'));
  Tmpfs small_disk(full, "1m");
  ASSERT_TRUE(small_disk.ok());
  // Round 0 moves small.txt and fails on big.bin; round 1 finds only big.bin, hence 0 moved. A cut
  // file left by round 0 would turn up as a conflict in round 1.
  for (int round = 0; round < 2; ++round) {
    auto r = move_files(from, full);
    EXPECT_EQ(r.moved, round == 0 ? 1u : 0u);
    EXPECT_TRUE(r.conflicts.empty()) << round;
    EXPECT_EQ(r.failed, std::vector<std::string>{"big.bin"}) << round;
    EXPECT_FALSE(stdfs::exists(full / "big.bin")) << round;
    EXPECT_EQ(stdfs::file_size(from / "big.bin"), 3u << 20);
  }
  EXPECT_EQ(body_of(full / "small.txt"), "s");

  // Volumes mounted inside the old folder, at its top and deeper down: never copied, never
  // emptied, and reported as failed without a claim that a copy was made.
  const auto old_dir = root / "old", to = root / "to";
  stdfs::create_directories(to);
  // The constructor also makes old/vol, so the old folder holds nothing but a mount point.
  Tmpfs vol(old_dir / "vol", "1m");
  ASSERT_TRUE(vol.ok());
  touch(old_dir / "vol" / "keep.txt", "k");
  auto top = move_files(old_dir, to);  // the rename refuses a mount point; so does the copy
  EXPECT_EQ(top.moved, 0u);
  EXPECT_EQ(top.failed, std::vector<std::string>{"vol"});
  EXPECT_EQ(body_of(old_dir / "vol" / "keep.txt"), "k");
  EXPECT_TRUE(stdfs::is_empty(to));

  // Here dir is an ordinary folder with the mount one level down, next to a plain file.
  Tmpfs inner(old_dir / "dir" / "inner", "1m");
  ASSERT_TRUE(inner.ok());
  touch(old_dir / "dir" / "plain.txt", "p");
  touch(old_dir / "dir" / "inner" / "deep.txt", "d");
  // The rename is made to fail so that the copy has to walk into dir and meet the mount there.
  auto r = move_files(old_dir, to, {}, cross_device);
  std::sort(r.failed.begin(), r.failed.end());
  EXPECT_EQ(r.moved, 0u);
  // One mount inside fails the whole of dir. Even plain.txt, which could be copied, stays where it
  // was, and no partial copy remains.
  EXPECT_EQ(r.failed, (std::vector<std::string>{"dir", "vol"}));
  EXPECT_TRUE(stdfs::is_empty(to));
  EXPECT_EQ(body_of(old_dir / "vol" / "keep.txt"), "k");
  EXPECT_EQ(body_of(old_dir / "dir" / "plain.txt"), "p");
  EXPECT_EQ(body_of(old_dir / "dir" / "inner" / "deep.txt"), "d");
}

// ---- pick and open ----

TEST_F(ShareRules, PickStartsBesideTheCurrentFolder) {
  std::optional<std::string> seen_start;
  std::string seen_title;
  // Stands in for the desktop's dialog and records what it was asked, so no window opens.
  platform::set_folder_picker([&](const std::string& title, const std::optional<std::string>& start)
                                  -> Result<std::optional<std::string>> {
    seen_title = title;
    seen_start = start;
    return std::optional<std::string>("/chosen");
  });
  auto r = run("pick_share_dir", Value{{"id", "a1"}, {"title", "选择文件夹"}});
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(*r, "/chosen");
  EXPECT_EQ(seen_title, "选择文件夹");
  // The start is the parent of a1's folder, not the folder itself: root/cur gives root.
  EXPECT_EQ(seen_start, root.string());
  // Unknown machine: still asked, without a start folder; a cancel is null.
  platform::set_folder_picker([&](const std::string&, const std::optional<std::string>& start)
                                  -> Result<std::optional<std::string>> {
    seen_start = start;
    return std::optional<std::string>();
  });
  auto none = run("pick_share_dir", Value{{"id", "zz"}, {"title", "t"}});
  ASSERT_TRUE(none) << err(none);
  EXPECT_TRUE(none->is_null());
  // Still held root from the first call, so being empty now shows that the second picker ran and
  // got no start folder.
  EXPECT_FALSE(seen_start);
}

TEST_F(ShareRules, OpenRecreatesTheFolder) {
  EXPECT_EQ(err(run("open_share_dir", Value{{"id", "zz"}})), "NO_VM|找不到这台虚拟机");
  app::State s = store().state();
  s.vms[1].share_dir.clear();
  save(s);
  EXPECT_EQ(err(run("open_share_dir", Value{{"id", "b2"}})),
            "SHARE_NONE|这台虚拟机还没有共享文件夹，关机后重新启动一次就会自动加上");
  // The recorded folder is gone from disk; the command must make it again before opening it.
  stdfs::remove_all(cur);
  const auto calls = root / "opener-calls.jsonl";
  // Copied into a string before PATH is changed, because the pointer from getenv may not survive
  // the change.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The simulator's folder goes in front, so its xdg-open is found before a real one, while the
  // other programs stay reachable.
  test::set_env("PATH", test::sim_bin().string() + ":" + path);
  test::set_env("PEXIL_SIM_CALL_LOG", calls.string());
  test::set_env("PEXIL_SIM_NO_OPEN", "1");
  auto r = run("open_share_dir", Value{{"id", "a1"}});
  ASSERT_TRUE(r) << err(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(stdfs::is_directory(cur));
  // The desktop's opener is started without waiting: wait for its record.
  std::vector<Value> seen;
  (void)test::eventually([&] {
    // The result of the wait is ignored: if nothing arrives, the size check below fails, and by
    // then the environment has been put back.
    seen = test::read_jsonl(calls);
    return !seen.empty();
  });
  test::set_env("PATH", path);
  test::unset_env("PEXIL_SIM_CALL_LOG");
  test::unset_env("PEXIL_SIM_NO_OPEN");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["prog"], "xdg-open");
  EXPECT_EQ(seen[0]["args"], Value::array({cur.string()}));
}

}  // namespace
}  // namespace pexil::vm
