// Finding VirtualBox's programs: the setting's folder, the search path, the vendor's folders,
// and the wrapper scripts the vendor's package installs (or leaves behind).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "pexil/platform/vbox_programs.hpp"
#include "support/saved_env.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using pexil::platform::find_vbox_program;

class VboxPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PATH", (root_ / "path1").c_str(), 1);
    ::unsetenv("PEXIL_MSI_INSTALL_PATH");
  }
  // A file under the fixture root, executable unless told.
  fs::path put(const std::string& rel, const std::string& text, bool exec = true) {
    auto p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, exec ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return p;
  }
  std::optional<fs::path> find(const char* name = "VBoxManage") { return find_vbox_program(name, root_); }

  pexil::test::SavedEnv env_{"PATH", "PEXIL_MSI_INSTALL_PATH"};
  pexil::test::TempFolder folder_{"pexil-vbox"};
  const fs::path& root_ = folder_.path();
};

constexpr const char* kElf = "\x7f" "ELF binary";

TEST_F(VboxPrograms, SearchOrder) {
  EXPECT_FALSE(find());
  auto lib = put("usr/lib/virtualbox/VBoxManage", kElf);
  EXPECT_EQ(find(), lib);
  auto usr_bin = put("usr/bin/VBoxManage", kElf);
  EXPECT_EQ(find(), usr_bin);
  auto on_path = put("path1/VBoxManage", kElf);
  EXPECT_EQ(find(), on_path);
  // The setting's folder comes first; one that lacks the program, or is empty, is skipped.
  ::setenv("PEXIL_MSI_INSTALL_PATH", (root_ / "mine").c_str(), 1);
  EXPECT_EQ(find(), on_path);
  auto mine = put("mine/VBoxManage", kElf);
  EXPECT_EQ(find(), mine);
  ::setenv("PEXIL_MSI_INSTALL_PATH", "", 1);
  EXPECT_EQ(find(), on_path);
  // The other program is looked up by its own name.
  EXPECT_FALSE(find("VirtualBoxVM"));
  auto vm = put("usr/bin/VirtualBoxVM", kElf);
  EXPECT_EQ(find("VirtualBoxVM"), vm);
}

TEST_F(VboxPrograms, CandidatesThatCannotRunArePassedOver) {
  auto lib = put("usr/lib/virtualbox/VBoxManage", kElf);
  fs::create_directories(root_ / "path1/VBoxManage");                 // a folder of that name
  put("usr/bin/VBoxManage", kElf, false);                              // not executable
  // A relative entry of the search path would name whatever the working folder holds.
  const auto cwd = fs::current_path();
  fs::current_path(root_);
  put("relative/VBoxManage", kElf);
  ::setenv("PATH", ("relative:" + (root_ / "path1").string()).c_str(), 1);
  EXPECT_EQ(find(), lib);
  fs::current_path(cwd);
}

TEST_F(VboxPrograms, WrapperScripts) {
  auto lib = put("usr/lib/virtualbox/VBoxManage", kElf);
  // The vendor's own wrapper names the program through a variable: no target, it runs.
  auto vendor = put("usr/bin/VBoxManage",
                    "#!/bin/sh\n# /opt/VirtualBox/VBoxManage in a comment is no target\n"
                    "if [ -f /etc/vbox/vbox.cfg ]; then . /etc/vbox/vbox.cfg; fi\n"
                    "exec \"$INSTALL_DIR/VBoxManage\" \"$@\"\n");
  EXPECT_EQ(find(), vendor);
  // A wrapper left behind by a removed installation: its only target is gone.
  const auto gone = root_ / "opt/VirtualBox/VBoxManage";
  auto stale = put("path1/VBoxManage", "#!/bin/sh\nexec '" + gone.string() + "' \"$@\";\n");
  EXPECT_EQ(find(), vendor);
  // The same wrapper once its target exists is used.
  put("opt/VirtualBox/VBoxManage", kElf);
  EXPECT_EQ(find(), stale);
  // A script that only names itself has no target and runs.
  auto self = put("path1/VBoxManage", "#!/bin/sh\n# self\necho " + (root_ / "path1//VBoxManage").string() + "\n");
  EXPECT_EQ(find(), self);
  EXPECT_TRUE(pexil::platform::vbox_wrapper_passes(lib, "VBoxManage"));
  // Another program's name at the end of a path is no target either.
  EXPECT_TRUE(pexil::platform::vbox_wrapper_passes(put("w", "#!/bin/sh\nexec /gone/VBoxManage2\n"), "VBoxManage"));
  EXPECT_FALSE(pexil::platform::vbox_wrapper_passes(put("w", "#!/bin/sh\nx=1;/gone/VBoxManage\n"), "VBoxManage"));
}

}  // namespace
