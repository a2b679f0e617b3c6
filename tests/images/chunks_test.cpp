// The chunk manifest's validation messages and the chunk check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pexil/base/crypto.hpp"
#include "pexil/images/chunks.hpp"

namespace idl = pexil::images;

namespace {

// Sixty-four hex digits, the length of a SHA-256 in hex, so it passes as a well-formed hash. The
// parser has no chunk data to hold it against.
const std::string H = std::string(64, 'a');

// The size goes in unquoted, and head lands right after the opening brace, so a non-empty head
// must end with its own comma. The whole-file digest is in upper case, which the parser has to
// accept and turn into lower case.
std::string doc(const std::string& chunks, const std::string& size = "1024", const std::string& head = "") {
  return "{" + head + R"("v":1,"algo":"sha256","size":)" + size + R"(,"sha256":")" + std::string(64, 'B') +
         R"(","chunks":)" + chunks + "}";
}

// Several texts break more than one rule, so the expected message also pins the order of the
// checks. Two one-byte chunks in a file of size 1 are refused for their count before their sum of
// 2 is looked at, and a bad hash is reported before a surplus third value.
TEST(ChunkManifest, RefusalsNameTheFault) {
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"not JSON", "{", ""},
      {"trailing", doc("[[1024,\"" + H + "\"]]") + "x", ""},
      {"version", R"({"v":2,"algo":"sha256","size":1,"sha256":")" + H + R"(","chunks":[[1,")" + H + "\"]]}",
       "不认识的分块清单版本"},
      {"algo upper case", R"({"v":1,"algo":"SHA256","size":1,"sha256":")" + H + R"(","chunks":[[1,")" + H + "\"]]}",
       "不认识的分块清单版本"},
      {"whole hash short", R"({"v":1,"algo":"sha256","size":1,"sha256":"abc","chunks":[[1,")" + H + "\"]]}",
       "分块清单里的整包哈希不对"},
      {"no chunks", doc("[]"), "分块清单块数不合理"},
      {"more chunks than bytes", doc("[[1,\"" + H + "\"],[1,\"" + H + "\"]]", "1"), "分块清单块数不合理"},
      {"length only", doc("[[512]]"), "块哈希长度不对"},
      {"number as hash", doc("[[512,5]]"), "块哈希长度不对"},
      {"three-letter hash", doc("[[512,\"abc\"]]"), "块哈希不是十六进制"},
      {"three values", doc("[[1024,\"" + H + "\",1]]"), "块条目格式不对"},
      {"three values, bad hash first", doc("[[1024,\"zz\",1]]"), "块哈希不是十六进制"},
      {"zero length", doc("[[0,\"" + H + "\"]]"), "块长度不对"},
      {"fraction length", doc("[[512.0,\"" + H + "\"]]"), "块长度不对"},
      {"negative length", doc("[[-5,\"" + H + "\"]]"), "块长度不对"},
      {"absurd length", doc("[[68719476736,\"" + H + "\"]]", "68719476736"), "块长度不对"},
      {"grain len zero", doc("[[512,\"" + H + "\",0,0]]", "512"), "粒长度不对"},
      {"grain lba bad", doc("[[512,\"" + H + "\",\"x\",500]]", "512"), "粒 lba 不对"},
      {"grain 501 needs 1024", doc("[[512,\"" + H + "\",0,501]]", "512"), "粒长度和块长度对不上"},
      {"sum one short", doc("[[1023,\"" + H + "\"]]"), "块长度之和和文件大小对不上"},
  };
  for (const auto& c : cases) {
    auto r = idl::parse_chunk_manifest(c.text);
    ASSERT_FALSE(r) << c.what;
    // An empty message stands for a JSON failure: only the fixed prefix is compared, since the
    // rest is the detail of that failure.
    if (c.message.empty())
      EXPECT_EQ(r.error().text().rfind("分块清单解析失败：", 0), 0u) << c.what << ": " << r.error().text();
    else
      EXPECT_EQ(r.error().text(), c.message) << c.what;
  }
}

TEST(ChunkManifest, ReadsOffsetsGrainsAndLowerCaseDigest) {
  // Offsets are running sums: 0, 512 and 512 + 1024 = 1536, and the last 100 bytes bring the total
  // to 1636. A grain of 500 bytes fits a 512-byte chunk with its 12-byte marker, while 501 needs
  // 513 and so takes 1024. The unknown key in front must be skipped.
  auto r = idl::parse_chunk_manifest(
      doc("[[512,\"" + H + "\",7,500],[1024,\"" + H + "\",9,501],[100,\"" + H + "\"]]", "1636", "\"extra\":[1,{}],"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->sha256, std::string(64, 'b'));
  ASSERT_EQ(r->chunks.size(), 3u);
  EXPECT_EQ(r->chunks[1].offset, 512u);
  EXPECT_EQ(r->chunks[2].offset, 1536u);
  ASSERT_TRUE(r->chunks[1].grain);
  EXPECT_EQ(r->chunks[1].grain->lba, 9u);
  EXPECT_EQ(r->chunks[1].grain->grain_len, 501u);
  EXPECT_FALSE(r->chunks[2].grain);
}

// Builds a chunk description and its matching bytes: an 8-byte lba, a 4-byte data length, then the
// data. The hash covers the data alone, so a wrong marker can't be found through it.
idl::Chunk grain_chunk(const std::string& data, std::uint64_t lba, std::string& bytes) {
  idl::Chunk c;
  c.grain = idl::Grain{lba, static_cast<std::uint32_t>(data.size())};
  c.len = idl::grain_chunk_len(data.size());
  c.hash = pexil::crypto::sha256(data);
  bytes.assign(c.len, '\0');
  // Both marker fields are little-endian. Lba 77 gives the byte 77 and seven zeros; length 500
  // gives F4 01 00 00 in hex.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(lba >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<char>(data.size() >> (8 * i));
  std::memcpy(bytes.data() + 12, data.data(), data.size());
  return c;
}

TEST(ChunkCheck, GrainMarkerPaddingAndLength) {
  std::string bytes;
  auto c = grain_chunk(std::string(500, 'x'), 77, bytes);
  EXPECT_TRUE(idl::chunk_ok(c, bytes));
  auto padded = bytes;
  padded.back() = 1;
  EXPECT_FALSE(idl::chunk_ok(c, padded)) << "non-zero padding";
  auto other_lba = bytes;
  // Only the low byte of the lba changes, from 77 to 78. The data still matches its hash, so the
  // marker comparison alone can refuse this.
  other_lba[0] = 78;
  EXPECT_FALSE(idl::chunk_ok(c, other_lba)) << "marker with another lba";
  EXPECT_FALSE(idl::chunk_ok(c, bytes + "x")) << "one byte longer";
  auto data = bytes;
  // Index 20 lies 8 bytes into the data, past the 12-byte marker, so the marker stays right and
  // the hash has to catch it.
  data[20] = 'y';
  EXPECT_FALSE(idl::chunk_ok(c, data)) << "hash";

  // Without a grain there is no marker: the hash covers all the bytes as they stand.
  idl::Chunk plain;
  plain.len = 3;
  plain.hash = pexil::crypto::sha256("abc");
  EXPECT_TRUE(idl::chunk_ok(plain, "abc"));
  EXPECT_FALSE(idl::chunk_ok(plain, "abd"));
}

}  // namespace
