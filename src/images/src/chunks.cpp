#include "pexil/images/chunks.hpp"

#include <cstring>

#include "pexil/base/crypto.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"

namespace pexil::image_delta {

namespace {

// The chunk list is read by hand below; the record reader only sees that it is a sequence.
struct RawChunks {
  json::Node node;
};

struct RawManifest {
  std::uint32_t v = 0;
  std::string algo;
  std::uint64_t size = 0;
  std::string sha256;
  RawChunks chunks;
};

}  // namespace
}  // namespace pexil::image_delta

template <>
struct pexil::json::detail::Reader<pexil::image_delta::RawChunks> {
  static Status read(const Node& n, pexil::image_delta::RawChunks& out, const Ctx& c) {
    if (n.kind != Node::Array) return std::unexpected(invalid_type(n, "a sequence", c));
    out.node = n;
    return {};
  }
};

PEXIL_JSON_RECORD(pexil::image_delta::RawManifest, "RawManifest", required("v", &pexil::image_delta::RawManifest::v),
                  required("algo", &pexil::image_delta::RawManifest::algo),
                  required("size", &pexil::image_delta::RawManifest::size),
                  required("sha256", &pexil::image_delta::RawManifest::sha256),
                  required("chunks", &pexil::image_delta::RawManifest::chunks));

namespace pexil::image_delta {

std::uint64_t grain_chunk_len(std::uint64_t grain_len) { return (grain_len + 12 + 511) / 512 * 512; }

namespace {

bool all_hex(std::string_view s) {
  for (char c : s)
    if (!text::is_hex_digit(c)) return false;
  return true;
}

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool plain_u64(const json::Node& n, std::uint64_t& out) {
  if (n.kind != json::Node::UInt) return false;
  out = n.u;
  return true;
}

}  // namespace

Result<ChunkManifest> parse_chunk_manifest(std::string_view bytes) {
  auto raw = json::read<RawManifest>(bytes);
  if (!raw) return fail("分块清单解析失败：" + raw.error().chain());
  if (raw->v != 1 || raw->algo != "sha256") return fail("不认识的分块清单版本");
  if (raw->sha256.size() != 64 || !all_hex(raw->sha256)) return fail("分块清单里的整包哈希不对");
  const auto& items = raw->chunks.node.items;
  if (items.empty() || items.size() > kMaxChunks) return fail("分块清单块数不合理");
  // No image can hold more chunks than bytes.
  if (items.size() > raw->size) return fail("分块清单块数不合理");
  ChunkManifest m;
  m.sha256 = text::to_lower_ascii(raw->sha256);
  m.size = raw->size;
  m.chunks.reserve(items.size());
  std::uint64_t offset = 0;
  for (const auto& e : items) {
    Chunk c;
    const auto& vals = e.items;
    if (e.kind != json::Node::Array || vals.empty() || !plain_u64(vals[0], c.len) || c.len == 0)
      return fail("块长度不对");
    // A chunk is held in memory whole when it is downloaded: refuse absurd lengths.
    if (c.len > kMaxChunkLen) return fail("块长度不对");
    std::string_view hash = vals.size() >= 2 && vals[1].kind == json::Node::String ? std::string_view(vals[1].s) : "";
    if (hash.size() % 2 != 0 || !all_hex(hash)) return fail("块哈希不是十六进制");
    if (hash.size() != 64) return fail("块哈希长度不对");
    for (std::size_t i = 0; i < 32; ++i)
      c.hash[i] = static_cast<std::uint8_t>(hex_val(hash[2 * i]) << 4 | hex_val(hash[2 * i + 1]));
    if (vals.size() != 2 && vals.size() != 4) return fail("块条目格式不对");
    if (vals.size() == 4) {
      Grain g;
      std::uint64_t gl = 0;
      if (!plain_u64(vals[2], g.lba)) return fail("粒 lba 不对");
      if (!plain_u64(vals[3], gl) || gl == 0 || gl > 0xffffffffull) return fail("粒长度不对");
      g.grain_len = static_cast<std::uint32_t>(gl);
      if (c.len != grain_chunk_len(gl)) return fail("粒长度和块长度对不上");
      c.grain = g;
    }
    c.offset = offset;
    if (offset > UINT64_MAX - c.len) return fail("块长度溢出");
    offset += c.len;
    m.chunks.push_back(c);
  }
  if (offset != m.size) return fail("块长度之和和文件大小对不上");
  return m;
}

}  // namespace pexil::image_delta

namespace pexil::api {

bool chunk_ok(const image_delta::Chunk& c, std::string_view buf) {
  if (buf.size() != c.len) return false;
  auto content = buf.substr(c.content_at(), c.content_len());
  if (content.size() != c.content_len()) return false;
  if (crypto::sha256(content) != c.hash) return false;
  if (!c.grain) return true;
  std::uint64_t lba = 0;
  std::uint32_t gl = 0;
  for (int i = 7; i >= 0; --i) lba = lba << 8 | static_cast<std::uint8_t>(buf[i]);
  for (int i = 11; i >= 8; --i) gl = gl << 8 | static_cast<std::uint8_t>(buf[i]);
  if (lba != c.grain->lba || gl != c.grain->grain_len) return false;
  for (std::size_t i = 12 + c.grain->grain_len; i < buf.size(); ++i)
    if (buf[i] != 0) return false;
  return true;
}

}  // namespace pexil::api
