/*
 * Turns the text of a chunk manifest into a list of chunks with running offsets, and checks a
 * buffer against one of them. The parser's events move a depth and a skip counter that decide what
 * a value means; each array in the chunk list is collected and judged when it closes. Structural
 * faults stop the parse, while a bad entry is only remembered, so finish() must run after the
 * parse to pick the error to report and to fill in the size and the lower-case digest.
 */
#include "pexil/images/chunks.hpp"

#include <fmt/format.h>

#include <cstring>
#include <set>

#include "pexil/base/crypto.hpp"
#include "pexil/base/json.hpp"  // nlohmann
#include "pexil/base/text.hpp"

namespace pexil::images {

// Adds the 12-byte marker and rounds up to whole sectors: 500 bytes of data give 512, 501 give
// 1024.
std::uint64_t grain_chunk_len(std::uint64_t grain_len) { return (grain_len + 12 + 511) / 512 * 512; }

namespace {

// True for an empty string too, so callers check the length separately.
bool all_hex(std::string_view s) {
  for (char c : s)
    if (!text::is_hex_digit(c)) return false;
  return true;
}

// Expects a character that all_hex has accepted; anything else gives a meaningless number.
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// One value of a chunk entry as the reader met it.
struct EntryValue {
  enum Kind : std::uint8_t { UInt, String, Other } kind = Other;
  std::uint64_t u = 0;
};

// Reads the manifest as a stream of events, straight into the chunk list: no document tree
// (an 800k-chunk manifest would take several times its own size as one).
class ManifestReader : public nlohmann::json_sax<json::Value> {
 public:
  explicit ManifestReader(ChunkManifest& m) : m_(m) {}

  bool null() override { return scalar(EntryValue{}, "null"); }
  bool boolean(bool) override { return scalar(EntryValue{}, "a boolean"); }
  bool number_integer(std::int64_t v) override {
    // Non-negative values take the unsigned path, so a negative one is left as a type fault or an
    // unusable entry element.
    if (v >= 0) return number_unsigned(static_cast<std::uint64_t>(v));
    return scalar(EntryValue{}, "an integer");
  }
  bool number_unsigned(std::uint64_t v) override {
    if (depth_ == 1 && skip_ == 0) {
      if (key_ == "v") {
        // Checked before narrowing to 32 bits: 4294967297 would otherwise become 1 and pass as the
        // known version.
        if (v > 0xffffffffull) return bad("v is out of range");
        v_ = static_cast<std::uint32_t>(v);
        return true;
      }
      if (key_ == "size") {
        size_ = v;
        return true;
      }
    }
    return scalar(EntryValue{EntryValue::UInt, v}, "an integer");
  }
  bool number_float(double, const std::string&) override { return scalar(EntryValue{}, "a floating point"); }
  bool binary(json::Value::binary_t&) override { return scalar(EntryValue{}, "binary"); }
  bool string(std::string& s) override {
    if (depth_ == 1 && skip_ == 0) {
      if (key_ == "algo") {
        algo_ = std::move(s);
        return true;
      }
      if (key_ == "sha256") {
        m_.sha256 = std::move(s);
        return true;
      }
    }
    // An EntryValue carries no text, so the string about to become the entry's second element is
    // kept here for take_entry.
    if (depth_ == 3 && skip_ == 0 && entry_.size() == 1) hash_ = std::move(s);
    return scalar(EntryValue{EntryValue::String, 0}, "a string");
  }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (skip_ == 0 && depth_ == 0) return bad("the manifest must be a map");
    if (skip_ == 0 && depth_ == 1 && key_ == "chunks") {
      chunks_ = true;
      ++depth_;
      return true;
    }
    // An array directly in the chunk list starts an entry; what the previous one left is cleared
    // first.
    if (skip_ == 0 && depth_ == 2) {
      entry_.clear();
      hash_.clear();
      ++depth_;
      return true;
    }
    return open();
  }
  bool end_array() override {
    if (skip_ == 0 && depth_ == 3) {
      --depth_;
      return take_entry();
    }
    return close();
  }
  bool key(std::string& k) override {
    // Only the document's own members are recorded; keys of nested objects are neither remembered
    // nor tested for duplicates.
    if (depth_ == 1 && skip_ == 0) {
      if (!seen_.insert(k).second) return bad("duplicate member \"" + k + "\"");
      key_ = std::move(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return bad(e.what());
  }

  // The first fault in the order the checks are listed; none when the manifest holds.
  std::optional<Error> finish() {
    // A structural fault ended the parse early, so the fields below may be incomplete and this one
    // has to be reported first.
    if (fault_) return Error("分块清单解析失败：" + *fault_);
    for (const char* k : {"v", "algo", "size", "sha256", "chunks"})
      if (!seen_.contains(k)) return Error(fmt::format("分块清单解析失败：missing member \"{}\"", k));
    if (!chunks_) return Error("分块清单解析失败：chunks is not a sequence");
    if (v_ != 1 || algo_ != "sha256") return Error("不认识的分块清单版本");
    if (m_.sha256.size() != 64 || !all_hex(m_.sha256)) return Error("分块清单里的整包哈希不对");
    // An entry is at least one byte long, so more entries than bytes cannot be right.
    if (count_ == 0 || count_ > kMaxChunks || count_ > size_) return Error("分块清单块数不合理");
    if (entry_fault_) return Error(*entry_fault_);
    // Tested after entry_fault_, because the sum stops growing at the first bad entry.
    if (offset_ != size_) return Error("块长度之和和文件大小对不上");
    m_.sha256 = text::to_lower_ascii(m_.sha256);
    m_.size = size_;
    return std::nullopt;
  }

 private:
  bool bad(std::string what) {
    // Keeps the first fault; returning false makes the parser stop.
    if (!fault_) fault_ = std::move(what);
    return false;
  }
  // A value where the layout does not expect one is a type fault, except inside skipped
  // members and chunk entries (judged as a whole at their end).
  bool scalar(EntryValue v, std::string_view what) {
    if (skip_ > 0) return true;
    if (depth_ == 3) {
      // Five slots are enough to tell an overlong entry from one of two or four elements, and they
      // bound the memory a huge array can take.
      if (entry_.size() < 5) entry_.push_back(v);
      return true;
    }
    if (depth_ == 2) return entry_fails("块长度不对") && count_up();
    if (depth_ == 1) {
      if (key_ == "v" || key_ == "size") return bad(fmt::format("{} must be an integer, found {}", key_, what));
      if (key_ == "algo" || key_ == "sha256") return bad(fmt::format("{} must be a string, found {}", key_, what));
      if (key_ == "chunks") return bad(fmt::format("chunks must be a sequence, found {}", what));
      return true;
    }
    return bad("the manifest must be a map");
  }
  bool open() {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (depth_ == 0) {
      ++depth_;
      return true;  // the document's map (an array here is refused by close/finish below)
    }
    if (depth_ == 1 && (key_ == "v" || key_ == "size" || key_ == "algo" || key_ == "sha256" || key_ == "chunks"))
      return bad(fmt::format("{} has the wrong type", key_));
    if (depth_ == 2 && !(entry_fails("块长度不对") && count_up())) return false;
    // A nested array or object fills one slot as Other, so the positions of the elements after it
    // stay right.
    if (depth_ == 3 && entry_.size() < 5) entry_.push_back(EntryValue{});
    ++skip_;
    return true;
  }
  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    --depth_;
    return true;
  }
  // Returns true, unlike bad(), so parsing goes on and a later structural fault or a wrong count
  // can still take precedence.
  bool entry_fails(std::string text) {
    if (!entry_fault_) entry_fault_ = std::move(text);
    return true;
  }
  bool count_up() {
    if (++count_ > kMaxChunks) return bad("too many chunks");
    return true;
  }
  bool take_entry() {
    if (!count_up()) return false;
    if (entry_fault_) return true;  // later entries are only counted
    auto fault = [&](const char* t) { return entry_fails(t); };
    Chunk c;
    if (entry_.empty() || entry_[0].kind != EntryValue::UInt || entry_[0].u == 0) return fault("块长度不对");
    c.len = entry_[0].u;
    // A chunk is held in memory whole when it is downloaded: refuse absurd lengths.
    if (c.len > kMaxChunkLen) return fault("块长度不对");
    // A missing or non-string hash is read as empty, passes the hex test and is refused for its
    // length.
    std::string_view hash = entry_.size() >= 2 && entry_[1].kind == EntryValue::String ? std::string_view(hash_) : "";
    if (hash.size() % 2 != 0 || !all_hex(hash)) return fault("块哈希不是十六进制");
    if (hash.size() != 64) return fault("块哈希长度不对");
    for (std::size_t i = 0; i < 32; ++i)
      c.hash[i] = static_cast<std::uint8_t>(hex_val(hash[2 * i]) << 4 | hex_val(hash[2 * i + 1]));
    if (entry_.size() != 2 && entry_.size() != 4) return fault("块条目格式不对");
    if (entry_.size() == 4) {
      Grain g;
      if (entry_[2].kind != EntryValue::UInt) return fault("粒 lba 不对");
      g.lba = entry_[2].u;
      const std::uint64_t gl = entry_[3].u;
      if (entry_[3].kind != EntryValue::UInt || gl == 0 || gl > 0xffffffffull) return fault("粒长度不对");
      g.grain_len = static_cast<std::uint32_t>(gl);
      // Ties the two lengths together: a grain of 1000 bytes needs a chunk of exactly 1024.
      if (c.len != grain_chunk_len(gl)) return fault("粒长度和块长度对不上");
      c.grain = g;
    }
    // Chunks lie back to back, so lengths 4 and 6 get offsets 0 and 4 and leave a sum of 10.
    c.offset = offset_;
    // Compared by subtraction, since the addition itself could wrap around.
    if (offset_ > UINT64_MAX - c.len) return fault("块长度溢出");
    offset_ += c.len;
    m_.chunks.push_back(c);
    return true;
  }

  ChunkManifest& m_;
  int depth_ = 0;  // 1 in the document's map, 2 in the chunk list, 3 in an entry
  int skip_ = 0;   // levels inside a value that is not looked at
  std::string key_;
  std::set<std::string> seen_;
  std::optional<std::string> fault_, entry_fault_;
  std::uint32_t v_ = 0;
  std::string algo_;
  std::uint64_t size_ = 0;
  bool chunks_ = false;
  std::vector<EntryValue> entry_;
  std::string hash_;
  std::size_t count_ = 0;
  std::uint64_t offset_ = 0;
};

}  // namespace

Result<ChunkManifest> parse_chunk_manifest(std::string_view bytes) {
  ChunkManifest m;
  ManifestReader reader(m);
  (void)json::Value::sax_parse(bytes.begin(), bytes.end(), &reader);
  // On an error the partly filled manifest is dropped with this frame.
  if (auto e = reader.finish()) return std::unexpected(std::move(*e));
  m.chunks.shrink_to_fit();
  return m;
}


bool chunk_ok(const Chunk& c, std::string_view buf) {
  if (buf.size() != c.len) return false;
  auto content = buf.substr(c.content_at(), c.content_len());
  // substr shortens a range that runs past the end, so a chunk whose lengths disagree is caught
  // here.
  if (content.size() != c.content_len()) return false;
  if (crypto::sha256(content) != c.hash) return false;
  if (!c.grain) return true;
  std::uint64_t lba = 0;
  std::uint32_t gl = 0;
  // The hash covers only the grain's data, so the marker is compared by itself. Both numbers are
  // little-endian and read from the highest byte down: bytes 0 and 1 holding 0 and 2, the rest
  // zero, give an lba of 512.
  for (int i = 7; i >= 0; --i) lba = lba << 8 | static_cast<std::uint8_t>(buf[i]);
  for (int i = 11; i >= 8; --i) gl = gl << 8 | static_cast<std::uint8_t>(buf[i]);
  if (lba != c.grain->lba || gl != c.grain->grain_len) return false;
  // The padding is outside the hash as well and must be all zero.
  for (std::size_t i = 12 + c.grain->grain_len; i < buf.size(); ++i)
    if (buf[i] != 0) return false;
  return true;
}

}  // namespace pexil::images
