// The SFTP codec, the host-file handler and the path rules, without a connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include "pexil/base/log.hpp"
#include "pexil/hostx/hostsftp.hpp"
#include "pexil/hostx/hostx.hpp"
#include "../support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace pexil::hostx;

namespace {

std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)) + u32(static_cast<std::uint32_t>(v)); }
std::string str(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())) + std::string(s); }
std::string pkt(std::uint8_t type, std::string body) {
  std::string b = std::string(1, static_cast<char>(type)) + body;
  return u32(static_cast<std::uint32_t>(b.size())) + b;
}

// A reply, read back: type, id, and for STATUS the code and message.
struct Reply {
  std::uint8_t type = 0;
  std::uint32_t id = 0, code = 0;
  std::string message, lang, handle, data;
  std::vector<std::string> names, longnames;
  std::size_t wire_size = 0;
};
std::uint32_t rd32(std::string_view s, std::size_t& i) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<std::uint8_t>(s[i++]);
  return v;
}
std::string rdstr(std::string_view s, std::size_t& i) {
  auto n = rd32(s, i);
  auto v = std::string(s.substr(i, n));
  i += n;
  return v;
}
void skip_attrs(std::string_view s, std::size_t& i) {
  auto f = rd32(s, i);
  if (f & 1) i += 8;
  if (f & 2) i += 8;
  if (f & 4) i += 4;
  if (f & 8) i += 8;
}
Reply parse(std::string_view p) {
  Reply r;
  r.wire_size = p.size();
  std::size_t i = 0;
  EXPECT_EQ(rd32(p, i), p.size() - 4);
  r.type = static_cast<std::uint8_t>(p[i++]);
  r.id = rd32(p, i);
  if (r.type == FXP_STATUS) {
    r.code = rd32(p, i);
    r.message = rdstr(p, i);
    r.lang = rdstr(p, i);
  } else if (r.type == FXP_HANDLE) {
    r.handle = rdstr(p, i);
  } else if (r.type == FXP_DATA) {
    r.data = rdstr(p, i);
  } else if (r.type == FXP_NAME) {
    auto n = rd32(p, i);
    for (std::uint32_t k = 0; k < n; ++k) {
      r.names.push_back(rdstr(p, i));
      r.longnames.push_back(rdstr(p, i));
      skip_attrs(p, i);
    }
  }
  return r;
}

class Handler : public ::testing::Test {
 protected:
  Reply send(const std::string& packet) {
    auto r = step(h_, packet);
    EXPECT_EQ(r.consumed, packet.size());
    EXPECT_FALSE(r.end);
    return parse(r.reply);
  }
  Reply open(std::string_view path, std::uint32_t flags) {
    return send(pkt(FXP_OPEN, u32(1) + str(path) + u32(flags) + u32(0)));
  }
  Reply read(std::string_view h, std::uint64_t off, std::uint32_t len) {
    return send(pkt(FXP_READ, u32(2) + str(h) + u64(off) + u32(len)));
  }
  std::size_t warns() {
    std::size_t n = 0;
    for (const auto& e : pexil::log::recent(500)) n += e.level == "WARN";
    return n;
  }
  pexil::test::DataDir data_;
  fs::path root_ = data_.path();
  HostSftpHandler h_{data_.path().string(), PathStyle::Posix};
};

TEST_F(Handler, HandlesCountUpAndCloseIsAlwaysOk) {
  std::ofstream(root_ / "f") << "x";
  EXPECT_EQ(open("f", FXF_READ).handle, "h1");
  EXPECT_EQ(send(pkt(FXP_OPENDIR, u32(1) + str("."))).handle, "h2");
  EXPECT_EQ(send(pkt(FXP_CLOSE, u32(3) + str("h1"))).code, FX_OK);
  EXPECT_EQ(send(pkt(FXP_CLOSE, u32(4) + str("h1"))).code, FX_OK);
  EXPECT_EQ(send(pkt(FXP_CLOSE, u32(5) + str("nope"))).message, "Ok");
  EXPECT_EQ(open("f", 0).handle, "h3");
}

TEST_F(Handler, ReadsAreCappedAndEndWithEof) {
  std::string big(2'000'000, 'z');
  std::ofstream(root_ / "big") << big;
  auto h = open("big", FXF_READ).handle;
  auto r = read(h, 0, 1'000'000);
  ASSERT_EQ(r.type, FXP_DATA);
  // The whole DATA packet stays within the client's 256 KiB packet limit.
  EXPECT_LE(r.wire_size - 4, kMaxPacket);
  EXPECT_GT(r.data.size(), 260'000u);
  EXPECT_EQ(read(h, 0, 100).data.size(), 100u);
  EXPECT_EQ(read(h, 1'999'990, 100).data.size(), 10u);
  EXPECT_EQ(read(h, 2'000'000, 100).code, FX_EOF);
  EXPECT_EQ(read(h, 0, 0).code, FX_EOF);
  auto d = send(pkt(FXP_OPENDIR, u32(1) + str("."))).handle;
  auto dr = read(d, 0, 10);
  EXPECT_EQ(dr.code, FX_FAILURE);
  EXPECT_EQ(dr.message, "Failure");
  EXPECT_EQ(dr.lang, "en-US");
  EXPECT_EQ(send(pkt(FXP_WRITE, u32(1) + str(d) + u64(0) + str("x"))).code, FX_FAILURE);
  EXPECT_EQ(send(pkt(FXP_READDIR, u32(1) + str(h))).code, FX_FAILURE);
}

TEST_F(Handler, WritesAreOnDiskWhenAcknowledged) {
  auto h = open("w.txt", FXF_WRITE | FXF_CREAT | FXF_TRUNC).handle;
  EXPECT_EQ(send(pkt(FXP_WRITE, u32(1) + str(h) + u64(5) + str("world"))).code, FX_OK);
  std::ifstream f(root_ / "w.txt", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(got, std::string(5, '\0') + "world");
  // SETSTAT acts on the size only.
  EXPECT_EQ(send(pkt(FXP_SETSTAT, u32(1) + str("w.txt") + u32(4) + u32(0))).code, FX_OK);
  EXPECT_EQ(fs::file_size(root_ / "w.txt"), 10u);
  EXPECT_EQ(send(pkt(FXP_SETSTAT, u32(1) + str("w.txt") + u32(1) + u64(0))).code, FX_OK);
  EXPECT_EQ(fs::file_size(root_ / "w.txt"), 0u);
}

TEST_F(Handler, OpenFlagsAndHostFailures) {
  std::ofstream(root_ / "e") << "x";
  auto before = warns();
  auto r = open("missing", FXF_READ);
  EXPECT_EQ(r.code, FX_NO_SUCH_FILE);
  EXPECT_EQ(r.message, std::strerror(ENOENT));
  EXPECT_EQ(warns(), before);  // not found is not logged
  r = open("e", FXF_WRITE | FXF_CREAT | FXF_EXCL);
  EXPECT_EQ(r.code, FX_FAILURE);
  EXPECT_EQ(warns(), before + 1);
  r = open("new", FXF_READ | FXF_CREAT);
  EXPECT_EQ(r.code, FX_FAILURE);
  EXPECT_EQ(r.message, "creating or truncating a file requires write or append access");
  EXPECT_FALSE(fs::exists(root_ / "new"));
  EXPECT_EQ(open("e", FXF_APPEND | FXF_TRUNC).code, FX_FAILURE);
  r = send(pkt(FXP_OPENDIR, u32(1) + str("e")));
  EXPECT_EQ(r.code, FX_FAILURE);
  EXPECT_EQ(r.message, "not a directory");
  EXPECT_EQ(send(pkt(FXP_SYMLINK, u32(1) + str("a") + str("b"))).code, FX_OP_UNSUPPORTED);
  EXPECT_EQ(send(pkt(FXP_EXTENDED, u32(1) + str("posix-rename@openssh.com") + str("a") + str("b"))).message,
            "Operation unsupported");
}

TEST_F(Handler, ListingsComeInBatchesThatFitThePacketLimit) {
  fs::create_directories(root_ / "empty");
  auto h = send(pkt(FXP_OPENDIR, u32(1) + str("empty"))).handle;
  auto r = send(pkt(FXP_READDIR, u32(2) + str(h)));
  EXPECT_EQ(r.names, (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(r.longnames, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(send(pkt(FXP_READDIR, u32(3) + str(h))).code, FX_EOF);

  fs::create_directories(root_ / "many");
  std::set<std::string> want;
  for (int i = 0; i < 10000; ++i) {
    auto n = std::string(60, 'n') + std::to_string(i);
    std::ofstream(root_ / "many" / n);
    want.insert(n);
  }
  h = send(pkt(FXP_OPENDIR, u32(1) + str("many"))).handle;
  std::set<std::string> got;
  int batches = 0;
  for (;;) {
    auto b = send(pkt(FXP_READDIR, u32(4) + str(h)));
    if (b.type == FXP_STATUS) {
      EXPECT_EQ(b.code, FX_EOF);
      break;
    }
    ++batches;
    EXPECT_LE(b.wire_size - 4, kMaxPacket);
    for (auto& n : b.names)
      if (n != "." && n != "..") got.insert(n);
  }
  EXPECT_GT(batches, 1);
  EXPECT_EQ(got, want);
}

TEST_F(Handler, RealpathRenameRemoveAndLinks) {
  fs::create_directories(root_ / "d");
  auto r = send(pkt(FXP_REALPATH, u32(1) + str(".")));
  EXPECT_EQ(r.names, std::vector<std::string>{fs::canonical(root_).string()});
  EXPECT_EQ(send(pkt(FXP_REALPATH, u32(1) + str("no/such"))).names,
            std::vector<std::string>{root_.string() + "/no/such"});
  std::ofstream(root_ / "a") << "1";
  std::ofstream(root_ / "b") << "22";
  EXPECT_EQ(send(pkt(FXP_RENAME, u32(1) + str("a") + str("b"))).code, FX_OK);
  EXPECT_EQ(fs::file_size(root_ / "b"), 1u);
  ::chmod((root_ / "b").c_str(), 0444);
  EXPECT_EQ(send(pkt(FXP_REMOVE, u32(1) + str("b"))).code, FX_OK);
  EXPECT_FALSE(fs::exists(root_ / "b"));
  fs::create_symlink("d", root_ / "l");
  EXPECT_EQ(send(pkt(FXP_READLINK, u32(1) + str("l"))).names, std::vector<std::string>{"d"});
  EXPECT_EQ(send(pkt(FXP_RMDIR, u32(1) + str("d"))).code, FX_OK);
  EXPECT_EQ(send(pkt(FXP_MKDIR, u32(1) + str("x/y") + u32(0))).code, FX_NO_SUCH_FILE);
}

TEST_F(Handler, BadPacketsAreAnsweredAndTheSessionGoesOn) {
  // A reply the client sent, an empty packet and undecodable ones: "Bad message" with id 0,
  // and the next request is served as usual.
  for (std::string bad : {pkt(FXP_STATUS, u32(9) + u32(0) + str("Ok") + str("")), u32(0),
                          pkt(FXP_WRITE, u32(1) + str("h1") + u64(0) + u32(99)), pkt(77, u32(1)),
                          pkt(FXP_OPEN, u32(5) + str("f"))}) {
    auto r = send(bad);
    EXPECT_EQ(r.type, FXP_STATUS);
    EXPECT_EQ(r.code, FX_BAD_MESSAGE);
    EXPECT_EQ(r.id, 0u);
    EXPECT_EQ(r.message, "Bad message");
    EXPECT_EQ(r.lang, "en-US");
    EXPECT_EQ(send(pkt(FXP_INIT, u32(3))).type, FXP_VERSION);
  }
  // A length over the limit is never processed: the session ends.
  auto s = step(h_, u32(kMaxPacket + 1) + "\x01");
  EXPECT_TRUE(s.end);
  EXPECT_TRUE(s.reply.empty());
  // A packet split across reads waits for its rest.
  auto whole = pkt(FXP_INIT, u32(3));
  EXPECT_EQ(step(h_, std::string_view(whole).substr(0, 6)).consumed, 0u);
  EXPECT_EQ(parse(step(h_, whole).reply).type, FXP_VERSION);
}

TEST_F(Handler, OnlyRegularFilesOpenAndAFifoNeverBlocks) {
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  std::ofstream(root_ / "plain") << "x";
  fs::create_symlink("plain", root_ / "link");
  struct Case {
    std::string path;
    std::uint32_t flags, code;
  };
  for (const auto& c : std::vector<Case>{{"fifo", FXF_READ, FX_FAILURE},
                                         {"fifo", FXF_WRITE, FX_FAILURE},
                                         {"fifo", FXF_WRITE | FXF_CREAT | FXF_TRUNC, FX_FAILURE},
                                         {"/dev/null", FXF_READ, FX_FAILURE},
                                         {"link", FXF_READ, FX_OK}}) {
    // Opened on a thread of its own: an open that waited for the FIFO's other end would hang
    // the test; opening that end here releases it and the check fails instead.
    auto pending = std::async(std::launch::async, [&] { return open(c.path, c.flags); });
    if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << c.path << " " << c.flags << ": OPEN blocked";
      int other = ::open((root_ / "fifo").c_str(), (c.flags & FXF_WRITE ? O_RDONLY : O_WRONLY) | O_NONBLOCK);
      (void)pending.get();
      ::close(other);
      continue;
    }
    auto r = pending.get();
    if (c.code == FX_OK) {
      EXPECT_EQ(r.type, FXP_HANDLE) << c.path;
    } else {
      EXPECT_EQ(r.type, FXP_STATUS) << c.path;
      EXPECT_EQ(r.code, c.code) << c.path << " " << c.flags;
    }
  }
}

TEST(SftpCorpus, ReplaysThroughTheReader) {
  // The fuzz target's seeds, so the reader is exercised whether or not fuzzing is built.
  std::map<std::string, std::string> expect = {
      {"oversize", "too-large"}, {"truncated_write", "malformed"}, {"status_from_client", "not-request"}};
  int files = 0;
  for (const auto& e : fs::directory_iterator(fs::path(PEXIL_SOURCE_DIR) / "fuzz/corpus/sftp_packet")) {
    std::ifstream f(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    std::string_view buf = bytes;
    std::string outcome = "request";
    while (!buf.empty()) {
      auto fr = next_frame(buf);
      if (fr.kind == Frame::Kind::TooLarge) outcome = "too-large";
      if (fr.kind != Frame::Kind::Packet) break;
      auto d = decode(fr.body);
      if (d.kind == Decoded::Kind::Malformed) outcome = "malformed";
      if (d.kind == Decoded::Kind::NotARequest) outcome = "not-request";
      buf.remove_prefix(fr.consumed);
    }
    auto name = e.path().filename().string();
    EXPECT_EQ(outcome, expect.contains(name) ? expect[name] : "request") << name;
    ++files;
  }
  EXPECT_GE(files, 8);
}

TEST(SftpCodec, AttributesRoundTrip) {
  Attrs a;
  a.size = 1234;
  a.permissions = 0100644;
  a.atime = 5;
  a.mtime = 1709647380;  // 2024-03-05 14:03 UTC
  std::string block;
  put_attrs(block, a);
  auto packet = pkt(FXP_SETSTAT, u32(7) + str("f") + block);
  auto d = decode(std::string_view(packet).substr(4));
  ASSERT_EQ(d.kind, Decoded::Kind::Request);
  EXPECT_EQ(d.req.attrs, a);
  auto fa = file_attributes({.size = 1234, .readonly = false, .mtime = 1709647380});
  EXPECT_EQ(long_name(fa, "notes.txt"), "-rwxrwxrwx 0 0 0 1234 Mar 05 2024 14:03 notes.txt");
  EXPECT_EQ(long_name(Attrs{}, "x"), "---------- 0 0 0 0 Jan 01 1970 00:00 x");
}

TEST(SftpAttributes, TypesAndPermissions) {
  EXPECT_EQ(file_attributes({.readonly = true}).permissions, 0100555u);
  EXPECT_EQ(file_attributes({.directory = true}).permissions, 040777u);
  EXPECT_EQ(file_attributes({.directory = true, .reparse = true, .reparse_tag = 0xA0000003}).permissions, 0120777u);
  EXPECT_EQ(file_attributes({.directory = true, .reparse = true, .reparse_tag = 0x80000017}).permissions, 040777u);
  EXPECT_EQ(file_attributes({.mtime = -1}).mtime, 0xFFFFFFFFu);
  EXPECT_EQ(file_attributes({.mtime = 4294967296LL + 7}).mtime, 7u);
}

TEST(SftpPaths, WindowsMapping) {
  const std::string root = "C:\\Users\\me\\proj";
  struct Case { std::string root, in, out; };
  std::vector<Case> cases = {
      {root, "", root}, {root, ".", root}, {root, "  .  ", root}, {root, "./", root},
      {root, "src/../README.md", "C:\\Users\\me\\proj\\README.md"}, {root, "a\\b", "C:\\Users\\me\\proj\\a\\b"},
      {root, "/C:/Windows", "C:\\Windows"}, {root, "C:/Windows", "C:\\Windows"}, {root, "C:\\Windows", "C:\\Windows"},
      {root, "/d:", "d:\\"}, {root, "d:", "d:\\"}, {root, "/D://x", "D:\\x"},
      {root, "/tmp/x", "C:\\tmp\\x"}, {"E:\\work", "/tmp/x", "E:\\tmp\\x"}, {root, "//server/x", "C:\\server\\x"},
      {root, "../../../../..", "C:\\"}, {root, "1:x", "C:\\Users\\me\\proj\\1:x"},
      {root, "C:/a/b/src/../../../..", "C:\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(map_path(c.root, c.in), c.out) << c.in;
}

TEST(SftpPaths, PosixMappingAndMachineForm) {
  struct Case { std::string in, out; };
  for (const auto& c : std::vector<Case>{{"", "/home/me/p"}, {".", "/home/me/p"}, {"a/../b", "/home/me/p/b"},
                                         {"/etc//x/", "/etc/x"}, {"../../../../..", "/"}, {" sub ", "/home/me/p/sub"}})
    EXPECT_EQ(map_path_posix("/home/me/p", c.in), c.out) << c.in;
  for (const auto& c : std::vector<Case>{{"C:\\Users\\me\\proj", "/C:/Users/me/proj"},
                                         {"\\\\?\\C:\\Users\\me\\proj", "/C:/Users/me/proj"},
                                         {"C:\\", "/C:/"}, {"C:", "/C:/"}, {"sub\\f", "sub/f"}, {"", ""}})
    EXPECT_EQ(pexil::hostx::to_vm_path(c.in), c.out) << c.in;
}

}  // namespace
