// The chat's pure pieces: session ids, X forms, output shaping, and the output pump's line
// handling with its read cursor.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pexil/chat/chat.hpp"
#include "pexil/vm/guest.hpp"
#include "support/log_match.hpp"
#include "support/temp_dir.hpp"

namespace {

using pexil::chat::LineBatcher;

// Each refused id differs from the accepted one in a single way: case, length, a moved dash or a
// character outside hex. The moved-dash id still has 36 characters, so a length check alone would
// let it through.
TEST(ChatPure, SessionIdsAreCheckedByShape) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"0b9f6e2a-4c1d-4e8f-9a7b-3c5d2e1f0a9b", true},
      {"0B9F6E2A-4C1D-4E8F-9A7B-3C5D2E1F0A9B", false},   // upper-case hex
      {"0b9f6e2a-4c1d-4e8f-9a7b-3c5d2e1f0a9", false},    // 35
      {"0b9f6e2a-4c1d-4e8f-9a7b-3c5d2e1f0a9bb", false},  // 37
      {"0b9f6e2-a4c1d-4e8f-9a7b-3c5d2e1f0a9b", false},   // dash moved
      {"0b9f6e2a-4c1d-4e8f-9a7b-3c5d2e1f0a;b", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = pexil::chat::check_session_id(c.id);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.id;
    // The result holds an error only when the check failed, so the message is read inside this
    // guard. Every refusal gives the same text, whatever was wrong with the id.
    if (!r) {
      EXPECT_EQ(r.error().chain(), "会话编号不对");
    }
  }
}

TEST(ChatPure, XFormIsSortedCompactJsonInBase64) {
  // A bare string is encoded as JSON, so the quotes are part of the base64 input and the "x"
  // stands in front of the encoded text, outside it.
  EXPECT_EQ(pexil::chat::to_x_base64(pexil::json::Value("abc")), "x" + pexil::vm::base64_encode("\"abc\""));
  auto v = pexil::json::parse(R"( { "b" : [1, {"d":null, "c":"中"}], "a" : true } )");
  ASSERT_TRUE(v);
  EXPECT_EQ(pexil::chat::compact_sorted(*v), R"({"a":true,"b":[1,{"c":"中","d":null}]})");
  EXPECT_EQ(pexil::chat::to_x_base64(*v), "x" + pexil::vm::base64_encode(R"({"a":true,"b":[1,{"c":"中","d":null}]})"));
}

TEST(ChatPure, OutputShaping) {
  // Empty and whitespace-only lines are dropped before counting, and the carriage return after y
  // goes too. Five raw lines leave x, y and z, so asking for 3 returns them all and asking for 2
  // drops x.
  EXPECT_EQ(pexil::chat::last_lines("x\n\n  \ny\r\nz", 3), "x\ny\nz");
  EXPECT_EQ(pexil::chat::last_lines("x\n\n  \ny\r\nz", 2), "y\nz");
  EXPECT_EQ(pexil::chat::last_lines("", 3), "");
  // Lines that don't parse as JSON are skipped without an error, which removes the warning, "ok",
  // the blank line and "{broken". The bare string counts as a value, and it is read although no
  // line feed ends it.
  auto lines = pexil::chat::json_lines("warning: slow disk\n{\"id\": 1}\r\nok\n\n[2]\n{broken\n\"s\"");
  EXPECT_EQ(pexil::json::dump(lines), R"([{"id":1},[2],"s"])");
}

// The batchers are built on this fixture's cursor store, so a test sees through offset() and run()
// what feed() recorded. GoogleTest builds a new fixture for each test, so no cursor carries over.
class Pump : public ::testing::Test {
 protected:
  static constexpr const char* kSid = "0b9f6e2a-4c1d-4e8f-9a7b-3c5d2e1f0a9b";
  // With no cursor stored for the session, this falls back to a default ReadCursor instead of
  // reading an empty optional.
  std::uint64_t offset() { return cursors.get("vm", kSid).value_or(pexil::chat::ReadCursor{}).offset; }
  std::string run() { return cursors.get("vm", kSid).value_or(pexil::chat::ReadCursor{}).run; }
  pexil::chat::ReadCursors cursors;
};

TEST_F(Pump, CountsEveryByteItReadsAndForwardsOnlyWhatTheViewNeeds) {
  LineBatcher b(cursors, "vm", kSid);
  EXPECT_FALSE(b.feed("0123456789\n"));
  // Ten digits and the line feed make 11. The blank line below adds three spaces and its line
  // feed, giving 15.
  EXPECT_EQ(offset(), 11u);
  b.feed("   \n");  // blank: counted, not forwarded
  EXPECT_EQ(offset(), 15u);
  b.feed("{\"type\": \"pexil\", \"event\": \"detached\"}\n");  // attach's own end note: neither
  EXPECT_EQ(offset(), 15u);
  EXPECT_EQ(b.take(), (std::vector<std::string>{"0123456789"}));

  // A run note starts the count again and is counted itself; one whose run is no text is an
  // ordinary line.
  std::string note = R"({"event": "run", "run": "a1b2c3d4e5f6", "type": "pexil"})";
  b.feed(note + "\n");
  EXPECT_EQ(run(), "a1b2c3d4e5f6");
  // The count drops from 15 to the note's own length plus its line feed, so the reset happens
  // before the note is counted.
  EXPECT_EQ(offset(), note.size() + 1);
  // Here run is a number, so the stored run id stays and the bytes add to the current count. The 2
  // in the expected offset is one line feed for each of the two lines.
  std::string odd = R"({"event": "run", "run": 7})";
  b.feed(odd + "\n");
  EXPECT_EQ(run(), "a1b2c3d4e5f6");
  EXPECT_EQ(offset(), note.size() + odd.size() + 2);
  // Only the two newer lines come back, because the earlier take() emptied the batch.
  EXPECT_EQ(b.take(), (std::vector<std::string>{note, odd}));

  // A line split over chunks is one line once its line feed comes; an unfinished one is held.
  b.feed("hal");
  // A held fragment doesn't make the batch non-empty; only finished lines do. After the next chunk
  // "half" is complete, while "tail" goes on waiting.
  EXPECT_TRUE(b.empty());
  b.feed("f\ntail");
  EXPECT_EQ(b.take(), (std::vector<std::string>{"half"}));
}

TEST_F(Pump, ABigChunkIsDueAtOnceAndALongLineIsCutButCounted) {
  // The last argument is the number of bytes a forwarded line keeps before it is cut. The short
  // lines fed first stay below 16 and pass whole.
  LineBatcher b(cursors, "vm", kSid, 16);
  std::string chunk;
  for (int i = 0; i < 400; ++i) chunk += "l" + std::to_string(i) + "\n";
  EXPECT_FALSE(b.feed(chunk));  // 400 lines wait for the tick
  // A true result means the batch should go out now. The 401st line tips it, although this chunk
  // is tiny.
  EXPECT_TRUE(b.feed("one more\n"));
  EXPECT_EQ(b.take().size(), 401u);

  auto before = offset();
  std::string longer(100, 'x');
  // The first piece is already past the 16-byte limit, and the rest comes in another chunk. The
  // line must still come out as one entry, and the cut-off bytes must still move the cursor: 100
  // plus the line feed is 101.
  b.feed(longer.substr(0, 60));
  b.feed(longer.substr(60) + "\n");
  auto got = b.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with(std::string(16, 'x') + " …")) << got[0];
  // The text after the cut gives the line's full length.
  EXPECT_NE(got[0].find("100"), std::string::npos);
  EXPECT_EQ(offset(), before + 101);
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// Binary mode writes the bytes unchanged. The stream is a temporary, so the file is flushed and
// closed before put() returns and can be read at once.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A folder's own files come before those of its subfolders, and names sort by byte: ".", then
// upper case, then lower case. The match on node_modules is case-sensitive, so Node_Modules is
// listed. Of the dot folders, .claude and .github are walked while .git and .env-data are not.
TEST(HostFiles, ListingWalksFoldersInNameOrderAndSkipsTheHeavyOnes) {
  pexil::test::DataDir d;
  auto root = d.path() / "proj";
  for (auto f : {"src/main.rs", "src/a/b.rs", ".github/ci.yml", ".claude/x.md", ".git/HEAD", ".env-data/k",
                 "node_modules/m.js", "Node_Modules/n.js", "B.txt", "a.txt", ".gitignore"})
    put(root / f, "x");
  // Neither this folder link nor the file link below may appear in the listing, not even the one
  // whose target lies inside the root.
  fs::create_directory_symlink(root / "src", root / "linked");
  put(d.path() / "outside.txt", "secret");
  fs::create_symlink(d.path() / "outside.txt", root / "out-link.txt");
  const std::string all =
      R"({"files":[".gitignore","B.txt","a.txt",".claude/x.md",".github/ci.yml","Node_Modules/n.js","src/main.rs","src/a/b.rs"],"more":false})";
  EXPECT_EQ(pexil::json::dump(pexil::chat::list_host_files(root.string())), all);
  // The folder named through a link, with a trailing "/" or a ".." is the folder itself; the
  // links inside it are still not walked.
  fs::create_directory_symlink(root, d.path() / "proj-link");
  for (const auto& same : {(d.path() / "proj-link").string(), root.string() + "/", (d.path() / "proj-link/").string(),
                           (root / "src/..").string()})
    EXPECT_EQ(pexil::json::dump(pexil::chat::list_host_files(same)), all) << same;
  // A link is followed when it is the folder asked for, and paths are then relative to that
  // folder.
  EXPECT_EQ(pexil::json::dump(pexil::chat::list_host_files((root / "linked").string())),
            R"({"files":["main.rs","a/b.rs"],"more":false})");
  // The last entry holds a NUL byte after a valid folder. Cut at the NUL it would name the root
  // and list it, so it has to be refused whole. The explicit length 5 keeps the bytes after the
  // NUL.
  for (auto bad : {std::string("relative/dir"), std::string("1:x"), (root / "a.txt").string(), (root / "none").string(),
                   root.string() + std::string("\0/src", 5)})
    EXPECT_EQ(pexil::json::dump(pexil::chat::list_host_files(bad)), R"({"files":[],"error":"notdir"})") << bad;
}

TEST(HostFiles, ListingStopsPastTwentyThousandFiles) {
  pexil::test::DataDir d;
  // Exactly 20000 files fill the list with more still false. One file further, the list stays at
  // 20000 and more turns true.
  for (int n : {20000, 20001}) {
    auto root = d.path() / std::to_string(n);
    fs::create_directories(root);
    for (int i = 0; i < n; ++i) std::ofstream(root / std::to_string(i));
    auto r = pexil::chat::list_host_files(root.string());
    EXPECT_EQ(r["files"].size(), 20000u);
    EXPECT_EQ(r["more"], n > 20000);
  }
}

TEST(HostFiles, ReadingGivesTextDataOrANote) {
  pexil::test::DataDir d;
  auto dir = d.path() / "files";
  put(dir / "PHOTO.JPG", "\xff\xd8jpeg");
  // One byte of content is no real image, so the type comes from the file name. PHOTO.JPG shows
  // that the extension's case doesn't matter.
  put(dir / "photo.heif", "h");
  put(dir / "t.svg", "<svg/>");
  // The length 3 keeps the NUL in the string; a plain literal would end after "a". That NUL makes
  // the file binary in spite of its .txt name.
  put(dir / "z.txt", std::string("a\0b", 3));
  put(dir / "empty.txt", "");
  put(dir / "big.bin", "");
  // 31457280 is 30 * 1024 * 1024. Growing the file this way fills it with zero bytes, which is why
  // it reads as binary below.
  fs::resize_file(dir / "big.bin", 31457280);
  fs::create_symlink(dir / "t.svg", dir / "link.svg");
  auto read = [&](const fs::path& p) { return pexil::chat::read_host_file(p.string()); };
  auto jpg = read(dir / "PHOTO.JPG");
  ASSERT_TRUE(jpg);
  EXPECT_EQ((*jpg)["mime"], "image/jpeg");
  EXPECT_EQ((*jpg)["b64"], pexil::vm::base64_encode("\xff\xd8jpeg"));
  EXPECT_EQ((*jpg)["size"], 6);
  EXPECT_EQ((*read(dir / "photo.heif"))["mime"], "image/heic");
  EXPECT_EQ((*read(dir / "t.svg"))["text"], "<svg/>");
  EXPECT_EQ(pexil::json::dump(*read(dir / "z.txt")), R"({"name":"z.txt","path":")" + (dir / "z.txt").string() + R"(","binary":true,"size":3})");
  EXPECT_EQ((*read(dir / "empty.txt"))["text"], "");
  EXPECT_EQ((*read(dir))["dir"], true);
  EXPECT_FALSE(read(dir).value().contains("size"));
  EXPECT_EQ((*read(dir / "big.bin"))["binary"], true);  // exactly 30 MiB is read
  // One appended byte crosses the limit, and the temporary stream closes before the read on the
  // next line.
  std::ofstream(dir / "big.bin", std::ios::app) << "x";
  EXPECT_EQ(read(dir / "big.bin").error().wire(), "HF_BIG|big.bin 太大了（超过 30 MB）");
  EXPECT_EQ(read(dir / "nope.txt").error().wire(), "HF_READ|读不了 nope.txt：No such file or directory");
  // Links are followed; a folder with a trailing "/" keeps its name.
  EXPECT_EQ(pexil::json::dump(*read(dir / "link.svg")),
            R"({"name":"link.svg","path":")" + (dir / "link.svg").string() + R"(","text":"<svg/>","size":6})");
  fs::create_directory_symlink(dir, d.path() / "dir-link");
  EXPECT_EQ((*read(d.path() / "dir-link/t.svg"))["text"], "<svg/>");
  auto slash = dir.string() + "/";
  EXPECT_EQ(pexil::json::dump(*read(slash)),
            R"({"name":"files","path":")" + slash + R"(","dir":true})");
  EXPECT_EQ(read(dir / "z.txt/").error().wire(), "HF_READ|读不了 z.txt：Not a directory");
  // Folder x doesn't exist, so the system can't step through it. Tidying the path as text first
  // would drop "x/.." and wrongly find t.svg.
  EXPECT_EQ(read(dir / "x/../t.svg").error().wire(), "HF_READ|读不了 t.svg：No such file or directory");  // as the system finds it
  for (auto bad : {std::string("rel.txt"), std::string("1:x"), (dir / "t.svg").string() + std::string("\0.txt", 5)}) {
    EXPECT_EQ(read(bad).error().code(), "HF_PATH") << bad;
    EXPECT_TRUE(read(bad).error().message().ends_with("：只读这台电脑上的绝对路径")) << bad;
  }
}

}  // namespace

namespace {

// A session that ends with a failure is in the activity log once, with the machine's line,
// however often its run is replayed; a good end, a stop and a replay add nothing.
TEST_F(Pump, AFailedEndIsLoggedOnceWithTheMachinesLine) {
  using pexil::test::count_logged;
  const std::string sid = kSid;
  // Each call builds a new batcher on the same cursors, so logging a run once can't depend on
  // anything a batcher remembers. The run note has to come first, since it tells which run the
  // exit belongs to.
  auto feed_run = [&](const std::string& run, const std::string& exit) {
    LineBatcher b(cursors, "vm", kSid);
    b.feed(R"({"event": "run", "run": ")" + run + R"(", "version": 1, "type": "pexil"})" "\n");
    b.feed(R"({"type": "assistant", "uuid": "u1"})" "\n");
    b.feed(exit + "\n");
  };
  const std::string stage = "PEXIL [虚拟机·连回宿主] 虚拟机连不回这台电脑（ssh: connect to host 127.0.0.1 port 22022: Connection refused）：客户端和虚拟机的连接可能刚断，等几秒、看客户端里「本机执行」的状态后再试";
  // Inside the raw strings \n stays two characters, so the whole note is one line for feed() and
  // becomes two stderr lines once parsed. The log must pick the stage line over both the hint
  // before it and the error field.
  const std::string failed = R"({"event": "exit", "code": 82, "stopped": false, "stderr": "PEXIL [虚拟机·准备] 提示：x\n)" + stage +
                             R"(\n", "error": "PEXIL [虚拟机·对话] #hostback ssh: connect", "type": "pexil"})";
  const auto line = "会话 " + sid.substr(0, 8) + " 出错结束，退出码 82：" + stage;
  feed_run("a1b2c3d4e5f6", failed);
  EXPECT_EQ(count_logged({.level = "WARN", .tag = "chat", .text = line}), 1u);
  cursors.forget("vm", kSid);  // the page opens the session again: the whole run is replayed
  feed_run("a1b2c3d4e5f6", failed);
  EXPECT_EQ(count_logged({.level = "WARN", .tag = "chat", .text = line}), 1u);

  // Notes without an error output say the chat component's line; ends that are no failure say nothing.
  struct Case {
    const char* run;
    std::string exit;
    std::string logged;  // "" for none
  } cases[] = {
      {"000000000001", R"({"type": "pexil", "event": "exit", "code": 255, "error": "PEXIL [虚拟机·对话] #gone 对话后台进程意外结束，本轮回复已中断，请重新发送"})",
       "退出码 255：PEXIL [虚拟机·对话] #gone 对话后台进程意外结束，本轮回复已中断，请重新发送"},
      {"000000000002", R"({"event": "exit", "code": 1, "stopped": false, "stderr": "", "type": "pexil"})", "退出码 1：（没有输出）"},
      {"000000000003", R"({"event": "exit", "code": 0, "stopped": false, "stderr": "", "type": "pexil"})", ""},
      {"000000000004", R"({"event": "exit", "code": 143, "stopped": true, "stderr": "killed", "type": "pexil"})", ""},
  };
  for (const auto& c : cases) {
    // Earlier failures already left matching entries, so a silent case is checked against this
    // count and not against zero.
    const auto before = count_logged({.level = "WARN", .tag = "chat", .text = "出错结束"});
    feed_run(c.run, c.exit);
    if (c.logged.empty()) EXPECT_EQ(count_logged({.level = "WARN", .tag = "chat", .text = "出错结束"}), before) << c.exit;
    else EXPECT_EQ(count_logged({.level = "WARN", .tag = "chat", .text = c.logged}), 1u) << c.exit;
  }
}

}  // namespace
