// The file manager's side bar: the bookmarks file is the user's own, under an absolute home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "pexil/base/fs.hpp"
#include "pexil/desktop/sidebar.hpp"
#include "support/saved_env.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

// Without an absolute home (HOME and XDG_CONFIG_HOME unset, empty or relative) nothing is
// written: not into the temporary folder, which other users share (one of them put a link
// there to a file of the user's), nor wherever the client was started. The jobs fail saying
// why, which their caller logs. A relative XDG_CONFIG_HOME alone leaves HOME's folder.
TEST(Bookmarks, WithoutAnAbsoluteHomeNoneAreWritten) {
  pexil::test::TempFolder tmp("pexil-nohome");
  pexil::test::SavedEnv env{"HOME", "XDG_CONFIG_HOME", "TMPDIR"};
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  const auto profile = tmp.path() / "profile";
  std::ofstream(profile) << "PATH=$HOME/bin:$PATH\n";
  fs::permissions(profile, fs::perms(0644));
  fs::create_directories(tmp.path() / ".config/gtk-3.0");
  fs::create_symlink(profile, tmp.path() / ".config/gtk-3.0/bookmarks");
  const auto started = tmp.path() / "started here";
  fs::create_directories(started);
  struct Back {
    fs::path to = fs::current_path();
    ~Back() { fs::current_path(to); }
  } back;
  fs::current_path(started);

  const std::string why = "没有家目录（HOME 和 XDG_CONFIG_HOME 都不是绝对路径），不写文件管理器的书签";
  struct Case {
    const char* what;
    std::optional<std::string> home, config;
  };
  for (const auto& c : {Case{"unset", std::nullopt, std::nullopt}, Case{"empty", "", ""},
                        Case{"relative", "home", "home/.config"}}) {
    SCOPED_TRACE(c.what);
    for (const auto& [name, value] : {std::pair{"HOME", c.home}, std::pair{"XDG_CONFIG_HOME", c.config}})
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    EXPECT_EQ(pexil::desktop::bookmarks_path(), fs::path());
    auto pinned = pexil::desktop::pin_to_home("/srv/share", "S");
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().chain(), why);
    auto unpinned = pexil::desktop::unpin_from_home("/srv/share");
    ASSERT_FALSE(unpinned);
    EXPECT_EQ(unpinned.error().chain(), why);
    EXPECT_EQ(pexil::fs::read_file(profile).value_or(""), "PATH=$HOME/bin:$PATH\n");
    EXPECT_EQ(fs::status(profile).permissions(), fs::perms(0644));
    EXPECT_TRUE(fs::is_empty(started));
  }

  const auto home = tmp.path() / "home";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", "config", 1);
  EXPECT_EQ(pexil::desktop::bookmarks_path(), home / ".config/gtk-3.0/bookmarks");
  ASSERT_TRUE(pexil::desktop::pin_to_home("/srv/share", "S"));
  EXPECT_EQ(pexil::fs::read_file(home / ".config/gtk-3.0/bookmarks").value_or(""), "file:///srv/share S\n");
  EXPECT_TRUE(fs::is_empty(started));
}

}  // namespace
