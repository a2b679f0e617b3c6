/*
 * Checks the app's small helpers: the derived SSH password, random identifiers, the stored install
 * id, file digests and the machine lookup. The file cases write real files under the data
 * directory, which the test program's main points at a fresh temporary folder before the tests
 * run. The install id case clears the diagnostics folder at its start and end, so it neither
 * inherits nor leaves state.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "pexil/app/util.hpp"
#include "pexil/base/fs.hpp"

using namespace pexil;
namespace stdfs = std::filesystem;

TEST(Util, SshPasswordIsAFixedDerivation) {
  // Vectors computed independently: SHA-256 of the label and the credential, bytes mod 31.
  EXPECT_EQ(app::vm_ssh_password(""), "trpzjtffzsffdzgm");
  EXPECT_EQ(app::vm_ssh_password("a3f1c9e0-7b2d-4c8e-9f10-123456789abc"), "huxoi1z3uh4jjkge");
  EXPECT_EQ(app::vm_ssh_password("device-cred"), "2adwpb3jfx6f7wmy");
}

TEST(Util, UuidsAreVersion4) {
  for (int k = 0; k < 50; ++k) {
    auto u = app::new_uuid();
    ASSERT_TRUE(app::is_uuid_v4(u)) << u;
    // Offsets count the dashes: 8+1+4+1 = 14 is the version digit, and 14+4+1 = 19 the variant
    // digit, one of 8, 9, a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  }
  // Either letter case passes. The refusals are version 1, variant c, braces within 36 characters,
  // 35 characters, 37 characters, and a letter in place of the first dash.
  struct {
    const char* s;
    bool ok;
  } cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},  {"123E4567-E89B-42D3-B456-426614174000", true},
      {"123e4567-e89b-12d3-a456-426614174000", false}, {"123e4567-e89b-42d3-c456-426614174000", false},
      {"{23e4567-e89b-42d3-a456-42661417400}", false}, {"123e4567-e89b-42d3-a456-42661417400", false},
      {"123e4567-e89b-42d3-a456-4266141740000", false}, {"123e4567ae89b-42d3-a456-426614174000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::is_uuid_v4(c.s), c.ok) << c.s;
}

TEST(Util, MachineIdsAreEightLowercaseHexDigits) {
  std::regex re("^[0-9a-f]{8}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = app::new_vm_id();
    EXPECT_TRUE(std::regex_match(id, re)) << id;
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 190u);
}

TEST(Util, InstallIdIsStoredAndReplacedWhenBroken) {
  auto file = app::diag_dir() / "install";
  stdfs::remove_all(app::diag_dir());
  auto id = app::read_install_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(app::read_install_id(), id);
  EXPECT_EQ(*pexil::fs::read_file(file), id);
  // The temporary stream closes when the statement ends, so the text is in the file before the
  // next read.
  std::ofstream(file, std::ios::trunc) << id << "\n";
  EXPECT_EQ(app::read_install_id(), id);  // trimmed
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // The length is right but the letters are upper case, so the id counts as broken and is
  // replaced.
  std::ofstream(file, std::ios::trunc) << "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
  auto fresh = app::read_install_id();
  EXPECT_NE(fresh, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  EXPECT_EQ(*pexil::fs::read_file(file), fresh);

  // When the id cannot be stored, the process keeps one id instead of a new one per call.
  stdfs::remove_all(app::diag_dir());
  // A plain file at the folder's path makes storing `install` beneath it fail.
  std::ofstream(app::diag_dir()) << "not a folder";
  auto a = app::read_install_id(), b = app::read_install_id();
  EXPECT_EQ(a, b);
  stdfs::remove(app::diag_dir());
}

TEST(Util, Sha256File) {
  auto dir = app::data_dir();
  stdfs::create_directories(dir);
  std::ofstream(dir / "empty", std::ios::trunc).close();
  std::ofstream(dir / "hello", std::ios::trunc) << "hello\n";
  EXPECT_EQ(rt::block_on(app::sha256_file(dir / "empty")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(rt::block_on(app::sha256_file(dir / "hello")).value(),
            "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
  auto missing = rt::block_on(app::sha256_file(dir / "missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

TEST(Util, FindVmIsExact) {
  std::vector<app::VmEntry> vms(2);
  vms[0].id = "abcd0001";
  vms[1].id = "abcd0002";
  // Compares addresses: the result points into the caller's vector, not at a copy.
  EXPECT_EQ(app::find_vm(vms, "abcd0002"), &vms[1]);
  EXPECT_EQ(app::find_vm(vms, "ABCD0002"), nullptr);
}

