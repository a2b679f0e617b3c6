// The download verb's argument rules and file hashing.
#include <gtest/gtest.h>

#include <fstream>

#include "pexil/base/runtime.hpp"
#include "pexil/hostx/config_texts.hpp"
#include "pexil/hostx/hostdl.hpp"
#include "../support/temp_dir.hpp"

using pexil::hostx::parse_fetch_args;

// A request needs exactly three words. The address must start with the base and go on with a
// non-empty path free of `..`, `%`, `?` and non-ASCII bytes; the digest is 64 lower-case hex
// digits; the size lies between 1 and 1073741824. Each case breaks one of these rules, so its
// message shows which check refused it.
TEST(FetchArgs, CheckedInOrder) {
  const std::string base = "https://dl.example.test/";
  // Parentheses are needed: braces would make a string of two characters, the one with code 64 and
  // an `a`.
  const std::string sha(64, 'a');
  struct Case { std::vector<std::string> w; std::string err; };
  std::string ok_url = base + "agent/1.2.3/linux-x64/agent";
  std::vector<Case> cases = {
      {{ok_url, sha}, "参数不对：pexil-fetch <URL> <sha256> <大小>"},
      {{ok_url, sha, "1", "x"}, "参数不对：pexil-fetch <URL> <sha256> <大小>"},
      {{"http://dl.example.test/agent", sha, "1"}, "只能下载 https://dl.example.test/ 下面的文件"},
      {{base, sha, "1"}, "下载地址不合法"},
      {{base + "a/../b", sha, "1"}, "下载地址不合法"},
      {{base + "a%2e", sha, "1"}, "下载地址不合法"},
      {{base + "a?x=1", sha, "1"}, "下载地址不合法"},
      {{base + "\xc3\xa9", sha, "1"}, "下载地址不合法"},
      {{ok_url, std::string(64, 'A'), "1"}, "sha256 不合法"},
      {{ok_url, std::string(63, 'a'), "1"}, "sha256 不合法"},
      {{ok_url, std::string(65, 'a'), "1"}, "sha256 不合法"},
      {{ok_url, sha, "0"}, "大小不合法"},
      {{ok_url, sha, "-1"}, "大小不合法"},
      {{ok_url, sha, "1073741825"}, "大小不合法"},
      {{ok_url, sha, "10MB"}, "大小不合法"},
      {{ok_url, sha, "99999999999999999999999"}, "大小不合法"},
  };
  for (const auto& c : cases) {
    // The views point into the strings of `c.w`, which outlive the call.
    std::vector<std::string_view> words(c.w.begin(), c.w.end());
    auto r = parse_fetch_args(words, base);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().chain(), c.err);
  }
  // The upper limit itself is allowed, while 1073741825 is refused above; a leading plus sign is
  // accepted, unlike the minus.
  auto r = parse_fetch_args({ok_url, sha, "+1073741824"}, base);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, 1073741824u);
}

TEST(FileHash, EmptyMissingAndReuse) {
  pexil::test::DataDir d;
  std::ofstream(d.path() / "empty");
  // Hashing is asynchronous, so `block_on` runs it to its end here. An empty file is a success
  // with the digest of zero bytes; only the missing one is an error.
  auto h = pexil::rt::block_on(pexil::hostx::sha256_file(d.path() / "empty"));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(pexil::rt::block_on(pexil::hostx::sha256_file(d.path() / "missing")));

  // A complete earlier copy is reused without any request (the address cannot be reached).
  auto share = d.path() / "share";
  // Finished downloads are kept in `.pexil-dl`, each named by its digest, which is how `fetch`
  // finds an earlier copy.
  std::filesystem::create_directories(share / ".pexil-dl");
  const std::string digest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";  // "hello"
  std::ofstream(share / ".pexil-dl" / digest) << "hello";
  std::atomic<bool> stop{false};
  // The size is that of "hello", 5 bytes, so name, content and length all agree.
  pexil::hostx::FetchArgs a{"https://127.0.0.1:1/x", digest, 5};
  auto r = pexil::hostx::fetch(share, a, [](std::string) {}, stop);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, 5u);
  // Nothing listens at the address: no connection, and no temporary file is left.
  pexil::hostx::FetchArgs gone{"http://127.0.0.1:1/x", std::string(64, 'a'), 5};
  // No file is named by this digest, so `fetch` has to try the network.
  auto refused = pexil::hostx::fetch(share, gone, [](std::string) {}, stop);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().chain().starts_with("连不上下载服务器")) << refused.error().chain();
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(share / ".pexil-dl")) files += e.is_regular_file();
  // The one file left is the "hello" copy from above.
  EXPECT_EQ(files, 1u);
  // No shared folder.
  EXPECT_EQ(pexil::hostx::fetch("", a, [](std::string) {}, stop).error().chain(), "这台虚拟机没有共享文件夹");
}

TEST(FetchArgs, TheHostAcceptsWhatTheMachineFetches) {
  // The address the machine's preparation script asks the host for, as it builds it.
  auto script = pexil::hostx::prepare_script();
  // The search text is ten characters long, so adding 10 puts `at` on the first character of the
  // address, which runs to the closing quote.
  auto at = script.find("releases='");
  ASSERT_NE(at, std::string::npos);
  at += 10;
  auto releases = script.substr(at, script.find('\'', at) - at);
  EXPECT_EQ(releases, pexil::hostx::kReleaseBase);
  // Both the plain and the compressed file name have to pass the host's address rules.
  for (auto file : {"claude", "claude.zst"}) {
    auto url = releases + "/2.1.0/linux-x64/" + file;
    auto r = parse_fetch_args({url, std::string(64, 'a'), "1000"}, pexil::hostx::release_base());
    EXPECT_TRUE(r) << url << ": " << r.error().chain();
  }
  // Another folder of the same storage host is not the release site.
  auto other = "https://storage.googleapis.com/other-bucket/2.1.0/linux-x64/claude";
  // The base includes the bucket's folder, so sharing only the host name is not enough.
  EXPECT_FALSE(parse_fetch_args({other, std::string(64, 'a'), "1000"}, pexil::hostx::release_base()));
}

TEST(FileHash, LinksInTheSharedFolderAreNotFollowed) {
  // The machine can put links into its shared folder; a download never reaches through one.
  const std::string digest = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";  // "hello"
  std::atomic<bool> stop{false};
  pexil::hostx::FetchArgs a{"https://127.0.0.1:1/x", digest, 5};
  // The first round makes the download folder itself a link, the second only the file inside it.
  for (bool folder_link : {true, false}) {
    pexil::test::DataDir d;
    auto share = d.path() / "share";
    auto elsewhere = d.path() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // Content, name and size are all right, so following either link would make `fetch` succeed
    // with 5 bytes.
    std::ofstream(elsewhere / digest) << "hello";  // a host file the machine would have reused
    std::filesystem::create_directories(share);
    if (folder_link) {
      std::filesystem::create_directory_symlink(elsewhere, share / ".pexil-dl");
    } else {
      std::filesystem::create_directories(share / ".pexil-dl");
      std::filesystem::create_symlink(elsewhere / digest, share / ".pexil-dl" / digest);
    }
    auto r = pexil::hostx::fetch(share, a, [](std::string) {}, stop);
    ASSERT_FALSE(r) << folder_link;
    // A linked folder stops `fetch` when it prepares the folder. A linked file is merely not taken
    // as an earlier copy, so `fetch` goes on to the network and fails to connect.
    EXPECT_TRUE(r.error().chain().starts_with(folder_link ? "建不了 " : "连不上下载服务器")) << r.error().chain();
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(elsewhere)) files += e.is_regular_file();
    // The count stays at one, so no extra file was written through the link.
    EXPECT_EQ(files, 1u) << folder_link;
  }
}
